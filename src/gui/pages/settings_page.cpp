/*
 * Builds the Settings page and carries values between its controls and the stored configuration.
 * BuildShownSettings makes controls from the ShownSettings table and records them in FTyped,
 * FChecked, FShownOf and FControlsAt, which the layout, Form and LoadSettings then work from.
 * LoadSettings fills the controls and keeps what they show in FShownForm; saving and
 * FollowElsewhere compare with that snapshot to tell the operator's edits from changes made
 * elsewhere. GPU probes and update checks answer later through the bridge's poster, and a QPointer
 * guards against a page that is gone by then.
 */
#include "pages/settings_page.h"
#include "i18n/value_texts.h"

#include "http/bind_check.h"

#include <thread>

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "engine/gpu_probe.h"
#include "engine/s2_local_engine.h"
#include "i18n/catalogue.h"
#include "pages/models_logic.h"
#include "pages/models_page.h"
#include "pages/selectors.h"
#include "platform/files.h"
#include "types/names.h"

namespace kavro {

// The order matters: the shown settings' controls exist before the layouts use FControlsAt, the
// selectors have entries before LoadSettings selects one, and signals are connected last, so
// filling the page sets off none of its handlers.
TSettingsPage::TSettingsPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageSettings");
  FCbUiLang = Named(new QComboBox, "FCbUiLang");
  FCbCompute = Named(new QComboBox, "FCbCompute");
  FBtnEnginePack = new QPushButton;  // captions that follow the state are set by the page, not by name
  FCbGpu = Named(new TDropDownCombo, "FCbGpu");
  BuildShownSettings();
  FBtnSaveSettings = Named(new QPushButton("保存并应用"), "FBtnSaveSettings");
  FBtnResetSettings = Named(new QPushButton("恢复默认"), "FBtnResetSettings");
  FBtnAdvanced = new QPushButton;
  FBtnCheckUpdate = Named(new QPushButton("检查更新"), "FBtnCheckUpdate");
  FLblUpdate = Grey(new QLabel);
  // A long answer (a failed check names its reason) wraps instead of widening the page.
  FLblUpdate->setWordWrap(true);
  FLblUpdate->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The "#" is only there to make the text a link. The real address is worked out on each click,
  // in OnGitHubLinkClick.
  FLblGitHub = new QLabel("<a href=\"#\">GitHub</a>");
  FLblGitHub->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);

  auto* compute = new QHBoxLayout;
  compute->addWidget(FCbCompute, 1);
  compute->addWidget(FBtnEnginePack);
  auto* checks = new QHBoxLayout;
  // These are check boxes, which carry their own captions, so they get no label.
  for (QWidget* control : FControlsAt[spMain]) checks->addWidget(control);
  checks->addStretch(1);
  auto* form = new QFormLayout;
  form->addRow(Named(new QLabel("界面语言"), "FLblUiLang"), FCbUiLang);
  form->addRow(Named(new QLabel("计算后端"), "FLblCompute"), compute);
  form->addRow(Named(new QLabel("GPU"), "FLblGpu"), FCbGpu);
  form->addRow(checks);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnSaveSettings, FBtnResetSettings, FBtnAdvanced}) buttons->addWidget(b);
  buttons->addStretch(1);
  auto* update = new QHBoxLayout;
  update->addWidget(FBtnCheckUpdate);
  update->addWidget(FLblUpdate, 1);
  update->addWidget(FLblGitHub);

  FLblLibrary = Named(new QLabel, "FLblLibrary");
  FLblLibrary->setWordWrap(true);
  FLblLibrary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FGbKeys = BuildKeysPanel();
  FPnlAdvanced = BuildAdvancedPanel();
  FPnlAdvanced->hide();  // hidden at every start, whatever was stored
  // The advanced panel makes the page taller than a small window: it scrolls.
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->addLayout(update);
  layout->addWidget(FLblLibrary);
  layout->addWidget(FGbKeys);
  layout->addWidget(FPnlAdvanced);
  layout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  // Must come before LoadSettings, which selects entries by value: in an empty selector findData
  // gives -1 and nothing would be selected.
  FillFixedChoices();
  LoadSettings();
  FLblUpdate->setText(Q(Tr("点一下检查有没有新版本")));
  FBtnAdvanced->setText(Q(AdvancedCaption(false)));
  Tick();

  // `activated` reports only a choice by the user, not setCurrentIndex from code, so loading or
  // following a setting does not come back through these handlers.
  connect(FCbUiLang, &QComboBox::activated, this, [this](int index) { OnUiLanguageChosen(index); });
  connect(FCbCompute, &QComboBox::activated, this, [this] { OnComputeChange(); });
  // The cast holds only while FCbGpu is created as a TDropDownCombo above.
  static_cast<TDropDownCombo*>(FCbGpu)->OnDropDown = [this] { FillGpuCombo(); };
  connect(FBtnEnginePack, &QPushButton::clicked, this, [this] { OnDownloadEngineClick(); });
  connect(FBtnSaveSettings, &QPushButton::clicked, this, [this] { OnSaveSettingsClick(); });
  connect(FBtnResetSettings, &QPushButton::clicked, this, [this] { OnResetSettingsClick(); });
  connect(FBtnAdvanced, &QPushButton::clicked, this, [this] { OnToggleAdvancedClick(); });
  connect(FBtnCheckUpdate, &QPushButton::clicked, this, [this] { OnCheckUpdateClick(); });
  connect(FLblGitHub, &QLabel::linkActivated, this, [this] { OnGitHubLinkClick(); });
  connect(FBtnRestartEngine, &QPushButton::clicked, this, [this] { OnRestartEngineClick(); });
  connect(FBtnEngineLog, &QPushButton::clicked, this, [this] { OnOpenEngineLogClick(); });
  connect(FBtnModelsDir, &QPushButton::clicked, this, [this] { OpenModelsFolder(FContext); });
  connect(FBtnAddKey, &QPushButton::clicked, this, [this] { OnAddKeyClick(); });
  connect(FBtnRevokeKey, &QPushButton::clicked, this, [this] { OnRevokeKeyClick(); });
  // Without a current key the row is -1, and there is nothing to revoke.
  connect(FLstKeys, &QListWidget::currentRowChanged, this, [this](int row) { FBtnRevokeKey->setEnabled(row >= 0); });
}

