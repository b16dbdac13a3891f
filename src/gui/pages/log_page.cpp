/*
 * Shows synthesis requests in a table above a read-only text log, with one button that empties
 * both. AddRequest and AppendLine push single entries in and touch widgets directly, so they must
 * run on the GUI thread. Each view is bounded: the text widget trims itself, while AddRequest
 * removes old rows by hand.
 */
#include "pages/log_page.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "pages/cache_logic.h"

namespace kavro {
namespace {
constexpr int kMaxLogLines = 1000;
constexpr int kMaxRequestRows = 500;
}  // namespace

TLogPage::TLogPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageLog");
  FLvRequests = Named(new QTreeWidget, "FLvRequests");
  FLvRequests->setRootIsDecorated(false);
  FLvRequests->setColumnCount(9);
  FLvRequests->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  FMemoLog = Named(new QPlainTextEdit, "FMemoLog");
  FMemoLog->setReadOnly(true);
  FMemoLog->setMaximumBlockCount(kMaxLogLines);  // the oldest lines go first
  FMemoLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  FBtnClearLog = Named(new QPushButton("清空"), "FBtnClearLog");
  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(FLvRequests);
  split->addWidget(FMemoLog);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FBtnClearLog);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split, 1);
  layout->addLayout(buttons);
  SetHeaders();
  connect(FBtnClearLog, &QPushButton::clicked, this, [this] { OnClearLogClick(); });
}

void TLogPage::SetHeaders() {
  QStringList headers;
  // The order must match the texts RequestRowTexts returns, and the nine captions match the column
  // count set in the constructor.
  for (const char* caption : {"时间", "客户端地址", "语言", "音色", "状态", "耗时", "音频", "缓存", "备注"}) headers << Q(Tr(caption));
  FLvRequests->setHeaderLabels(headers);
}

void TLogPage::AppendLine(const std::string& line) { FMemoLog->appendPlainText(Q(line)); }

// Trims before adding, so the table never exceeds 500 rows: at 500 the top row goes and the new
// one becomes the last. takeTopLevelItem hands ownership back, hence the delete.
void TLogPage::AddRequest(const TRequestLog& request) {
  while (FLvRequests->topLevelItemCount() >= kMaxRequestRows) delete FLvRequests->takeTopLevelItem(0);
  QStringList texts;
  TVoiceInfo voice;
  // The name stays empty when the request names no voice or the library no longer finds it.
  const std::string name = !request.Voice.empty() && FContext.Voices.Find(request.Voice, voice) ? voice.Display : "";
  for (const std::string& text : RequestRowTexts(request, name)) texts << Q(text);
  auto* item = new QTreeWidgetItem(texts);
  FLvRequests->addTopLevelItem(item);
  FLvRequests->scrollToItem(item);
}

void TLogPage::OnClearLogClick() {
  TAppLog::Clear();
  FMemoLog->clear();
  FLvRequests->clear();
}

}  // namespace kavro
