/*
 * Lists shares from the hub and downloads, uploads or withdraws them. FHubAll holds the last
 * fetched list and FHubShown the filtered, sorted part that the tree displays row for row;
 * changing a filter only rearranges these without a new fetch. Network calls run through
 * OffThread, which hands the outcome back to the page. FHubBusy admits one such operation at a
 * time, and FCancel is the flag shared between the cancel button and the running work.
 */
#include "pages/hub_page.h"

#include <filesystem>
#include <thread>
#include <tuple>

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "clonepack/clone_pack.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "pages/hub_logic.h"
#include "pages/selectors.h"
#include "platform/files.h"

namespace kavro {

namespace {

// The gender and sort selectors' entries, in the order of their values.
const char* const kGenders[] = {"全部性别", "女声", "男声"};
// The position of each text is cast to THubSort in RefreshHubList, so the order must follow that
// enum.
const char* const kSorts[] = {"最新在前", "最早在前", "下载最多", "按标题", "按上传者"};

// Removes a temporary pack however the step that used it ended.
struct TTempFile {
  std::string Path;
  ~TTempFile() {
    // The error_code form does not throw on a file system error; an exception leaving a destructor
    // would end the program. A file that was never written is no problem either.
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove(Path, ec);
  }
};

}  // namespace

THubPage::THubPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageHub");
  auto* hint = Grey(Named(new QLabel("别人分享的音色和广播设置——下载下来就能用。你也可以分享自己的。"), "FLblHubHint"));
  hint->setWordWrap(true);
  FCbHubKind = Named(new QComboBox, "FCbHubKind");
  FCbHubLang = Named(new QComboBox, "FCbHubLang");
  FCbHubGender = Named(new QComboBox, "FCbHubGender");
  FCbHubUser = Named(new QComboBox, "FCbHubUser");
  FCbHubSort = Named(new QComboBox, "FCbHubSort");
  for (QComboBox* box : {FCbHubKind, FCbHubLang, FCbHubGender, FCbHubUser, FCbHubSort})
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  FEdHubSearch = Named(new QLineEdit, "FEdHubSearch");
  FEdHubSearch->setPlaceholderText("搜索标题 / 上传者 / 备注");
  FLvHub = Named(new QTreeWidget, "FLvHub");
  FLvHub->setRootIsDecorated(false);
  FLvHub->setSelectionMode(QAbstractItemView::SingleSelection);
  // Eight columns, in step with SetHeaders and HubRowTexts.
  FLvHub->setColumnCount(8);
  FBtnHubRefresh = Named(new QPushButton("刷新"), "FBtnHubRefresh");
  FBtnHubDownload = Named(new QPushButton("下载并导入"), "FBtnHubDownload");
  FBtnHubShare = Named(new QPushButton("分享我的..."), "FBtnHubShare");
  FBtnHubUnshare = Named(new QPushButton("撤下我的分享"), "FBtnHubUnshare");
  FBtnHubCancel = Named(new QPushButton("取消"), "FBtnHubCancel");
  FBtnHubCancel->setEnabled(false);
  FLblHubStatus = Grey(new QLabel);
  // Errors and titles are shown as typed, not interpreted as markup.
  FLblHubStatus->setTextFormat(Qt::PlainText);
  FLblHubStatus->setWordWrap(true);

  auto* filters = new QHBoxLayout;
  for (QComboBox* box : {FCbHubKind, FCbHubLang, FCbHubGender, FCbHubUser, FCbHubSort}) filters->addWidget(box);
  filters->addStretch(1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnHubRefresh, FBtnHubDownload, FBtnHubShare, FBtnHubUnshare, FBtnHubCancel})
    buttons->addWidget(b);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(hint);
  layout->addLayout(filters);
  layout->addWidget(FEdHubSearch);
  layout->addWidget(FLvHub, 1);
  layout->addLayout(buttons);
  layout->addWidget(FLblHubStatus);  // the whole width: a long error wraps in lines, not a column
  SetHeaders();
  FillHubFilters();  // kind, gender and sort work before the first list arrives

  // The kind has its own handler because it needs another list from the hub, while the other
  // selectors only rearrange the one at hand.
  connect(FCbHubKind, &QComboBox::activated, this, [this] { OnHubKindChange(); });
  for (QComboBox* box : {FCbHubLang, FCbHubGender, FCbHubUser, FCbHubSort})
    connect(box, &QComboBox::activated, this, [this] { RefreshHubList(); });
  connect(FEdHubSearch, &QLineEdit::textChanged, this, [this] { RefreshHubList(); });
  connect(FBtnHubRefresh, &QPushButton::clicked, this, [this] { OnHubRefreshClick(); });
  connect(FBtnHubDownload, &QPushButton::clicked, this, [this] { OnHubDownloadClick(); });
  connect(FBtnHubShare, &QPushButton::clicked, this, [this] { OnHubShareClick(); });
  connect(FBtnHubUnshare, &QPushButton::clicked, this, [this] { OnHubUnshareClick(); });
  connect(FBtnHubCancel, &QPushButton::clicked, this, [this] { OnHubCancelClick(); });
}

