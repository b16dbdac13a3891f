#include "pages/log_page.h"

#include <QFontDatabase>
#include <QVBoxLayout>

namespace kavro {
namespace {
constexpr int kLogLines = 2000;
}

TLogPage::TLogPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageLog");
  FMemoLog = Named(new QPlainTextEdit, "FMemoLog");
  FMemoLog->setReadOnly(true);
  FMemoLog->setMaximumBlockCount(kLogLines);
  FMemoLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  (new QVBoxLayout(this))->addWidget(FMemoLog);
}

}  // namespace kavro