QGroupBox* TSettingsPage::BuildKeysPanel() {
  auto* panel = Named(new QGroupBox("API 密钥"), "FGbKeys");
  auto* hint = Grey(Named(new QLabel("没有密钥时,说话的接口对所有地址开放;有了密钥,除了健康检查,每个请求都要带一个有相应权限的密钥。"),
                          "FLblKeysHint"));
  hint->setWordWrap(true);
  FLstKeys = Named(new QListWidget, "FLstKeys");
  // About six lines of text high; a longer list scrolls instead of pushing the page down.
  FLstKeys->setMaximumHeight(FLstKeys->fontMetrics().height() * 6);
  FEdKeyName = Named(new QLineEdit, "FEdKeyName");
  FEdKeyName->setMaxLength(64);
  FCkScopeSpeak = new QCheckBox("speak");
  FCkScopeSpeak->setChecked(true);
  FCkScopeAdmin = new QCheckBox("admin");
  FCkScopeMetrics = new QCheckBox("metrics");
  FCkScopeDisplay = new QCheckBox("display");
  FCkScopePublish = new QCheckBox("publish");
  FBtnAddKey = Named(new QPushButton("添加密钥"), "FBtnAddKey");
  FBtnRevokeKey = Named(new QPushButton("吊销所选密钥"), "FBtnRevokeKey");
  auto* add = new QHBoxLayout;
  add->addWidget(Named(new QLabel("名称"), "FLblKeyName"));
  add->addWidget(FEdKeyName, 1);
  for (QWidget* w : std::initializer_list<QWidget*>{FCkScopeSpeak, FCkScopeAdmin, FCkScopeMetrics, FCkScopeDisplay, FCkScopePublish, FBtnAddKey, FBtnRevokeKey})
    add->addWidget(w);
  auto* layout = new QVBoxLayout(panel);
  layout->addWidget(hint);
  layout->addWidget(FLstKeys);
  layout->addLayout(add);
  // Comes after the list and the revoke button are made, because FillKeys uses both.
  FillKeys();
  return panel;
}

// Rebuilds the list from the stored keys and keeps the selection by name. The name is read before
// clear() drops the items; if that key is gone, nothing is selected and revoking is disabled.
void TSettingsPage::FillKeys() {
  const std::string selected = SelectedKey();
  const std::vector<TApiKey> keys = FContext.Config.ApiKeys();
  // Kept so that FollowElsewhere can tell when the stored keys differ from the list.
  FShownKeys = KeyRows(keys);
  FLstKeys->clear();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Passing the list to the constructor appends the item and makes the list its owner.
    auto* item = new QListWidgetItem(Q(FShownKeys[i]), FLstKeys);
    item->setData(Qt::UserRole, Q(keys[i].Name));  // acted on by name, never by row
    if (keys[i].Name == selected) FLstKeys->setCurrentItem(item);
  }
  FBtnRevokeKey->setEnabled(FLstKeys->currentItem() != nullptr);
}