void THubPage::SetHeaders() {
  QStringList headers;
  for (const char* caption : {"标题", "上传者", "语言", "性别", "音色", "下载", "分享于", "备注"}) headers << Q(Tr(caption));
  FLvHub->setHeaderLabels(headers);
}

void THubPage::Retranslate() {
  SetHeaders();
  FillFixedChoices();  // the lists keep their choice
  RefreshHubList();
}

// Fills the boxes whose entries do not depend on the fetched list. Each entry carries its number
// as value, which ComboValue reads back, so translated texts are not compared.
void THubPage::FillFixedChoices() {
  std::vector<TValueEntry> genders, sorts, kinds;
  for (int gender = 0; gender < 3; ++gender) genders.push_back({Tr(kGenders[gender]), gender});
  for (int sort = 0; sort < 5; ++sort) sorts.push_back({Tr(kSorts[sort]), sort});
  for (THubKind kind : {hkVoices, hkBroadcasts}) kinds.push_back({HubKindDisplay(kind), int(kind)});
  FillValueCombo(FCbHubGender, genders);
  FillValueCombo(FCbHubSort, sorts);
  FillValueCombo(FCbHubKind, kinds, int(FHubKind));
  // Only the first entry of these two boxes is translated; renaming it in place keeps the current
  // index and the values from the hub.
  if (FCbHubLang->count() > 0) FCbHubLang->setItemText(0, Q(Tr("全部语言")));
  if (FCbHubUser->count() > 0) FCbHubUser->setItemText(0, Q(Tr("全部上传者")));
}

void THubPage::FillHubFilters() {
  // Rebuilds a box and restores the choice by text, since positions shift between lists. "zh"
  // chosen at index 2 is found again at index 1 if the new list has it there; if it is gone, the
  // box returns to index 0, "all".
  const auto refill = [](QComboBox* box, const std::string& all, const std::vector<std::string>& values) {
    // Index and text must be read before clear() wipes them.
    const int previous = box->currentIndex();
    const QString text = box->currentText();
    box->clear();
    box->addItem(Q(all));
    for (const std::string& value : values) box->addItem(Q(value));
    const int found = previous > 0 ? box->findText(text) : -1;
    box->setCurrentIndex(found > 0 ? found : 0);
  };
  refill(FCbHubLang, Tr("全部语言"), HubLanguages(FHubAll));
  refill(FCbHubUser, Tr("全部上传者"), HubUploaders(FHubAll));
  // Languages and uploaders come with the list.
  const QString hint = FHubListed ? QString() : Q(Tr("取得列表后才能按语言和上传者筛选——按“刷新”。"));
  for (QComboBox* box : {FCbHubLang, FCbHubUser}) {
    box->setEnabled(FHubListed);
    box->setToolTip(hint);
  }
  // Needed only the first time; afterwards these entries change just with the language, through
  // Retranslate.
  if (FCbHubGender->count() == 0) FillFixedChoices();
}

