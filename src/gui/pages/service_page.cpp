/*
 * Runs the service page: it starts and stops the HTTP service, unloads or reloads the speech
 * model, begins the recommended download and shows how clients connect. Each button handler acts
 * through FContext and then brings the widgets up to date. Refresh works out the reachable
 * addresses and keeps the first in FEndpointUrl, which Tick reuses for the state line, so Refresh
 * has to run after the address settings change. Tick covers what changes without a click, such as
 * the running state, the engine's health and the download button.
 */
#include "pages/service_page.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "service_texts.h"

namespace kavro {

// Captions are the Chinese catalogue texts; the window translates them.
TServicePage::TServicePage(TPageContext& context) : TPage(context) {
  setObjectName("FPageService");
  FLblState = Bold(Named(new QLabel("状态：—"), "FLblState"));
  FLblEngine = Named(new QLabel("引擎：—"), "FLblEngine");
  FLblEngine->setWordWrap(true);
  FLblEndpoint = Named(new QLabel("接口地址"), "FLblEndpoint");
  FEdEndpoint = Named(new QLineEdit, "FEdEndpoint");
  FEdEndpoint->setReadOnly(true);
  FBtnStart = Named(new QPushButton("启动"), "FBtnStart");
  FBtnStop = Named(new QPushButton("停止"), "FBtnStop");
  FBtnUnload = Named(new QPushButton("卸载模型"), "FBtnUnload");
  FBtnQuickModel = Named(new QPushButton("下载推荐模型"), "FBtnQuickModel");
  FBtnQuit = Named(new QPushButton("退出"), "FBtnQuit");
  FLblDownload = Named(new QLabel, "FLblDownload");
  FLblUsage = Named(new QLabel("客户端如何连接"), "FLblUsage");
  FMemoUsage = Named(new QPlainTextEdit, "FMemoUsage");
  FMemoUsage->setReadOnly(true);
  FMemoUsage->setLineWrapMode(QPlainTextEdit::NoWrap);
  FMemoUsage->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  auto* endpoint = new QHBoxLayout;
  endpoint->addWidget(FLblEndpoint);
  endpoint->addWidget(FEdEndpoint, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnStart, FBtnStop, FBtnUnload, FBtnQuickModel}) buttons->addWidget(b);
  // The stretch pushes the quit button to the far right, away from the service buttons.
  buttons->addStretch(1);
  buttons->addWidget(FBtnQuit);
  // Given the page as parent, this layout makes the page the Qt parent of the widgets created
  // above without one, so they are deleted with it.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLblState);
  layout->addWidget(FLblEngine);
  layout->addLayout(endpoint);
  layout->addLayout(buttons);
  layout->addWidget(FLblDownload);
  layout->addWidget(FLblUsage);
  layout->addWidget(FMemoUsage, 1);

  connect(FBtnStart, &QPushButton::clicked, this, [this] { OnStartClick(); });
  connect(FBtnStop, &QPushButton::clicked, this, [this] { OnStopClick(); });
  connect(FBtnUnload, &QPushButton::clicked, this, [this] { OnUnloadClick(); });
  connect(FBtnQuickModel, &QPushButton::clicked, this, [this] { OnQuickModelClick(); });
  connect(FBtnQuit, &QPushButton::clicked, this, [this] { FContext.Quit(); });
}

void TServicePage::OnStartClick() {
  try {
    FContext.Http.Start();
  } catch (const std::exception& e) {
    // A failed start is reported and not passed on, so the Refresh below still runs and sets the
    // buttons by what Http.Running() says.
    FContext.Notice(Tr("无法启动服务：") + e.what());
  }
  Refresh();
}

void TServicePage::OnStopClick() {
  FContext.Http.Stop();
  Refresh();
}