// Null when no edit box holds the path, as for a check box or a selector.
QLineEdit* TSettingsPage::EditOf(const std::string& path) const {
  for (const auto& [edit, shown] : FTyped)
    if (shown == path) return edit;
  return nullptr;
}

// Empty without a selection, which OnRevokeKeyClick takes as nothing to do.
std::string TSettingsPage::SelectedKey() const {
  const QListWidgetItem* item = FLstKeys->currentItem();
  return item ? item->data(Qt::UserRole).toString().toStdString() : "";
}

// Joins the ticked scopes into one bit mask: speak and admin give ksSpeak | ksAdmin, and no tick
// gives 0. When AddApiKey refuses, its fault is shown and the typed name stays in the box for
// another try.
void TSettingsPage::OnAddKeyClick() {
  unsigned scopes = 0;
  if (FCkScopeSpeak->isChecked()) scopes |= ksSpeak;
  if (FCkScopeAdmin->isChecked()) scopes |= ksAdmin;
  if (FCkScopeMetrics->isChecked()) scopes |= ksMetrics;
  if (FCkScopeDisplay->isChecked()) scopes |= ksDisplay;
  if (FCkScopePublish->isChecked()) scopes |= ksPublish;
  const std::string name = Trim(FEdKeyName->text().toStdString());
  std::string secret, fault;
  if (!FContext.Config.AddApiKey(name, scopes, secret, fault)) return FContext.Notice(fault);
  // The key is already added, so a failed save does not take it back. The secret is shown either
  // way, with a line saying that the key will not outlast a restart.
  const bool saved = FContext.SaveConfig();
  FEdKeyName->clear();
  FillKeys();
  FContext.PageOf(piService).Refresh();
  FContext.Prompts.Secret(Q(TrFormat("密钥“%s”(%s)已添加。它只显示这一次:现在复制下来,交给要用它的客户端。", name,
                                     ScopeNames(scopes)) +
                            (saved ? "" : "\n" + Tr("设置已生效,但没能保存——重启后会恢复原样"))),
                          Q(secret));
}

// Works on the name read before the question, so a list refilled in the meantime cannot redirect
// the revocation to another key.
void TSettingsPage::OnRevokeKeyClick() {
  const std::string name = SelectedKey();
  if (name.empty()) return;
  if (!FContext.Ask(TrFormat("要吊销密钥“%s”吗?用它的客户端会马上被拒绝。", name))) return;
  if (!FContext.Config.RevokeApiKey(name)) {
    // The key was no longer there, so the list is out of date and is refilled before the notice.
    FillKeys();
    return FContext.Notice(TrFormat("没有叫“%s”的密钥", name));
  }
  const bool saved = FContext.SaveConfig();
  FillKeys();
  FContext.PageOf(piService).Refresh();
  FContext.SetStatus(saved ? TrFormat("密钥“%s”已吊销", name) : Tr("设置已生效,但没能保存——重启后会恢复原样"));
}

// Picks the control by the kind of field: a check box for yes/no, a selector for a choice, and an
// edit box for everything else, including a path without a row. Selectors go into neither FTyped
// nor FChecked, so Form and LoadSettings handle them by name.
void TSettingsPage::BuildShownSettings() {
  for (const TShownSetting& shown : ShownSettings()) {
    const TSettingRow* row = FindSettingRow(shown.Path);
    QWidget* control = nullptr;
    if (row && std::holds_alternative<TBoolSetting>(row->Field)) {
      auto* box = Named(new QCheckBox(shown.Caption), shown.Name);
      FChecked.emplace_back(box, shown.Path);
      control = box;
    } else if (row && std::holds_alternative<TChoiceSetting>(row->Field)) {
      auto* box = Named(new QComboBox, shown.Name);
      box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
      box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);  // never narrower than its longest entry
      control = box;
    } else {
      auto* edit = Named(new QLineEdit, shown.Name);
      FTyped.emplace_back(edit, shown.Path);
      control = edit;
    }
    // Points into the static table of ShownSettings, so the pointer stays valid as long as the
    // program runs.
    FShownOf[control] = &shown;
    FControlsAt[shown.Place].push_back(control);
  }
  // The controls other code reaches by name (the layout, the tests).
  const auto find = [this]<typename T>(T*& member, const char* name) {
    // Without a matching name the member is not set, and a control of another kind makes it null.
    // Renaming an entry in the table, or changing the kind of its setting, therefore has to be
    // matched in the list below; FEdExtraArgs is used straight after it.
    for (const auto& [control, shown] : FShownOf)
      if (std::string_view(shown->Name) == name) member = qobject_cast<T*>(control);
  };
  find(FCkAutoStart, "FCkAutoStart");
  find(FCkCloseToTray, "FCkCloseToTray");
  find(FEdPort, "FEdPort");
  find(FEdBind, "FEdBind");
  find(FEdRateLimit, "FEdRateLimit");
  find(FEdMaxText, "FEdMaxText");
  find(FEdQueueLimit, "FEdQueueLimit");
  find(FEdTimeout, "FEdTimeout");
  find(FCbSpeedMode, "FCbSpeedMode");
  find(FCkCache, "FCkCache");
  find(FEdCacheCap, "FEdCacheCap");
  find(FCkAutoDefault, "FCkAutoDefault");
  find(FEdGpuLayers, "FEdGpuLayers");
  find(FEdThreads, "FEdThreads");
  find(FEdTemperature, "FEdTemperature");
  find(FEdTopP, "FEdTopP");
  find(FEdTopK, "FEdTopK");
  find(FEdMaxTokens, "FEdMaxTokens");
  find(FEdExtraArgs, "FEdExtraArgs");
  FEdExtraArgs->setPlaceholderText("原样传给 s2,例如 --n-gpu-layers 99");
}