// Rebuilds the visible rows from FHubAll without network access. It ends by writing the count to
// the status line, so a caller with its own message must set it afterwards.
void THubPage::RefreshHubList() {
  THubSelection selection;
  selection.Search = FEdHubSearch->text().toStdString();
  // Index 0 is the translated "all" entry, whose text must not end up as a filter value.
  if (FCbHubLang->currentIndex() > 0) selection.Language = FCbHubLang->currentText().toStdString();
  if (FCbHubUser->currentIndex() > 0) selection.UserId = FCbHubUser->currentText().toStdString();
  selection.Gender = ComboValue(FCbHubGender);
  const auto sort = static_cast<THubSort>(ComboValue(FCbHubSort));
  THubItem selected;
  // Looked up before FHubShown is replaced and the tree cleared, because the selected row is
  // resolved through both.
  const bool hadSelection = SelectedHubItem(selected);
  FHubShown = HubArrange(FHubAll, HubFilterOf(selection), sort);
  FLvHub->clear();
  for (const THubItem& item : FHubShown) {
    QStringList texts;
    for (const std::string& text : HubRowTexts(item)) texts << Q(text);
    auto* row = new QTreeWidgetItem(texts);  // item texts are plain: nothing from the hub is rich text
    FLvHub->addTopLevelItem(row);
    if (hadSelection && item.Id == selected.Id) FLvHub->setCurrentItem(row);  // the same share stays selected
  }
  // The last column, the note, is left out because its text can be long.
  for (int c = 0; c < FLvHub->columnCount() - 1; ++c) FLvHub->resizeColumnToContents(c);
  SetStatus(HubStatusText(FHubShown.size(), FHubAll.size()));
}

// Uses the row's position as an index into FHubShown, so the tree must keep the order in which
// RefreshHubList added the rows. Without a usable selection it returns false and leaves the item
// untouched.
bool THubPage::SelectedHubItem(THubItem& item) const {
  const auto selected = FLvHub->selectedItems();
  if (selected.isEmpty()) return false;
  const int row = FLvHub->indexOfTopLevelItem(selected.front());
  if (row < 0 || row >= static_cast<int>(FHubShown.size())) return false;
  item = FHubShown[static_cast<std::size_t>(row)];
  return true;
}

void THubPage::SetStatus(const std::string& text, bool failure) {
  FLblHubStatus->setStyleSheet(failure ? "color: #b3261e" : "color: gray");
  FLblHubStatus->setText(Q(text));
}

void THubPage::OnHubKindChange() {
  FHubKind = static_cast<THubKind>(ComboValue(FCbHubKind, int(hkVoices)));
  // Emptying both boxes makes FillHubFilters find no previous index, so a language or uploader
  // chosen for the former kind falls back to "all".
  FCbHubLang->clear();
  FCbHubUser->clear();
  FillHubFilters();
  RefreshHubList();
  OnHubRefreshClick();
}

// Runs work on a thread of its own and passes its result to then through the bridge's poster. The
// work must own copies of what it needs and leave the page alone, as the thread is detached and
// can outlive it. It must not throw either: an exception leaving a thread's function ends the
// program. Both then and the result are copied into the posted function, so they have to be
// copyable.
template <typename TWork, typename TThen>
void THubPage::OffThread(TWork work, TThen then) {
  std::thread([post = FContext.Bridge.Poster(), self = QPointer<THubPage>(this), work = std::move(work),
               then = std::move(then)]() mutable {
    auto result = work();
    post([self, then, result] {
      // QPointer turns null when the page is destroyed; the outcome is then dropped.
      if (self) then(*self, result);
    });
  }).detach();
}

// Locks the four action buttons during an operation. Cancel is enabled only for work that looks at
// the cancel flag.
void THubPage::SetBusy(bool busy, bool cancellable) {
  FHubBusy = busy;
  for (QPushButton* b : {FBtnHubRefresh, FBtnHubDownload, FBtnHubShare, FBtnHubUnshare}) b->setEnabled(!busy);
  FBtnHubCancel->setEnabled(busy && cancellable);
}

void THubPage::OnHubRefreshClick() {
  if (FHubBusy) return;
  SetBusy(true, true);
  SetStatus(Tr("正在获取列表..."));
  // Each run gets a new flag, so an earlier cancel cannot stop it. The worker shares ownership,
  // which keeps the flag alive even if the page goes.
  FCancel = std::make_shared<std::atomic<bool>>(false);
  OffThread(
      [url = HubUrl(), kind = FHubKind, cancel = FCancel] {
        THubResult listed = HubList(url, kind, cancel.get());
        return std::make_pair(std::move(listed), cancel->load());
      },
            [](THubPage& page, const std::pair<THubResult, bool>& outcome) {
              // A cancel wins even over a list that arrived in full; the former list stays on
              // display.
              if (!outcome.second) return page.ShowListResult(outcome.first);
              page.SetBusy(false);
              page.SetStatus(Tr("已取消获取列表"));
            });
}

