/*
 * Lets the operator download a model variant and choose which installed one the engine loads. A
 * click asks first and then hands a batch to the shared downloader; its progress reports drive the
 * bar and label, and an end stage gives the buttons back and relists the installed files. Applying
 * writes the chosen file and source into the settings, saves them and then applies them. The state
 * label is rebuilt from the settings, the engine's health and the installed list on each refresh
 * and tick.
 */
#include "pages/models_page.h"

#include <cmath>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "engine/s2_local_engine.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "online/model_catalogue.h"
#include "pages/models_logic.h"
#include "pages/selectors.h"
#include "platform/files.h"

namespace kavro {

namespace {

const char* const kSource = "models";
// The source selector's values.
constexpr int kPrimary = 0;
constexpr int kMirror = 1;

}  // namespace

// A folder that cannot be created is only logged as a warning; the desktop is still asked to open
// the path.
void OpenModelsFolder(TPageContext& context) {
  const std::string folder = TAppConfig::ModelsDir();
  try {
    CreateDirectories(folder);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot create %s: %s", folder, e.what());
  }
  context.Prompts.Open(QUrl::fromLocalFile(Q(folder)));
}

TModelsPage::TModelsPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageModels");
  FLblDownloadHeading = Bold(Named(new QLabel("—— 下载模型 ——"), "FLblDownloadHeading"));
  auto* hint1 = Named(new QLabel("每个 gguf 都自带 transformer 和 codec——不需要单独的声码器,分词器(12 MB)也会自动带上。"),
                      "FLblModelsHint1");
  auto* hint2 = Named(new QLabel("可以中途取消;没下完的文件留在 models/ 里,下次下载会接着下。"), "FLblModelsHint2");
  for (QLabel* hint : {hint1, hint2}) hint->setWordWrap(true);
  FCbQuant = Named(new QComboBox, "FCbQuant");
  FCbSource = Named(new QComboBox, "FCbSource");
  FBtnDownload = Named(new QPushButton("下载"), "FBtnDownload");
  FBtnCancelDownload = Named(new QPushButton("取消"), "FBtnCancelDownload");
  FBtnCancelDownload->setEnabled(false);
  FBtnOpenModels = Named(new QPushButton("打开模型文件夹"), "FBtnOpenModels");
  FPbDownload = Named(new QProgressBar, "FPbDownload");
  // The bar counts tenths of a percent, so it moves in finer steps than whole percents;
  // OnDownloadProgress scales to match.
  FPbDownload->setRange(0, 1000);
  FPbDownload->setTextVisible(false);
  FLblProgress = new QLabel(Q(Tr("空闲")));  // follows the download, not the design
  FLblProgress->setWordWrap(true);
  FCbInstalled = Named(new QComboBox, "FCbInstalled");
  FBtnApplyModel = Named(new QPushButton("应用并重启"), "FBtnApplyModel");
  FLblModelState = new QLabel;
  FLblModelState->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FLblModelState->setWordWrap(true);

  auto* choices = new QGridLayout;
  choices->addWidget(Named(new QLabel("量化"), "FLblQuant"), 0, 0);
  choices->addWidget(FCbQuant, 0, 1);
  choices->addWidget(Named(new QLabel("来源"), "FLblSource"), 1, 0);
  choices->addWidget(FCbSource, 1, 1);
  choices->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnDownload, FBtnCancelDownload, FBtnOpenModels}) buttons->addWidget(b);
  buttons->addStretch(1);
  auto* use = new QHBoxLayout;
  use->addWidget(Named(new QLabel("已安装"), "FLblInstalled"));
  use->addWidget(FCbInstalled, 1);
  use->addWidget(FBtnApplyModel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLblDownloadHeading);
  layout->addWidget(hint1);
  layout->addWidget(hint2);
  layout->addLayout(choices);
  layout->addLayout(buttons);
  layout->addWidget(FPbDownload);
  layout->addWidget(FLblProgress);
  layout->addSpacing(12);
  layout->addWidget(Bold(Named(new QLabel("—— 用哪个模型 ——"), "FLblUseHeading")));
  layout->addLayout(use);
  layout->addWidget(FLblModelState);
  layout->addStretch(1);

  // Needs both combo boxes to exist. The installed list is not filled here: it stays empty until
  // RefreshModelsPage runs.
  FillVariantChoices();
  connect(FBtnDownload, &QPushButton::clicked, this, [this] { OnDownloadClick(); });
  connect(FBtnCancelDownload, &QPushButton::clicked, this, [this] { OnCancelDownloadClick(); });
  connect(FBtnOpenModels, &QPushButton::clicked, this, [this] { OpenModelsFolder(FContext); });
  connect(FBtnApplyModel, &QPushButton::clicked, this, [this] { OnApplyModelClick(); });
}

