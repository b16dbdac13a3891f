#include "main_form.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "service_texts.h"
#include "kavro_version.h"

namespace kavro {

namespace {

std::atomic<bool> gWindowAlive{false};
constexpr int kLogLines = 2000;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Page captions in tab order (Chinese catalogue texts); the window opens on the Voices page.
constexpr const char* kPageCaptions[] = {"服务", "试听", "音色", "广播", "社区", "缓存", "模型", "日志", "设置"};
constexpr int kVoicesPage = 2;

}  // namespace

bool TMainForm::Alive() { return gWindowAlive; }

TMainForm::TMainForm() {
  FConfig = std::make_unique<TAppConfig>();
  FConfig->Load();
  FService = std::make_unique<TTtsService>(*FConfig);
  FHttp = std::make_unique<TTtsHttpServer>(*FService);
  FPlayer = std::make_unique<TWavPlayer>();
  FDownloader = std::make_unique<TModelDownloader>(FConfig->Online);
  FOrigText = std::make_unique<std::map<QString, QString>>();
  SetUiLanguage(FConfig->UiLanguage);
  FBridge = std::make_unique<TUiBridge>();
  Confirm = [this](const QString& text) {
    return QMessageBox::question(this, "KAVRO", text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  Notice = [this](const QString& text) { QMessageBox::warning(this, "KAVRO", text); };

  setObjectName("TMainForm");
  setWindowTitle("KAVRO —— Fish S2 Pro 语音服务");
  resize(811, 620);
  setMinimumSize(551, 439);
  BuildPages();
  ApplyUiFont();

  const QIcon icon = QApplication::windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon)
                                                         : QApplication::windowIcon();
  setWindowIcon(icon);
  FTray = std::make_unique<TTray>(icon, TTrayActions{[this] { OnTrayClick(); }, [this] { OnStartClick(); },
                                                     [this] { OnStopClick(); }, [this] { OnExitClick(); },
                                                     [this] { return TrayMenuState(FHttp->Running(), isHidden()); }});
  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] { OnTimer(); });

  FillChoiceLists();
  LocalizeControls();
  RefreshServicePage();
  ConnectControls();

  FDownloader->SetOnProgress([this](const TDownloadProgress& progress) {
    if (!FClosing) FServicePage->FLblDownload->setText(Q(progress.Describe()));
  });
  TAppLog::SetOnEntry([this](const TLogEntry& entry) {
    if (!FClosing) AppendLogLine(entry.Format());
  });
  TAppLog::SetOnRequest([this](const TRequestLog& r) {
    if (!FClosing)
      AppendLogLine(fmt::format("{} {} {} {} {} ms", FormatTimeOfDay(r.Time), r.Peer, r.Route, r.Status, r.ElapsedMs));
  });
  TAppLog::InfoFmt("app", "KAVRO %s started; data folder %s", KAVRO_VERSION_TEXT, TAppConfig::DataDir());
  FTimer->start();
  gWindowAlive = true;
  if (FConfig->AutoStartServer) OnStartClick();
}

TMainForm::~TMainForm() {
  gWindowAlive = false;
  FClosing = true;
  TAppLog::SetOnEntry(nullptr);
  TAppLog::SetOnRequest(nullptr);
  FBridge->Close();
  FDownloader->SetOnProgress(nullptr);
  FTimer->stop();
  FDownloader.reset();
  FPlayer.reset();
  FOrigText.reset();
  hide();
  FHttp->ShutDown();
  FHttp.reset();
  FService.reset();
  FTray.reset();
  FConfig.reset();
}