void THubPage::ShowListResult(const THubResult& result) {
  SetBusy(false);
  if (!result.Ok) {
    // After a failure FHubAll is untouched, so the former list remains usable beneath the error.
    SetStatus(Tr("获取失败:") + result.Error, true);
    return;
  }
  // Set before FillHubFilters, which reads it to enable the language and uploader boxes.
  FHubListed = true;
  FHubAll = result.Items;
  FillHubFilters();
  RefreshHubList();
}

void THubPage::OnHubDownloadClick() {
  if (FHubBusy) return;
  THubItem item;
  if (!SelectedHubItem(item)) {
    FContext.Notice(Tr("先在列表里选一项。"));
    return;
  }
  // The id comes from the hub: only its safe characters name the file. The file goes with the
  // last holder of this pointer, whichever way the download ends.
  auto pack = std::make_shared<TTempFile>();
  pack->Path = HubDownloadPath(TAppConfig::CacheDir(), item.Id);
  // An empty path means the id had no usable character, so there is no file name to download to.
  if (pack->Path.empty()) {
    FContext.Notice(Tr("下载失败:") + Tr("这个条目的 ID 不可用"));
    return;
  }
  SetBusy(true, true);
  SetStatus(Tr("正在下载..."));
  FCancel = std::make_shared<std::atomic<bool>>(false);
  OffThread(
      [item, pack, cancel = FCancel] {
        std::string error;
        // The worker writes to the path in pack, and the follow-up below holds the same pointer,
        // so the file lasts until the import is over.
        const bool ok = HubDownload(item, pack->Path, error, cancel.get());
        return std::make_tuple(ok, error, cancel->load());
      },
      [item, pack](THubPage& page, const std::tuple<bool, std::string, bool>& outcome) {
        const auto& [ok, error, cancelled] = outcome;
        if (cancelled) {
          page.SetBusy(false);
          page.SetStatus(Tr("下载已取消"));
          return;
        }
        page.FinishDownload(item, pack->Path, ok, error);
      });
}

// Only raises the flag. The page stays busy until the worker returns and its follow-up sees the
// cancel, so no second operation can start in between.
void THubPage::OnHubCancelClick() {
  if (FCancel) FCancel->store(true);
  SetStatus(Tr("正在取消…"));
}

// Runs when a download ended without a cancel. The page is freed first, because the refresh at the
// end returns at once while FHubBusy is set.
void THubPage::FinishDownload(const THubItem& item, const std::string& pack, bool ok, const std::string& error) {
  SetBusy(false);
  SetStatus("");
  if (!ok) {
    SetStatus(Tr("下载失败:") + error, true);
    FContext.Notice(Tr("下载失败:") + error);
    return;
  }
  TPackSummary summary;
  try {
    // The import reports trouble by throwing; saving, the voice update and the success message are
    // then skipped.
    summary = ImportClonePack(pack, FContext.Voices, FContext.Config, {}, FContext.AskBeforeRebinding());
  } catch (const std::exception& e) {
    FContext.Notice(Tr("这个分享导入不了:") + e.what());
    return;
  }
  FContext.SaveConfig();
  FContext.VoicesChanged();
  FContext.Prompts.Information(Q(TrFormat("已导入“%s”。", item.Title) + "\n" + summary.Describe()));
  OnHubRefreshClick();
}