// Fills the variant rows in the order of ModelVariants(), which OnDownloadClick relies on when it
// uses the row number as an index into that list.
void TModelsPage::FillVariantChoices() {
  // Read before the box is cleared, since clearing drops the selection.
  const int quant = FCbQuant->currentIndex();
  std::vector<std::string> displays;
  for (const TModelVariant& variant : ModelVariants()) displays.push_back(variant.Display);
  FCbQuant->clear();
  for (const std::string& display : displays) FCbQuant->addItem(Q(display));
  // Keeps the old row within the new list. On the first call the old row is -1 and becomes 0; with
  // 5 rows an old 7 becomes 4; with no rows the result is -1, which selects nothing.
  FCbQuant->setCurrentIndex(std::min(std::max(quant, 0), FCbQuant->count() - 1));
  // The primary host comes first; the page opens on the source the settings name.
  const TSettings settings = FContext.Config.Settings();
  FillValueCombo(FCbSource,
                 {{PrimarySourceCaption(settings.Online.ModelHost), kPrimary},
                  {TrFormat("镜像 %s(国内更快)", UrlHost(settings.Online.ModelMirror)), kMirror}},
                 settings.Engine.UseMirror ? kMirror : kPrimary);
}

// While a download runs its label is left alone; the next progress report writes over it anyway.
void TModelsPage::Retranslate() {
  FillVariantChoices();
  if (!FContext.Downloader.Busy()) FLblProgress->setText(Q(Tr("空闲")));
  RefreshModelsPage();
}

// The box holds only which of the two sources is meant. The address is read from the settings at
// the call, so it is the current one even if the caption was made earlier.
std::string TModelsPage::SelectedHost() const {
  const TOnlineSettings online = FContext.Config.Settings().Online;
  return ComboValue(FCbSource) == kMirror ? online.ModelMirror : online.ModelHost;
}

void TModelsPage::RefreshModelsPage() {
  // Taken before the box is cleared. It matters while no model is configured: a row picked but not
  // yet applied then survives the refresh. A configured model wins over it.
  const std::string remembered = FCbInstalled->currentText().toStdString();
  const std::vector<std::string> installed = InstalledModels();
  const std::vector<std::string> entries = InstalledEntries(installed);
  const TSettings settings = FContext.Config.Settings();
  FCbInstalled->clear();
  for (const std::string& entry : entries) FCbInstalled->addItem(Q(entry));
  FCbInstalled->setCurrentIndex(InstalledIndex(entries, settings.Engine.ModelFile, remembered));
  ShowModelState(installed);
}

// Only the label is renewed; the combo boxes are left out so that the second-by-second update does
// not disturb a choice being made.
void TModelsPage::Tick() { ShowModelState(InstalledModels()); }

