#pragma once
#include <map>
// The Settings page: interface language, compute back end and GPU, start and tray
// behaviour, the advanced panel with every tunable, Save && apply, reset, and the
// update check.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "online/update_check.h"
#include "pages/page.h"
#include "pages/settings_logic.h"

namespace kavro {

class TSettingsPage : public TPage {
 public:
  explicit TSettingsPage(TPageContext& context);
  void Retranslate() override;
  void Tick() override;

  void LoadSettings();
  void OnSaveSettingsClick();
  void OnResetSettingsClick();
  void OnToggleAdvancedClick();
  void OnComputeChange();
  void FillGpuCombo();
  void FillComputeChoices();
  void UpdateEnginePackButton();
  void OnDownloadEngineClick();
  void OnCheckUpdateClick();
  void OnGitHubLinkClick();
  void OnRestartEngineClick();
  void OnOpenEngineLogClick();
  // API keys: listed by name and scopes; a new one is shown once; a revoked one stops at once.
  void FillKeys();
  void OnAddKeyClick();
  void OnRevokeKeyClick();
  // Shows the outcome of an update check.
  void ShowUpdate(const TUpdateInfo& info);
  TSettingsForm Form() const;
  // Settings and keys changed elsewhere (a client, the console) since the page showed them:
  // fields the operator has not touched show the new values, the key list follows.
  void FollowElsewhere();
  // The name of the key the list's selected row shows; "" without one.
  std::string SelectedKey() const;
  // The edit box of a typed setting, or nullptr.
  QLineEdit* EditOf(const std::string& path) const;

  QComboBox* FCbUiLang;
  QComboBox* FCbCompute;
  QPushButton* FBtnEnginePack;
  QCheckBox* FCkAutoStart;
  QCheckBox* FCkCloseToTray;
  QComboBox* FCbGpu;
  QPushButton* FBtnSaveSettings;
  QPushButton* FBtnResetSettings;
  QPushButton* FBtnAdvanced;
  QPushButton* FBtnCheckUpdate;
  QLabel* FLblUpdate;
  QLabel* FLblGitHub;
  QLabel* FLblLibrary;
  QWidget* FPnlAdvanced;
  QLineEdit* FEdPort;
  QLineEdit* FEdBind;
  QLineEdit* FEdRateLimit;
  QLineEdit* FEdMaxText;
  QLineEdit* FEdQueueLimit;
  QLineEdit* FEdTimeout;
  QComboBox* FCbSpeedMode;
  QCheckBox* FCkCache;
  QLineEdit* FEdCacheCap;
  QCheckBox* FCkAutoDefault;
  QLineEdit* FEdGpuLayers;
  QLineEdit* FEdThreads;
  QLineEdit* FEdTemperature;
  QLineEdit* FEdTopP;
  QLineEdit* FEdTopK;
  QLineEdit* FEdMaxTokens;
  QLineEdit* FEdExtraArgs;
  QPushButton* FBtnRestartEngine;
  QPushButton* FBtnEngineLog;
  QPushButton* FBtnModelsDir;
  QGroupBox* FGbKeys;
  QListWidget* FLstKeys;
  QLineEdit* FEdKeyName;
  QCheckBox* FCkScopeSpeak;
  QCheckBox* FCkScopeAdmin;
  QCheckBox* FCkScopeMetrics;
  QCheckBox* FCkScopeDisplay;
  QCheckBox* FCkScopePublish;
  QPushButton* FBtnAddKey;
  QPushButton* FBtnRevokeKey;

 private:
  // The controls of the settings in ShownSettings, placed by BuildAdvancedPanel and the page.
  void BuildShownSettings();
  QWidget* BuildAdvancedPanel();
  QGroupBox* BuildKeysPanel();
  // The label before an edit box or selector, named after it.
  QLabel* CaptionLabel(QWidget* control);
  void FillFixedChoices();
  void OnUiLanguageChosen(int index);

  std::vector<std::pair<QLineEdit*, std::string>> FTyped;   // the edit boxes and the settings they hold
  std::vector<std::pair<QCheckBox*, std::string>> FChecked;  // the check boxes and the settings they hold
  std::map<QWidget*, const TShownSetting*> FShownOf;  // each shown setting by its control
  TSettingsForm FShownForm;    // the settings as the page last showed them
  std::vector<std::string> FShownKeys;  // the key list's rows as shown
  std::map<TSettingPlace, std::vector<QWidget*>> FControlsAt;
  TUpdateInfo FUpdateInfo;
};

}  // namespace kavro