void TServicePage::OnUnloadClick() {
  // One button serves both directions, and the engine's current state decides which. Loading needs
  // no question, while unloading asks first because uncached text fails until the model is loaded
  // again.
  if (FContext.Engines.Unloaded()) {
    FContext.Engines.Restart();
    FContext.SetStatus(Tr("正在载入模型..."));
  } else {
    if (!FContext.Ask(Tr("卸载模型、把内存还回去吗?") + "\n\n" + Tr("服务照常运行——已经缓存的内容仍然立即返回。") + "\n" +
                      Tr("但不在缓存里的内容会失败,直到你重新加载模型。")))
      return;
    FContext.Engines.Unload();
    FContext.SetStatus(Tr("模型已卸载——内存已释放"));
  }
  // The models page is refreshed too, so that both pages follow the change.
  FContext.PageOf(piModels).Refresh();
  Refresh();
}

void TServicePage::OnQuickModelClick() {
  // While a download is running, the click only leads to the models page and no second batch is
  // started.
  if (FContext.Downloader.Busy()) {
    FContext.ShowPage(piModels);
    return;
  }
  const TSettings config = FContext.Config.Settings();
  // The emptiness test must come first, since front() on an empty list is undefined. Only the
  // first pack is looked at.
  const bool cuda = !EnginePacks().empty() && EnginePackInstalled(EnginePacks().front().Backend);
  // The mirror setting picks the host once, and the same value goes into the plan and into
  // StartDownload, so what is asked about and what is fetched agree.
  const std::string host = config.Engine.UseMirror ? config.Online.ModelMirror : config.Online.ModelHost;
  const TQuickModelPlan plan =
      QuickModelPlan(InstalledModels().empty(), NvidiaDriverPresent(), cuda,
                     EnginePackPublished(config.Engine.PackageBaseUrl, config.Online.EnginePackageBase), host);
  // With nothing to download, Question carries a message to show and not something to confirm, so
  // it goes to Notice and the click ends here.
  if (plan.Batch.empty()) {
    FContext.Notice(plan.Question);
    return;
  }
  if (!FContext.Ask(plan.Question)) return;
  FLblDownload->setText(Q(Tr("正在连接…")));
  FContext.StartDownload(plan.Batch, host, plan.WithTokenizer);
  FContext.ShowPage(piModels);
  FContext.SetStatus(TrFormat("正在下载 %d 项…", plan.Batch.size()));
}

void TServicePage::ShowButtons(bool running) {
  const TServiceButtons buttons = ServiceButtons(running);
  FBtnStart->setEnabled(buttons.Start);
  FBtnStop->setEnabled(buttons.Stop);
}

void TServicePage::Tick() {
  // Read once, so the state line and the buttons cannot disagree within one tick.
  const bool running = FContext.Http.Running();
  FLblState->setText(Q(StateLine(running, FEndpointUrl)));
  ShowButtons(running);
  const TQuickModelButton quick = QuickModelButton(!InstalledModels().empty(), FContext.Downloader.Busy());
  FBtnQuickModel->setText(Q(quick.Caption));
  FBtnQuickModel->setEnabled(quick.Enabled);
  // Every change of the engine's state (loading, ready, failed, unloaded) shows within a second.
  ShowEngine();
}

void TServicePage::ShowEngine() {
  // The caption names what the next click will do, matching the branch OnUnloadClick takes.
  FBtnUnload->setText(Q(FContext.Engines.Unloaded() ? Tr("加载模型") : Tr("卸载模型")));
  const TEngineHealth health = FContext.Engines.Health();
  FLblEngine->setText(Q(EngineLine(health.Backend, health.Detail)));
}

void TServicePage::Refresh() {
  const auto urls = ReachableUrls(FContext.Config);
  // Without a reachable address the stored one becomes empty, which clears the address field and
  // is also what Tick then passes to StateLine.
  FEndpointUrl = urls.empty() ? "" : urls.front();
  FEdEndpoint->setText(Q(FEndpointUrl));
  ShowEngine();
  FMemoUsage->setPlainText(Q(UsageText(FContext.Config.Settings().BindAddress, urls, FEndpointUrl,
                                       {FContext.Config.KeysRequired(), FContext.Http.Tls()})));
  // Only the buttons follow the running state here; the text of FLblState is left to the next
  // Tick.
  ShowButtons(FContext.Http.Running());
}

}  // namespace kavro