// The caller passes the installed list, so a refresh that already has it does not look for the
// files twice.
void TModelsPage::ShowModelState(const std::vector<std::string>& installed) {
  const TSettings settings = FContext.Config.Settings();
  const TEngineHealth health = FContext.Engines.Health();
  TModelsState state;
  state.ModelsDir = TAppConfig::ModelsDir();
  state.Installed = static_cast<int>(installed.size());
  state.Tokenizer = TokenizerPresent();
  state.ExePath = health.ExePath;
  state.Compute = settings.Engine.Compute;
  state.ComputeAvailable = TS2LocalEngine::BackendAvailable(settings.Engine.Compute);
  state.EngineDetail = health.Detail;
  FLblModelState->setText(Q(ModelsStateText(state)));
}

// The controls are set before the batch starts, so the "connecting" text cannot overwrite a
// progress report that follows the start.
void TModelsPage::StartDownload(const std::vector<TModelVariant>& batch, const std::string& host, bool withTokenizer) {
  FBtnDownload->setEnabled(false);
  FBtnCancelDownload->setEnabled(true);
  FPbDownload->setValue(0);
  FLblProgress->setText(Q(Tr("正在连接…")));
  FContext.Downloader.StartBatch(batch, host, withTokenizer);
}

void TModelsPage::OnDownloadClick() {
  // A copy of the list held for the whole method: the reference to the chosen variant below stays
  // valid while the question is open.
  const std::vector<TModelVariant> variants = ModelVariants();
  const int index = FCbQuant->currentIndex();
  if (FContext.Downloader.Busy() || index < 0 || index >= static_cast<int>(variants.size())) return;
  const TModelVariant& variant = variants[static_cast<std::size_t>(index)];
  const std::string host = SelectedHost();
  if (!FContext.Ask(DownloadQuestion(variant, host))) return;
  StartDownload({variant}, host, true);
}

// Only requests the stop. The buttons stay as they are until an end stage reaches
// OnDownloadProgress.
void TModelsPage::OnCancelDownloadClick() {
  FContext.Downloader.Cancel();
  FLblProgress->setText(Q(Tr("正在取消…")));
}

void TModelsPage::OnDownloadProgress(const TDownloadProgress& progress) {
  FLblProgress->setText(Q(progress.Describe()));
  // Scaled to the bar's 0 to 1000: 45.37 percent is 453.7 and shows as 454.
  FPbDownload->setValue(static_cast<int>(std::lround(progress.Percent() * 10)));
  // Everything past this line is for the three end stages alone; a report from the middle of a
  // download changes just the label and the bar.
  if (progress.Stage != dsDone && progress.Stage != dsFailed && progress.Stage != dsCancelled) return;
  // The downloader is asked instead of being assumed idle, so the buttons match its state at this
  // moment.
  const bool busy = FContext.Downloader.Busy();
  FBtnDownload->setEnabled(!busy);
  FBtnCancelDownload->setEnabled(busy);
  // The installed files are listed again after a failure or a cancel as well, not just after
  // success.
  RefreshModelsPage();
  FContext.ComputeChoicesChanged();
  if (progress.Stage == dsFailed) TAppLog::ErrorFmt(kSource, "download failed: %s", progress.Error);
  if (progress.Stage == dsDone) TAppLog::InfoFmt(kSource, "%s is ready", progress.FileName);
}

void TModelsPage::OnApplyModelClick() {
  // Row 0 is the automatic pick. Its text is a translated caption and not a file name, so it is
  // stored as an empty name.
  const std::string file = FCbInstalled->currentIndex() > 0 ? FCbInstalled->currentText().toStdString() : "";
  const bool mirror = ComboValue(FCbSource) == kMirror;
  FContext.Config.ChangeSettings([&](TSettings& s) {
    s.Engine.ModelFile = file;
    s.Engine.UseMirror = mirror;
  });
  // The settings are changed first, then saved, then applied. The refreshes come last so that both
  // pages show the new state and the list selects the file just configured.
  FContext.SaveConfig();
  FContext.ApplyConfig();
  RefreshModelsPage();
  FContext.PageOf(piService).Refresh();
  FContext.SetStatus(ApplyModelStatus(file));
}

}  // namespace kavro
