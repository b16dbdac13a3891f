/*
 * Builds the main window around one TNode, hands the pages references into it through FContext,
 * and keeps them current with a one-second timer and callbacks. The timer compares change marks
 * and collects stale pages in FBehind; the visible one is refreshed at once, the others when their
 * tab is opened. FClosing tells a real exit from closing to the tray: once it is set, closeEvent
 * lets the window go. Construction and destruction follow a strict order, because pages and
 * callbacks reach into the node.
 */
#include "main_form.h"

#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QStatusBar>
#include <QStyle>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "pages/log_page.h"
#include "pages/models_page.h"
#include "pages/preview_page.h"
#include "pages/settings_page.h"
#include "service_texts.h"
#include "kavro_version.h"
#include "window_state.h"

namespace kavro {

namespace {

// Becomes true near the end of construction and false first thing in the destructor, so Alive()
// denies a window that is half built or being torn down.
std::atomic<bool> gWindowAlive{false};

}  // namespace

bool TMainForm::Alive() { return gWindowAlive; }

TMainForm::TMainForm() {
  FNode = std::make_unique<TNode>();
  FPlayer = std::make_unique<TWavPlayer>();
  FOrigText = std::make_unique<std::map<QString, QString>>();
  FQtLanguage.Apply(CurrentUiLanguage());
  FBridge = std::make_unique<TUiBridge>();
  FPrompts = TPrompts::Dialogs(this);
  TNode& node = *FNode;
  // The context refers into the node and the player, so both must exist before it. The page
  // lambdas look FPageOf up only when called, which is why they can be made before BuildPages
  // fills it.
  FContext.reset(new TPageContext{node.Config(), node.Voices(), node.Cache(), node.Engines(), node.Chimes(), node.Service(),
                                  node.Announcer(), node.Http(), node.Downloader(), [&node] { node.ApplyConfig(); },
                                  *FPlayer, *FBridge, FPrompts,
                                  [this](TPageId id) { ShowPage(id); },
                                  [this](const std::string& text) { ShowMessage(text); },
                                  [this] { ApplyUiLanguage(); },
                                  [this] {
                                    for (auto& [id, page] : FPageOf) page->Refresh();
                                  },
                                  [this] { OnExitClick(); },
                                  [this](TPageId id) -> TPage& { return *FPageOf.at(id); },
                                  [this](const std::string& airline, const std::string& language, TTtsGender gender) {
                                    PageAs<TPreviewPage>(piPreview).PreviewAirline(airline, language, gender);
                                  },
                                  [this](const std::string& voiceId) { PageAs<TPreviewPage>(piPreview).PreviewVoice(voiceId); },
                                  [this](const std::vector<TModelVariant>& batch, const std::string& host, bool withTokenizer) {
                                    PageAs<TModelsPage>(piModels).StartDownload(batch, host, withTokenizer);
                                  },
                                  [this] { ServicePage().OnStartClick(); },
                                  [this] { PageAs<TSettingsPage>(piSettings).FillComputeChoices(); }});

  setObjectName("TMainForm");
  setWindowTitle("KAVRO —— Fish S2 Pro 语音服务");
  resize(811, 620);
  setMinimumSize(551, 439);
  BuildPages();
  ApplyUiFont();
  // Needs the tabs in place, and comes after resize() so that a remembered geometry wins over the
  // default size.
  RestoreWindowState();

  const QIcon icon = QApplication::windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon)
                                                         : QApplication::windowIcon();
  setWindowIcon(icon);
  FTray = std::make_unique<TTray>(icon, TTrayActions{[this] { OnTrayClick(); }, [this] { ServicePage().OnStartClick(); },
                                                     [this] { ServicePage().OnStopClick(); }, [this] { OnExitClick(); },
                                                     [this] { return TrayMenuState(FNode->Http().Running(), isHidden()); }});
  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] { OnTimer(); });

  LocalizeControls();
  // Taken before the first refresh: a change that arrives while the pages load then still differs
  // from the marks and is picked up by a later tick.
  FShownMarks = TakeChangeMarks(FNode->Voices().Revision(), FNode->Config(), FNode->Cache());
  for (auto& [id, page] : FPageOf) page->Refresh();
  connect(FPages, &QTabWidget::currentChanged, this, [this] { RefreshIfBehind(); });
  // Attached once the pages exist, because the handlers look them up, and before the start line is
  // logged, so that the log page is given it too.
  AttachHooks();
  TAppLog::InfoFmt("app", "KAVRO %s started; data folder %s", KAVRO_VERSION_TEXT, TAppConfig::DataDir());
  FTimer->start();
  gWindowAlive = true;
  if (FNode->Config().Settings().AutoStartServer) ServicePage().OnStartClick();
}