void THubPage::OnHubShareClick() {
  if (FHubBusy) return;
  TShareChoice choice;
  TVoiceLibrary& library = FContext.Voices;
  if (!FContext.Prompts.Share(FHubKind, FContext.Config, library, choice)) return;
  auto pack = std::make_shared<TTempFile>();
  pack->Path = TAppConfig::CacheDir() + "share-upload.cln";
  THubUpload upload;
  try {
    // The pack is written into the cache folder, which may not exist yet.
    CreateDirectories(TAppConfig::CacheDir());
    const TPackSummary summary = choice.Kind == hkBroadcasts
                                     ? ExportClonePack(pack->Path, choice.Picked, library, FContext.Config)
                                     : ExportVoicePack(pack->Path, choice.Picked, library);
    upload.Voices = summary.Voices;
    upload.Bindings = summary.Bindings;
    // The picked keys go in the second list for broadcasts and the first for voices, matching the
    // export chosen above.
    upload.Fingerprint = choice.Kind == hkBroadcasts
                             ? ClonePackFingerprint({}, choice.Picked, library, FContext.Config)
                             : ClonePackFingerprint(choice.Picked, {}, library, FContext.Config);
  } catch (const std::exception& e) {
    FContext.Notice(Tr("打包失败:") + e.what());
    return;
  }
  const THubLabels labels = ShareLabels(choice, library.All());
  upload.Kind = choice.Kind;
  upload.PackPath = pack->Path;
  upload.UserId = choice.UserId;
  upload.Title = choice.Title;
  upload.Note = choice.Note;
  upload.Language = labels.Language;
  upload.Gender = labels.Gender;
  SetBusy(true, true);
  SetStatus(Tr("正在上传..."));
  FCancel = std::make_shared<std::atomic<bool>>(false);
  OffThread(
      [url = HubUrl(), upload, pack, cancel = FCancel] {
        // The upload holds only the path as text; the captured pack is what keeps the file on disk
        // while it is being sent. The follow-up does not hold it, so the file goes when the worker
        // is done.
        THubUploadResult result = HubUpload(url, upload, cancel.get());
        return std::make_pair(std::move(result), cancel->load());
      },
            [choice](THubPage& page, const std::pair<THubUploadResult, bool>& outcome) {
              const auto& [result, cancelled] = outcome;
              page.SetBusy(false);
              page.SetStatus(cancelled ? Tr("上传已取消") : "");
              if (cancelled) return;
              TPageContext& context = page.FContext;
              // A duplicate is not treated as a failure even when Ok is false: the content is
              // already on the hub and gets its own message.
              if (!result.Duplicate && !result.Ok) {
                context.Notice(Tr("上传失败:") + result.Error);
                return;
              }
              context.Config.ChangeSettings([&](TSettings& s) { s.HubUserId = choice.UserId; });
              // Only a new share is recorded with its delete key, which OnHubUnshareClick later
              // looks up by id. For a duplicate nothing new was stored, so there is none to keep.
              if (result.Ok && !result.Duplicate) context.Config.AddHubShare(result.Id, choice.Title, result.DeleteKey);
              context.SaveConfig();
              context.Prompts.Information(Q(result.Duplicate ? DuplicateMessage(result)
                                                             : TrFormat("已分享。分享 ID:%s", result.Id) + "\n" +
                                                                   Tr("它会立刻出现在其他人的社区列表里。")));
              page.OnHubRefreshClick();
            });
}

void THubPage::OnHubUnshareClick() {
  if (FHubBusy) return;
  THubItem item;
  if (!SelectedHubItem(item)) {
    FContext.Notice(Tr("先选中你要撤下的那个分享。"));
    return;
  }
  // The key comes from this computer's own configuration, so having one shows the share was
  // uploaded from here. It is checked before the question, so the user is not asked about
  // something that cannot be done.
  const std::string key = FContext.Config.HubDeleteKey(item.Id);
  if (key.empty()) {
    FContext.Notice(Tr("这个分享不是从这台电脑上传的,所以撤不下来。") + "\n" + Tr("删除凭据只存在于上传它的那台电脑上。"));
    return;
  }
  if (!FContext.Ask(TrFormat("要从社区撤下“%s”吗?", item.Title))) return;
  SetBusy(true);
  OffThread(
      [url = HubUrl(), key] {
        std::string error;
        const bool ok = HubDelete(url, key, error);
        return std::make_pair(ok, error);
      },
      [id = item.Id](THubPage& page, const std::pair<bool, std::string>& outcome) {
        page.SetBusy(false);
        if (!outcome.first) {
          page.FContext.Notice(Tr("撤下失败:") + outcome.second);
          return;
        }
        // The key is forgotten only after the hub confirms the removal; after a failure it is
        // still there for another try.
        page.FContext.Config.RemoveHubShare(id);
        page.FContext.SaveConfig();
        page.OnHubRefreshClick();
      });
}

}  // namespace kavro
