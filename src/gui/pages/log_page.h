#pragma once
// The Log page: the log and request lines as they happen, in a fixed-pitch memo.
#include <QPlainTextEdit>

#include "pages/page.h"

namespace kavro {

class TLogPage : public TPage {
 public:
  explicit TLogPage(TPageContext& context);
  void AppendLine(const std::string& line) { FMemoLog->appendPlainText(Q(line)); }

  QPlainTextEdit* FMemoLog;
};

}  // namespace kavro