// Needs the controls from BuildShownSettings, and takes them from FControlsAt in table order, so
// moving a table entry moves its box.
QWidget* TSettingsPage::BuildAdvancedPanel() {
  auto* panel = Named(new QGroupBox("高级"), "FGbAdvanced");
  FBtnRestartEngine = Named(new QPushButton("重启引擎"), "FBtnRestartEngine");
  FBtnEngineLog = Named(new QPushButton("引擎日志"), "FBtnEngineLog");
  FBtnModelsDir = Named(new QPushButton("模型文件夹"), "FBtnModelsDir");

  // Three columns of label and box: service, synthesis, engine.
  auto* grid = new QGridLayout;
  // Each group takes two grid columns, captions in `col` and boxes in `col` + 1, with the heading
  // across both in row 0. The groups start at 0, 2 and 4.
  const auto column = [&](int col, const char* heading, const char* headingName, TSettingPlace place) {
    grid->addWidget(Bold(Named(new QLabel(heading), headingName)), 0, col, 1, 2);
    int row = 1;
    for (QWidget* control : FControlsAt[place]) {
      // A check box shows its own caption, so it spans both columns and gets no label.
      if (qobject_cast<QCheckBox*>(control)) {
        grid->addWidget(control, row++, col, 1, 2);
        continue;
      }
      // The service's boxes hold addresses: wide enough for the usual one whatever the captions need.
      if (place == spService) control->setMinimumWidth(control->fontMetrics().horizontalAdvance("127.0.0.1") + 16);
      // The row moves on only when the box is added, so a label and its box share one row.
      grid->addWidget(CaptionLabel(control), row, col);
      grid->addWidget(control, row++, col + 1);
    }
  };
  column(0, "—— 服务 ——", "FLblAdvService", spService);
  column(2, "—— 合成 ——", "FLblAdvSynthesis", spSynthesis);
  column(4, "—— 引擎 ——", "FLblAdvEngine", spEngine);
  // Only the box columns stretch; the caption columns keep the width of their text.
  for (int col : {1, 3, 5}) grid->setColumnStretch(col, 1);
  auto* extra = new QHBoxLayout;
  // Placed below the grid, where the box can take the width of all three groups.
  for (QWidget* control : FControlsAt[spExtra]) {
    extra->addWidget(CaptionLabel(control));
    extra->addWidget(control, 1);
  }
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnRestartEngine, FBtnEngineLog, FBtnModelsDir}) buttons->addWidget(b);
  buttons->addStretch(1);
  auto* hint = Grey(Named(new QLabel("下面这些不动也能用。改坏了就按“恢复默认”。"), "FLblAdvHint"));
  hint->setWordWrap(true);
  auto* layout = new QVBoxLayout(panel);
  layout->addWidget(hint);
  layout->addLayout(grid);
  layout->addLayout(extra);
  layout->addLayout(buttons);
  return panel;
}

// Swaps the three-character prefix for "FLbl": "FEdPort" gives "FLblPort" and "FCbSpeedMode" gives
// "FLblSpeedMode". A control that BuildShownSettings did not make has no entry, and at() throws.
QLabel* TSettingsPage::CaptionLabel(QWidget* control) {
  const TShownSetting& shown = *FShownOf.at(control);
  const std::string name = "FLbl" + std::string(shown.Name).substr(3);
  return Named(new QLabel(shown.Caption), name.c_str());
}