void TMainForm::AttachHooks() {
  FNode->Downloader().SetOnProgress([this](const TDownloadProgress& progress) {
    if (FClosing) return;
    ServicePage().SetDownloadText(progress.Describe());
    PageAs<TModelsPage>(piModels).OnDownloadProgress(progress);
  });
  TAppLog::SetOnEntry([this](const TLogEntry& entry) {
    if (!FClosing) PageAs<TLogPage>(piLog).AppendLine(entry.Format());
  });
  TAppLog::SetOnRequest([this](const TRequestLog& r) {
    if (!FClosing) PageAs<TLogPage>(piLog).AddRequest(r);
  });
}

TMainForm::~TMainForm() {
  gWindowAlive = false;
  FClosing = true;
  // The callbacks into this window are removed before the things they use are destroyed.
  TAppLog::SetOnEntry(nullptr);
  TAppLog::SetOnRequest(nullptr);
  FBridge->Close();
  FNode->Downloader().SetOnProgress(nullptr);
  FTimer->stop();
  FPlayer.reset();
  FOrigText.reset();
  hide();
  // The server is shut down while the node that owns it still exists. The pages are children of
  // the window and are deleted after this body, when the node is gone, so a page's destructor must
  // not use its context.
  FNode->Http().ShutDown();
  FNode.reset();
  FTray.reset();
}

void TMainForm::BuildPages() {
  FPages = Named(new QTabWidget, "FPages");
  for (const TPageRow& row : PageTable()) {
    TPage* page = row.Make(*FContext);
    // Tabs are added in table order, which RestoreWindowState relies on when it uses a saved tab
    // index as a row of PageTable().
    FPageOf[row.Id] = page;
    FPages->addTab(page, row.Caption);
  }
  ShowPage(kStartPage);
  setCentralWidget(FPages);
  FStatusText = Named(new QLabel("正在启动…"), "FStatusText");
  // Never widens the window: a line longer than the bar ends in "…" and shows whole as a tip.
  FStatusText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  FStatusText->setMinimumWidth(1);
  statusBar()->addWidget(FStatusText, 1);
}

void TMainForm::ShowStatus(const std::string& text) {
  FStatusLine = text;
  const QString full = Q(text);
  // The label can be narrower than the space it may take, so the larger width counts: a label of
  // 100 in a bar of 811 gives 787 pixels.
  const int room = std::max(FStatusText->width(), statusBar()->width() - 24);
  FStatusText->setText(FStatusText->fontMetrics().elidedText(full, Qt::ElideRight, room));
  FStatusText->setToolTip(full + "\n\n" + Q(StatusBarHint()));
}

void TMainForm::ShowMessage(const std::string& text) {
  // A page's confirmation stays long enough to be read before the statistics come back.
  FMessageUntil = std::chrono::steady_clock::now() + kMessageHold;
  ShowStatus(text);
}

void TMainForm::RestoreWindowState() {
  const TWindowState state = LoadWindowState(WindowStatePath());
  if (!state.Geometry.isEmpty()) restoreGeometry(state.Geometry);
  const auto& rows = PageTable();
  // An index outside the table, such as -1 or one from a longer table, leaves the start page
  // showing.
  if (state.Page >= 0 && state.Page < static_cast<int>(rows.size())) ShowPage(rows[state.Page].Id);
}

void TMainForm::RememberWindowState() {
  TWindowState state;
  state.Geometry = saveGeometry();
  state.Page = FPages->currentIndex();
  SaveWindowState(WindowStatePath(), state);
}

void TMainForm::ShowPage(TPageId id) { FPages->setCurrentWidget(FPageOf.at(id)); }

QComboBox& TMainForm::UiLanguageBox() { return *PageAs<TSettingsPage>(piSettings).FCbUiLang; }

// The question is put only while the server runs; otherwise the answer is yes without a prompt.
bool TMainForm::ConfirmQuit() { return !FNode->Http().Running() || FContext->Ask(Tr("服务还在运行。仍然退出吗？")); }

void TMainForm::OnExitClick() {
  if (!ConfirmQuit()) return;
  // Set before close(), so that closeEvent neither asks a second time nor hides the window to the
  // tray.
  FClosing = true;
  FTray->HideIcon();
  close();
}

void TMainForm::OnTrayClick() {
  FTray->HideIcon();
  showNormal();
  raise();
  activateWindow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Without a tray a hidden window could never come back, so closing then ends the program,
  // with the same question as Quit.
  const bool toTray = FNode->Config().Settings().MinimizeToTray && FTray->Available();
  if (!FClosing && !toTray) {
    if (!ConfirmQuit()) return event->ignore();
    FClosing = true;
    FTray->HideIcon();
  }
  // Reached both on exit and on hiding to the tray, but not when the user declines to quit.
  RememberWindowState();
  if (FClosing) return event->accept();
  // Ignoring the event keeps the window object alive, so the timer and the service go on while it
  // is hidden.
  event->ignore();
  hide();
  FTray->ShowIcon();
  FTray->Balloon("KAVRO", Q(Tr("服务还在后台跑。双击托盘图标可以叫回来。")));
}