void TMainForm::BuildPages() {
  FPages = new QTabWidget;
  FPages->setObjectName("FPages");
  FServicePage = new TServicePage;
  for (int i = 0; i < static_cast<int>(std::size(kPageCaptions)); ++i) {
    QWidget* page = i == 0 ? FServicePage : new QWidget;
    if (i == 7) {
      FMemoLog = new QPlainTextEdit;
      FMemoLog->setObjectName("FMemoLog");
      FMemoLog->setReadOnly(true);
      FMemoLog->setMaximumBlockCount(kLogLines);
      FMemoLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
      (new QVBoxLayout(page))->addWidget(FMemoLog);
    }
    if (i == 8) BuildSettingsPage(page);
    FPages->addTab(page, kPageCaptions[i]);
  }
  FPages->setCurrentIndex(kVoicesPage);
  setCentralWidget(FPages);
  FStatusText = new QLabel("正在启动…");
  FStatusText->setObjectName("FStatusText");
  statusBar()->addWidget(FStatusText, 1);
}

void TMainForm::BuildSettingsPage(QWidget* page) {
  auto* box = new QGroupBox("界面");
  box->setObjectName("FGbInterface");
  auto* form = new QFormLayout(box);
  auto* label = new QLabel("界面语言");
  label->setObjectName("FLblUiLang");
  FCbUiLang = new QComboBox;
  FCbUiLang->setObjectName("FCbUiLang");
  form->addRow(label, FCbUiLang);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(box);
  layout->addStretch(1);
}

void TMainForm::ConnectControls() {
  TServicePage& p = *FServicePage;
  connect(p.FBtnStart, &QPushButton::clicked, this, [this] { OnStartClick(); });
  connect(p.FBtnStop, &QPushButton::clicked, this, [this] { OnStopClick(); });
  connect(p.FBtnUnload, &QPushButton::clicked, this, [this] { OnUnloadClick(); });
  connect(p.FBtnQuickModel, &QPushButton::clicked, this, [this] { OnQuickModelClick(); });
  connect(p.FBtnQuit, &QPushButton::clicked, this, [this] { OnExitClick(); });
  connect(FCbUiLang, &QComboBox::activated, this, [this](int index) { OnUiLanguageChosen(index); });
}

void TMainForm::ShowNotice(const std::string& text) { Notice(Q(text)); }

void TMainForm::OnStartClick() {
  try {
    FHttp->Start();
  } catch (const std::exception& e) {
    ShowNotice(Tr("无法启动服务：") + e.what());
  }
  RefreshServicePage();
}

void TMainForm::OnStopClick() {
  FHttp->Stop();
  RefreshServicePage();
}

void TMainForm::OnUnloadClick() {
  if (FService->ModelUnloaded())
    FService->LoadModel();
  else
    FService->UnloadModel();
  RefreshServicePage();
}

void TMainForm::OnQuickModelClick() {
  if (FDownloader->Busy()) {
    FPages->setCurrentIndex(6);
    return;
  }
  const bool cuda = !EnginePacks().empty() && EnginePackInstalled(EnginePacks().front().Backend);
  const std::string host = FConfig->Engine.UseMirror ? FConfig->Online.ModelMirror : FConfig->Online.ModelHost;
  const TQuickModelPlan plan = QuickModelPlan(InstalledModels().empty(), NvidiaDriverPresent(), cuda, host);
  if (plan.Batch.empty()) {
    ShowNotice(plan.Question);
    return;
  }
  if (!Confirm(Q(plan.Question))) return;
  FServicePage->FLblDownload->setText(Q(Tr("正在连接…")));
  FDownloader->StartBatch(plan.Batch, host, plan.WithTokenizer);
  FStatusText->setText(Q(TrFormat("正在下载 %d 项…", plan.Batch.size())));
}

void TMainForm::OnExitClick() {
  if (FHttp->Running() && !Confirm(Q(Tr("服务还在运行。仍然退出吗？")))) return;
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
  if (!FConfig->MinimizeToTray || FClosing) {
    FClosing = true;
    event->accept();
    return;
  }
  event->ignore();
  // Without a tray the window could never come back from hiding, so it only minimises.
  if (!FTray->Available()) {
    showMinimized();
    return;
  }
  hide();
  FTray->ShowIcon();
  FTray->Balloon("KAVRO", Q(Tr("服务还在后台跑。双击托盘图标可以叫回来。")));
}