// Fills the two selectors whose entries do not depend on the engine or the hardware. Entries carry
// the enum's number as data and are selected by it, so their order can change freely.
void TSettingsPage::FillFixedChoices() {
  const TSettings settings = FContext.Config.Settings();
  FCbUiLang->clear();
  for (TUiLang lang : {ulAuto, ulZh, ulJa, ulEn}) FCbUiLang->addItem(Q(UiLangDisplayName(lang)), int(lang));
  FCbUiLang->setCurrentIndex(FCbUiLang->findData(int(settings.UiLanguage)));
  std::vector<TValueEntry> modes;
  for (TTtsSpeedMode mode : {smEngine, smLocalStretch, smLocalResample}) modes.push_back({SpeedModeLabel(mode), int(mode)});
  FillValueCombo(FCbSpeedMode, modes, int(settings.SpeedMode));
}

void TSettingsPage::Tick() {
  FLblLibrary->setText(Q(LibraryStateText(FContext.Config.LibraryState())));
  FollowElsewhere();
}

// Takes over changes made outside this page without losing what the operator has typed. A field
// follows the stored value only while it is untouched; an edited one keeps its text and its old
// snapshot, so that a save can still see the conflict.
void TSettingsPage::FollowElsewhere() {
  if (KeyRows(FContext.Config.ApiKeys()) != FShownKeys) FillKeys();
  const TSettings settings = FContext.Config.Settings();
  if (settings.UiLanguage != CurrentUiLanguage()) {
    // A client chose the window's language: the whole window and the selector follow.
    const QSignalBlocker quiet(FCbUiLang);
    FCbUiLang->setCurrentIndex(FCbUiLang->findData(int(settings.UiLanguage)));
    // The language is switched before LanguageChanged, so texts set in answer to it come out in
    // the new language.
    SetUiLanguage(settings.UiLanguage);
    FContext.LanguageChanged();
  }
  // Without a snapshot from LoadSettings there is nothing to compare with.
  if (FShownForm.Typed.empty()) return;
  // Built from the snapshot's own fields, so `now`, FShownForm and FTyped or FChecked share one
  // order and the loops below can use one index for all.
  const TSettingsForm now = FormOf(settings, FShownForm);
  const TSettingsForm edited = EditedFields(Form(), FShownForm);
  const auto untouched = [&](const std::string& path) {
    for (const TTypedValue& v : edited.Typed)
      if (v.Path == path) return false;
    for (const auto& [p, on] : edited.Checked)
      if (p == path) return false;
    return true;
  };
  for (std::size_t i = 0; i < FTyped.size() && i < now.Typed.size(); ++i) {
    auto& [edit, path] = FTyped[i];
    // Shown 8080 and now 9090: an untouched box changes to 9090. A box edited to 7070 stays, and
    // OnSaveSettingsClick asks about it.
    if (now.Typed[i].Text != FShownForm.Typed[i].Text && untouched(path)) {
      edit->setText(Q(now.Typed[i].Text));
      // The snapshot moves with the box. Otherwise the new text would count as the operator's edit
      // at the next comparison.
      FShownForm.Typed[i].Text = now.Typed[i].Text;
    }
  }
  for (std::size_t i = 0; i < FChecked.size() && i < now.Checked.size(); ++i) {
    auto& [box, path] = FChecked[i];
    if (now.Checked[i].second != FShownForm.Checked[i].second && untouched(path)) {
      box->setChecked(now.Checked[i].second);
      FShownForm.Checked[i].second = now.Checked[i].second;
    }
  }
  // In `edited`, a selector below 0 is one the operator left alone.
  if (now.SpeedMode != FShownForm.SpeedMode && edited.SpeedMode < 0) {
    SelectValue(FCbSpeedMode, now.SpeedMode);
    FShownForm.SpeedMode = now.SpeedMode;
  }
}

void TSettingsPage::Retranslate() {
  Tick();
  FillFixedChoices();
  FillKeys();
  FillComputeChoices();
  FillGpuCombo();
  // isVisibleTo tells whether the panel would show if the page did, so the caption is right even
  // while another page is in front.
  FBtnAdvanced->setText(Q(AdvancedCaption(FPnlAdvanced->isVisibleTo(this))));
  // With neither a version nor an error, there is no answer to show yet, so the prompt is set
  // again. Otherwise the last answer is put together anew in the current language.
  if (FUpdateInfo.Latest.empty() && FUpdateInfo.Error.empty()) FLblUpdate->setText(Q(Tr("点一下检查有没有新版本")));
  else ShowUpdate(FUpdateInfo);
}

