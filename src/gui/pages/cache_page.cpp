/*
 * Shows the audio cache as a table and acts on the selected rows. RefreshCachePage takes a new
 * snapshot, filters it through the logic functions and rebuilds the tree, so the page keeps no
 * list of its own. Each row carries its cache key, which SelectedKeys reads back for playing and
 * deleting. Handlers that change the cache refresh afterwards to bring rows, voice choices and
 * totals back in line.
 */
#include "pages/cache_page.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "pages/cache_logic.h"
#include "pages/selectors.h"
#include "platform/files.h"

namespace kavro {

TCachePage::TCachePage(TPageContext& context) : TPage(context) {
  setObjectName("FPageCache");
  auto* hint = Named(new QLabel("缓存里是已经合成过的句子;同样的文字下次直接返回。"), "FLblCacheHint");
  hint->setWordWrap(true);
  FEdCacheFilter = Named(new QLineEdit, "FEdCacheFilter");
  FEdCacheFilter->setPlaceholderText("输入音色名或文字的一部分");
  FCbCacheVoice = Named(new QComboBox, "FCbCacheVoice");
  FCbCacheVoice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  FBtnCacheRefresh = Named(new QPushButton("刷新"), "FBtnCacheRefresh");
  FBtnCachePlay = Named(new QPushButton("播放"), "FBtnCachePlay");
  FBtnCacheDelete = Named(new QPushButton("删除"), "FBtnCacheDelete");
  FBtnCacheClear = Named(new QPushButton("全部清空"), "FBtnCacheClear");
  FBtnCacheOpenDir = Named(new QPushButton("打开缓存文件夹"), "FBtnCacheOpenDir");
  FBtnCacheStop = Named(new QPushButton("停止播放"), "FBtnCacheStop");
  FLblCacheStats = new QLabel;
  FLblCacheStats->setWordWrap(true);
  // The text includes a folder path, which must not be read as markup.
  FLblCacheStats->setTextFormat(Qt::PlainText);
  FLvCache = Named(new QTreeWidget, "FLvCache");
  FLvCache->setRootIsDecorated(false);
  FLvCache->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Six columns, in step with SetHeaders and CacheRowTexts.
  FLvCache->setColumnCount(6);

  auto* filter = new QHBoxLayout;
  filter->addWidget(Named(new QLabel("筛选"), "FLblCacheFilter"));
  filter->addWidget(FEdCacheFilter, 1);
  filter->addWidget(Named(new QLabel("音色"), "FLblCacheVoice"));
  filter->addWidget(FCbCacheVoice);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnCacheRefresh, FBtnCachePlay, FBtnCacheDelete, FBtnCacheClear, FBtnCacheOpenDir, FBtnCacheStop})
    buttons->addWidget(b);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(hint);
  layout->addLayout(filter);
  layout->addLayout(buttons);
  layout->addWidget(FLblCacheStats);
  layout->addWidget(FLvCache, 1);
  SetHeaders();

  connect(FEdCacheFilter, &QLineEdit::textChanged, this, [this] { RefreshCachePage(); });
  // The activated signal reports user choices only. RefreshCachePage refills this box itself, so a
  // signal that also fires on changes made by code could start another refresh.
  connect(FCbCacheVoice, &QComboBox::activated, this, [this] { RefreshCachePage(); });
  connect(FBtnCacheRefresh, &QPushButton::clicked, this, [this] { RefreshCachePage(); });
  connect(FBtnCachePlay, &QPushButton::clicked, this, [this] { OnCachePlayClick(); });
  connect(FLvCache, &QTreeWidget::itemDoubleClicked, this, [this] { OnCachePlayClick(); });
  connect(FBtnCacheDelete, &QPushButton::clicked, this, [this] { OnCacheDeleteClick(); });
  connect(FBtnCacheClear, &QPushButton::clicked, this, [this] { OnCacheClearClick(); });
  connect(FBtnCacheOpenDir, &QPushButton::clicked, this, [this] {
    // The folder may not exist yet, so it is created before it is opened.
    CreateDirectories(TAppConfig::CacheDir());
    FContext.Prompts.Open(QUrl::fromLocalFile(Q(TAppConfig::CacheDir())));
  });
  connect(FBtnCacheStop, &QPushButton::clicked, this, [this] { FContext.Player.Stop(); });
}