void TMainForm::FollowChanges() {
  TChangeMarks now = TakeChangeMarks(FNode->Voices().Revision(), FNode->Config(), FNode->Cache());
  if (now == FShownMarks) return;
  // Adds to the pages still waiting from earlier changes. Since the marks move forward right
  // after, FBehind is the only record that those pages are stale.
  FBehind.merge(PagesBehind(FShownMarks, now));
  FShownMarks = std::move(now);
  RefreshIfBehind();
}

void TMainForm::RefreshIfBehind() {
  // erase() runs only for the visible page and returns 1 if it was waiting. After a voice change
  // seen on the preview page, that page refreshes and the voices, broadcast and cache pages stay
  // in FBehind.
  for (auto& [id, page] : FPageOf)
    if (page == FPages->currentWidget() && FBehind.erase(id)) page->Refresh();
}

void TMainForm::OnTimer() {
  FollowChanges();
  for (auto& [id, page] : FPageOf) page->Tick();
  // The statistics wait until the hold set by ShowMessage has run out.
  if (std::chrono::steady_clock::now() >= FMessageUntil) ShowStatus(StatusBarText(FNode->Service().Stats()));
}

void TMainForm::ApplyUiLanguage() {
  FQtLanguage.Apply(CurrentUiLanguage());
  ApplyUiFont();
  LocalizeControls();
  for (auto& [id, page] : FPageOf) page->Retranslate();
  FTray->Build();
  // LocalizeControls also puts the named status label back to its start text; this extra tick
  // writes the statistics without waiting for the timer, unless a message is being held.
  OnTimer();
}

void TMainForm::LocalizeControls() {
  auto& orig = *FOrigText;
  // Stores a property's design-time text once, then shows it in the current language.
  const auto localize = [&](const QString& key, const QString& current, const std::function<void(const QString&)>& set) {
    // try_emplace keeps the first text stored under a key. On a later language change `current` is
    // already a translation, and looking that up would fail to find the source text. Keys are
    // built from object names, so two captioned controls sharing a name would also share one text.
    const auto it = orig.try_emplace(key, current).first;
    set(Q(Tr(it->second.toStdString())));
  };
  // Two installations on one desktop tell themselves apart by their data folder.
  localize(objectName() + ".Caption", windowTitle(), [this](const QString& t) {
    // The folder is added after translation and never stored, so it does not pile up with each
    // language change. A data folder "/srv/a/data" shows as "/srv/a".
    setWindowTitle(t + " — " + Q(std::filesystem::path(TAppConfig::DataDir()).parent_path().string()));
  });
  for (QWidget* w : findChildren<QWidget*>()) {
    const QString name = w->objectName();
    // A widget without a name has no key to store its text under and is left as it is.
    if (name.isEmpty()) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(w))
      localize(name + ".Caption", button->text(), [button](const QString& t) { button->setText(t); });
    else if (auto* label = qobject_cast<QLabel*>(w))
      localize(name + ".Caption", label->text(), [label](const QString& t) { label->setText(t); });
    else if (auto* edit = qobject_cast<QLineEdit*>(w); edit && !edit->placeholderText().isEmpty())
      localize(name + ".TextHint", edit->placeholderText(), [edit](const QString& t) { edit->setPlaceholderText(t); });
    else if (auto* group = qobject_cast<QGroupBox*>(w))
      localize(name + ".Caption", group->title(), [group](const QString& t) { group->setTitle(t); });
    else if (auto* tabs = qobject_cast<QTabWidget*>(w))
      for (int i = 0; i < tabs->count(); ++i)
        localize(name + ".Tab" + QString::number(i), tabs->tabText(i), [tabs, i](const QString& t) { tabs->setTabText(i, t); });
  }
}

void TMainForm::ApplyUiFont() {
  const QStringList installed = QFontDatabase::families();
  // The first installed candidate wins, so their order is the preference. If none is installed,
  // the current font stays.
  for (const auto& candidate : UiFontCandidates(CurrentUiLanguage())) {
    const QString family = Q(candidate);
    if (!installed.contains(family, Qt::CaseInsensitive)) continue;
    // Setting the font again is skipped when the family already matches, which spares the child
    // widgets a needless font change.
    if (font().family().compare(family, Qt::CaseInsensitive) != 0) {
      QFont f = font();
      f.setFamily(family);
      setFont(f);
    }
    return;
  }
}

}  // namespace kavro