// Overwrites every field with the stored value, unsaved edits included.
void TSettingsPage::LoadSettings() {
  const TSettings settings = FContext.Config.Settings();
  for (const auto& [edit, path] : FTyped) edit->setText(Q(TypedSettingText(settings, path)));
  for (const auto& [box, path] : FChecked) box->setChecked(CheckedSetting(settings, path));
  FCbUiLang->setCurrentIndex(FCbUiLang->findData(int(settings.UiLanguage)));
  SelectValue(FCbSpeedMode, int(settings.SpeedMode));
  // The order counts: the back ends are listed, the stored one is selected, and only then is the
  // GPU list filled, because FillGpuCombo reads the selected back end.
  FillComputeChoices();
  SelectValue(FCbCompute, int(settings.Engine.Compute));
  FillGpuCombo();
  // Taken last and from the controls rather than the settings, so it holds exactly what they show
  // and an untouched page compares as unedited.
  FShownForm = Form();
}

// Typed values and check boxes follow the order of FTyped and FChecked, which the index loops in
// FollowElsewhere depend on. Captions are translated at each call, so a fault names the field in
// the current language.
TSettingsForm TSettingsPage::Form() const {
  TSettingsForm form;
  for (const auto& [edit, path] : FTyped) form.Typed.push_back({path, edit->text().toStdString(), Tr(FShownOf.at(edit)->Caption)});
  for (const auto& [box, path] : FChecked) form.Checked.emplace_back(path, box->isChecked());
  form.SpeedMode = ComboValue(FCbSpeedMode, -1);
  form.Compute = ComboValue(FCbCompute, -1);
  // Without a selected entry GpuDevice keeps its -1, which ApplySettingsForm leaves alone.
  if (FCbGpu->currentIndex() >= 0) form.GpuDevice = ComboValue(FCbGpu);
  return form;
}

void TSettingsPage::OnSaveSettingsClick() {
  // Everything is checked before anything changes: a refusal leaves the settings, the file
  // and the running service as they were.
  // Only what the operator changed here is written: a value a client changed meanwhile stays,
  // unless the operator changed it too and says to overwrite it.
  TSettingsForm form = EditedFields(Form(), FShownForm);
  if (const std::string fault = CheckSettingsForm(form); !fault.empty()) return FContext.Notice(fault);
  const TSettings current = FContext.Config.Settings();
  // Asks about each conflict separately. Agreeing keeps the operator's value; declining drops that
  // path from the form, so the value set elsewhere stays while the other edits are still saved.
  for (const std::string& path : ConflictingFields(form, FShownForm, FormOf(current, FShownForm))) {
    const std::string there = TypedSettingText(current, path);
    if (FContext.Ask(TrFormat("%s 在这个页面打开以后被别处改成了“%s”。用这里填的值覆盖它吗?", path, there))) continue;
    std::erase_if(form.Typed, [&](const TTypedValue& v) { return v.Path == path; });
    std::erase_if(form.Checked, [&](const auto& entry) { return entry.first == path; });
    // A selector is dropped by setting it back to -1, since it has no entry to erase.
    if (path == "synthesis.speedMode") form.SpeedMode = -1;
    if (path == "engine.compute") form.Compute = -1;
    if (path == "engine.gpuDevice") form.GpuDevice = -1;
  }
  // A trial copy, used to find out whether the listener has to move. The real write applies the
  // form again inside ChangeSettings, so only the edited fields are laid over the settings in
  // force at that moment.
  TSettings next = current;
  ApplySettingsForm(form, next);
  const bool running = FContext.Http.Running();
  // Addresses are compared after BindIpOf, so two spellings that give the same result are no move.
  // With the listener on 8080, a new port 9090 is tried before anything stops, while a new address
  // on 8080 is not.
  const bool moves = next.Port != current.Port || BindIpOf(next.BindAddress) != BindIpOf(current.BindAddress);
  // The running listener holds its own port until it stops, so only another port is tried.
  if (moves && !(running && next.Port == FContext.Http.BoundPort()))
    if (const std::string fault = ListenFault(BindIpOf(next.BindAddress), next.Port); !fault.empty())
      return FContext.Notice(fault);
  // The listener stops before the settings change and starts again only after ApplyConfig, so it
  // opens with the new port and address. A service that was not running is not started.
  if (running && moves) FContext.Http.Stop();
  FContext.Config.ChangeSettings([&](TSettings& settings) { ApplySettingsForm(form, settings); });
  // A failed save does not undo the change: the settings stay in force, and the status line says
  // they will not outlast a restart.
  const bool saved = FContext.SaveConfig();
  FContext.ApplyConfig();
  if (running && moves) FContext.StartService();
  // Takes a new snapshot, so the values just saved no longer count as edits.
  LoadSettings();
  FContext.PageOf(piService).Refresh();
  FContext.SetStatus(saved ? Tr("设置已保存") : Tr("设置已生效,但没能保存——重启后会恢复原样"));
}