void TMainForm::OnTimer() {
  const TServiceStats stats = FService->Stats();
  const bool running = FHttp->Running();
  TServicePage& p = *FServicePage;
  p.FLblState->setText(Q(StateLine(running, FEndpointUrl)));
  const TServiceButtons buttons = ServiceButtons(running);
  p.FBtnStart->setEnabled(buttons.Start);
  p.FBtnStop->setEnabled(buttons.Stop);
  const TQuickModelButton quick = QuickModelButton(!InstalledModels().empty(), FDownloader->Busy());
  p.FBtnQuickModel->setText(Q(quick.Caption));
  p.FBtnQuickModel->setEnabled(quick.Enabled);
  FStatusText->setText(Q(StatusBarText(stats)));
}

void TMainForm::RefreshServicePage() {
  TServicePage& p = *FServicePage;
  p.FBtnUnload->setText(Q(FService->ModelUnloaded() ? Tr("加载模型") : Tr("卸载模型")));
  const auto urls = ReachableUrls(*FConfig);
  FEndpointUrl = urls.empty() ? "" : urls.front();
  p.FEdEndpoint->setText(Q(FEndpointUrl));
  const TEngineHealth health = FService->EngineHealth();
  p.FLblEngine->setText(Q(EngineLine(health.Backend, health.Detail)));
  p.FMemoUsage->setPlainText(Q(UsageText(FConfig->BindAddress, urls, FEndpointUrl)));
  const TServiceButtons buttons = ServiceButtons(FHttp->Running());
  p.FBtnStart->setEnabled(buttons.Start);
  p.FBtnStop->setEnabled(buttons.Stop);
}

void TMainForm::ApplyUiLanguage() {
  ApplyUiFont();
  LocalizeControls();
  FillChoiceLists();
  RefreshServicePage();
  FTray->Build();
  OnTimer();
}

void TMainForm::LocalizeControls() {
  auto& orig = *FOrigText;
  // Stores a property's design-time text once, then shows it in the current language.
  const auto localize = [&](const QString& key, const QString& current, const std::function<void(const QString&)>& set) {
    const auto it = orig.try_emplace(key, current).first;
    set(Q(Tr(it->second.toStdString())));
  };
  localize(objectName() + ".Caption", windowTitle(), [this](const QString& t) { setWindowTitle(t); });
  for (QWidget* w : findChildren<QWidget*>()) {
    const QString name = w->objectName();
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
  for (const auto& candidate : UiFontCandidates(CurrentUiLanguage())) {
    const QString family = Q(candidate);
    if (!installed.contains(family, Qt::CaseInsensitive)) continue;
    if (font().family().compare(family, Qt::CaseInsensitive) != 0) {
      QFont f = font();
      f.setFamily(family);
      setFont(f);
    }
    return;
  }
}

void TMainForm::FillChoiceLists() {
  FCbUiLang->clear();
  for (TUiLang lang : {ulAuto, ulZh, ulJa, ulEn}) FCbUiLang->addItem(Q(UiLangDisplayName(lang)), int(lang));
  FCbUiLang->setCurrentIndex(FCbUiLang->findData(int(FConfig->UiLanguage)));
}

void TMainForm::OnUiLanguageChosen(int index) {
  const auto lang = static_cast<TUiLang>(FCbUiLang->itemData(index).toInt());
  if (lang == FConfig->UiLanguage) return;
  FConfig->UiLanguage = lang;
  FConfig->Save();
  SetUiLanguage(lang);
  ApplyUiLanguage();
}

void TMainForm::AppendLogLine(const std::string& line) { FMemoLog->appendPlainText(Q(line)); }

}  // namespace kavro
