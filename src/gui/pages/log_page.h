#pragma once
// The Log page: one row per synthesis request and the log lines, as they happen. Both start
// over empty once they are long (500 rows, 1000 lines).
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "log/app_log.h"
#include "pages/page.h"

namespace kavro {

class TLogPage : public TPage {
 public:
  explicit TLogPage(TPageContext& context);
  void Retranslate() override { SetHeaders(); }

  void AppendLine(const std::string& line);
  void AddRequest(const TRequestLog& request);
  void OnClearLogClick();

  QTreeWidget* FLvRequests;
  QPlainTextEdit* FMemoLog;
  QPushButton* FBtnClearLog;

 private:
  void SetHeaders();
};

}  // namespace kavro