void TSettingsPage::OnResetSettingsClick() {
  if (!FContext.Ask(Tr("要把这一页上的合成、缓存、引擎和窗口设置恢复为默认值吗?") + "\n" +
                    Tr("端口、绑定地址、管理地址和限流不变;HTTPS、密钥、跨域来源、响度、航班读法、兜底语音、主机、共享音色库和界面语言也都不变;音色、绑定和分享都会保留。")))
    return;
  // Port and bind address are among the settings kept, so the listener does not need a restart
  // here.
  FContext.Config.SetSettings(ResetShownSettings(FContext.Config.Settings()));
  FContext.SaveConfig();
  // Refills the whole page, which also drops unsaved edits in the fields a reset keeps, such as
  // the port.
  LoadSettings();
  FContext.ApplyConfig();
  FContext.PageOf(piService).Refresh();
}

void TSettingsPage::OnToggleAdvancedClick() {
  // Asks about the panel relative to the page, so the answer does not depend on whether the page
  // itself is on screen.
  const bool show = !FPnlAdvanced->isVisibleTo(this);
  FPnlAdvanced->setVisible(show);
  FBtnAdvanced->setText(Q(AdvancedCaption(show)));
  // Changes this one field in the settings in force; unsaved edits on the page are neither stored
  // nor lost.
  FContext.Config.ChangeSettings([show](TSettings& s) { s.ShowAdvanced = show; });
  FContext.SaveConfig();
}

// Takes effect at once, without the save button. An index of -1 is read as the first entry, and
// choosing the language already stored does nothing.
void TSettingsPage::OnUiLanguageChosen(int index) {
  const auto lang = static_cast<TUiLang>(FCbUiLang->itemData(std::max(index, 0)).toInt());
  if (lang == FContext.Config.Settings().UiLanguage) return;
  FContext.Config.ChangeSettings([lang](TSettings& s) { s.UiLanguage = lang; });
  FContext.SaveConfig();
  SetUiLanguage(lang);
  FContext.LanguageChanged();
}

// Follows the back end picked in the selector, before it is saved.
void TSettingsPage::OnComputeChange() {
  FillGpuCombo();
  UpdateEnginePackButton();
}

void TSettingsPage::FillComputeChoices() {
  UpdateEnginePackButton();
  FillValueCombo(FCbCompute, ComputeEntries(&TS2LocalEngine::BackendAvailable), int(cbAuto));
}

// Lists the devices for the back end now in the selector, which may not be saved yet. If that back
// end has not been probed, a probe is requested and the list is filled at once with what is known,
// usually the numbered placeholders; the probe's callback then runs this method again.
void TSettingsPage::FillGpuCombo() {
  const auto backend = static_cast<TComputeBackend>(ComboValue(FCbCompute, int(cbAuto)));
  FCbGpu->setEnabled(GpuSelectable(backend));
  if (!HasProbed(backend))
    RequestProbe(backend, [post = FContext.Bridge.Poster(), self = QPointer<TSettingsPage>(this)] {
      // The page is touched only inside the posted call, and `self` is tested there because the
      // page may be gone when the probe ends.
      post([self] {
        if (self) self->FillGpuCombo();
      });
    });
  FCbGpu->clear();  // the device follows the setting, not the previous list
  FillValueCombo(FCbGpu, GpuEntries(backend, CachedDevices(backend), HasProbed(backend)),
                 FContext.Config.Settings().Engine.GpuDevice);
}

namespace {

// The PCI bus is read once: a card does not come or go while the window runs.
bool NoDeviceFor(const TModelVariant& pack) {
  static const bool present = NvidiaDevicePresent();
  // Only a CUDA pack can lack its device here; for other back ends the answer is false.
  return LowerAscii(pack.Backend) == "cuda" && !present;
}

}  // namespace