void TCachePage::SetHeaders() {
  QStringList headers;
  for (const char* caption : {"音色", "语言", "语速", "时长", "大小", "文字"}) headers << Q(Tr(caption));
  FLvCache->setHeaderLabels(headers);
}

// Rows hold translated language names and the voice box a translated first entry, so new headers
// alone would not do.
void TCachePage::Retranslate() {
  SetHeaders();
  RefreshCachePage();
}

void TCachePage::RefreshCachePage() {
  // The full snapshot also feeds the voice choices below, so filtering the rows does not shrink
  // the choices.
  const TCacheSnapshot all = FContext.Cache.Snapshot();
  const TVoiceNames names = VoiceNames(FContext.Voices.All());
  const TCacheSnapshot shown = CacheRowsShown(all, FEdCacheFilter->text().toStdString(), ComboVoiceId(FCbCacheVoice), names);
  // Read before clear(), which deletes the items that hold the keys.
  const std::vector<std::string> selected = SelectedKeys();
  FLvCache->clear();
  for (const auto& [key, entry] : shown) {
    QStringList texts;
    for (const std::string& text : CacheRowTexts(entry, names)) texts << Q(text);
    auto* item = new QTreeWidgetItem(texts);
    // The key sits in column 0 under UserRole, where SelectedKeys looks for it.
    item->setData(0, Qt::UserRole, Q(key));
    item->setToolTip(0, Q(entry.VoiceId));
    FLvCache->addTopLevelItem(item);
    // Selecting works only once the item belongs to the tree, so this follows addTopLevelItem.
    if (std::find(selected.begin(), selected.end(), key) != selected.end()) item->setSelected(true);
  }
  // The last column, the sentence itself, is left out because its length would set the width.
  for (int c = 0; c < FLvCache->columnCount() - 1; ++c) FLvCache->resizeColumnToContents(c);
  FillVoiceCombo(FCbCacheVoice, CacheVoiceChoices(all, names));
  FLblCacheStats->setText(Q(CacheStatsText(FContext.Cache.Stats(), static_cast<int>(shown.size()),
                                           FContext.Config.Settings().CacheBudgetMB, TAppConfig::CacheDir())));
}

std::vector<std::string> TCachePage::SelectedKeys() const {
  std::vector<std::string> keys;
  for (const QTreeWidgetItem* item : FLvCache->selectedItems()) keys.push_back(item->data(0, Qt::UserRole).toString().toStdString());
  return keys;
}

void TCachePage::OnCachePlayClick() {
  const auto keys = SelectedKeys();
  if (keys.empty()) {
    FContext.Notice(Tr("先在上面选一行。"));
    return;
  }
  TBytes wav;
  // With several rows selected, only the first key is played.
  if (FContext.Cache.ReadAudio(keys.front(), wav)) {
    FContext.Player.Play(wav, 0);
    return;
  }
  // An entry whose audio cannot be read is dropped, so the row does not stay to fail again.
  FContext.Cache.Remove(keys.front());
  RefreshCachePage();
  FContext.Notice(Tr("那个缓存文件读不出来,已经从索引里去掉了。"));
}

void TCachePage::OnCacheDeleteClick() {
  const auto keys = SelectedKeys();
  if (keys.empty()) {
    FContext.Notice(Tr("先在上面选一行。"));
    return;
  }
  int removed = 0;
  // Counts only the keys for which Remove reports success: three selected with one refused gives a
  // status of 2.
  for (const std::string& key : keys)
    if (FContext.Cache.Remove(key)) ++removed;
  RefreshCachePage();
  FContext.SetStatus(TrFormat("删除了 %d 条缓存", removed));
}

bool TCachePage::ConfirmClearCache() {
  const TServiceStats stats = FContext.Service.Stats();
  // Nothing would be lost, so no question is asked and the caller goes ahead.
  if (stats.CacheCount == 0) return true;
  return FContext.Ask(ClearCacheQuestion(stats.CacheCount, stats.CacheBytes, stats.TotalSynthMs));
}

void TCachePage::OnCacheClearClick() {
  if (!ConfirmClearCache()) return;
  FContext.Service.ClearCache();
  RefreshCachePage();
  FContext.SetStatus(Tr("缓存已清空"));
}

}  // namespace kavro