// Shows the first pack only, and hides the button when there is none. The tooltip is set on each
// call, so an earlier warning about a missing card is cleared when it no longer applies.
void TSettingsPage::UpdateEnginePackButton() {
  const auto packs = EnginePacks();
  FBtnEnginePack->setVisible(!packs.empty());
  if (packs.empty()) return;
  const TSettings settings = FContext.Config.Settings();
  FBtnEnginePack->setText(Q(EnginePackCaption(packs.front(), EnginePackInstalled(packs.front().Backend),
                                              EnginePackPublished(settings.Engine.PackageBaseUrl,
                                                                  settings.Online.EnginePackageBase))));
  FBtnEnginePack->setToolTip(NoDeviceFor(packs.front()) ? Q(NoNvidiaText()) : QString());
  FBtnEnginePack->setEnabled(!FContext.Downloader.Busy());
}

// Each check ends the click with its own answer: an installed pack gets a hint, a running download
// brings up the Models page, and an unpublished pack gets build advice. Only then is the operator
// asked.
void TSettingsPage::OnDownloadEngineClick() {
  auto packs = EnginePacks();
  if (packs.empty()) return;
  TModelVariant pack = packs.front();
  if (EnginePackInstalled(pack.Backend)) {
    FContext.Prompts.Information(Q(TrFormat("%s 引擎已经装好了。在上面的“计算后端”里选它。", UpperAscii(pack.Backend))));
    return;
  }
  if (FContext.Downloader.Busy()) {
    FContext.ShowPage(piModels);
    return;
  }
  const TSettings settings = FContext.Config.Settings();
  if (!EnginePackPublished(settings.Engine.PackageBaseUrl, settings.Online.EnginePackageBase)) {
    FContext.Prompts.Information(Q(UnpublishedEnginePackAdvice(pack)));
    return;
  }
  if (!FContext.Ask(EnginePackQuestion(pack, NoDeviceFor(pack)))) return;
  // A package address in the engine settings replaces the pack's own one; a blank one leaves it.
  // `pack` is a local copy, so the list of packs does not change.
  if (!Trim(settings.Engine.PackageBaseUrl).empty())
    pack.Url = EnginePackUrl(pack.FileName, Trim(settings.Engine.PackageBaseUrl), settings.Online.EnginePackageBase);
  // Disabled by hand as the download starts; UpdateEnginePackButton enables it again once it runs
  // with the downloader idle.
  FBtnEnginePack->setEnabled(false);
  FContext.StartDownload({pack}, "", false);
  FContext.ShowPage(piModels);
}

// The check runs on a detached thread that can outlive the page. It therefore takes copies of the
// online settings and the poster, and does not capture `this`; the page is reached through `self`
// inside the posted call.
void TSettingsPage::OnCheckUpdateClick() {
  FBtnCheckUpdate->setEnabled(false);
  FLblUpdate->setStyleSheet("color: gray");
  FLblUpdate->setText(Q(Tr("正在检查...")));
  std::thread([online = FContext.Config.Settings().Online, post = FContext.Bridge.Poster(),
               self = QPointer<TSettingsPage>(this)] {
    const TUpdateInfo info = CheckForUpdate(online);
    post([self, info] {
      if (self) self->ShowUpdate(info);
    });
  }).detach();
}

// Enables the button again after a failed check as well as a good one. The answer is kept for
// Retranslate, which rebuilds the text from it, and for the link.
void TSettingsPage::ShowUpdate(const TUpdateInfo& info) {
  FBtnCheckUpdate->setEnabled(true);
  FUpdateInfo = info;
  const TUpdateStatus status = UpdateStatus(info);
  FLblUpdate->setStyleSheet(status.Highlight ? "color: palette(highlight)" : "color: gray");
  FLblUpdate->setText(Q(status.Text));
  FLblUpdate->setToolTip(Q(status.Text));
}

void TSettingsPage::OnGitHubLinkClick() {
  // Before a check has answered, FUpdateInfo is still in its initial state. An empty address opens
  // nothing.
  const std::string url = UpdateLinkUrl(FUpdateInfo, FContext.Config.Settings().Online);
  if (!url.empty()) FContext.Prompts.Open(QUrl(Q(url)));
}

void TSettingsPage::OnRestartEngineClick() {
  FContext.Engines.Restart();
  FContext.PageOf(piService).Refresh();
  FContext.SetStatus(Tr("正在重启引擎…"));
}

void TSettingsPage::OnOpenEngineLogClick() {
  // The name is appended directly, so LogsDir() has to end with a separator.
  const std::string log = TAppConfig::LogsDir() + "s2-engine.log";
  if (FileExists(log)) {
    FContext.Prompts.Open(QUrl::fromLocalFile(Q(log)));
    return;
  }
  FContext.Notice(Tr("还没有引擎日志——推理进程从来没有启动过。") + "\n" + Tr("请确认 engine/s2 和 models/*.gguf 都在。"));
}

}  // namespace kavro
