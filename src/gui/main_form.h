#pragma once
// The main window: owns the configuration, the service, the HTTP front end, the player
// and the downloader; hosts the pages, the tray icon and the one-second timer.
#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>

#include "config/app_config.h"
#include "http/tts_http_server.h"
#include "online/model_downloader.h"
#include "service/tts_service.h"
#include "service_page.h"
#include "tray.h"
#include "ui_bridge.h"
#include "wav_player.h"

namespace kavro {

class TMainForm : public QMainWindow {
 public:
  TMainForm();
  ~TMainForm() override;

  // Set at the end of construction, cleared first thing in destruction; background
  // completions do nothing while it is clear.
  static bool Alive();

  void OnStartClick();
  void OnStopClick();
  void OnUnloadClick();
  void OnQuickModelClick();
  void OnExitClick();
  void OnTrayClick();
  void OnTimer();
  void RefreshServicePage();
  void ApplyUiLanguage();
  void LocalizeControls();
  void ApplyUiFont();
  void FillChoiceLists();
  void ShowNotice(const std::string& text);

  // Message boxes, replaceable by tests.
  std::function<bool(const QString&)> Confirm;
  std::function<void(const QString&)> Notice;

  TAppConfig& Config() { return *FConfig; }
  TTtsHttpServer& Http() { return *FHttp; }
  TTray& Tray() { return *FTray; }
  TServicePage& ServicePage() { return *FServicePage; }
  QTabWidget& Pages() { return *FPages; }
  QLabel& StatusText() { return *FStatusText; }
  QComboBox& UiLanguageBox() { return *FCbUiLang; }
  const std::string& EndpointUrl() const { return FEndpointUrl; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildPages();
  void BuildSettingsPage(QWidget* page);
  void ConnectControls();
  void OnUiLanguageChosen(int index);
  void AppendLogLine(const std::string& line);

  std::unique_ptr<TAppConfig> FConfig;
  std::unique_ptr<TTtsService> FService;
  std::unique_ptr<TTtsHttpServer> FHttp;
  std::unique_ptr<TWavPlayer> FPlayer;
  std::unique_ptr<TModelDownloader> FDownloader;
  std::unique_ptr<std::map<QString, QString>> FOrigText;  // design-time texts by "name.Property"
  bool FClosing = false;
  std::string FEndpointUrl;
  std::unique_ptr<TUiBridge> FBridge;
  QTimer* FTimer = nullptr;
  std::unique_ptr<TTray> FTray;
  QTabWidget* FPages = nullptr;
  TServicePage* FServicePage = nullptr;
  QPlainTextEdit* FMemoLog = nullptr;
  QComboBox* FCbUiLang = nullptr;
  QLabel* FStatusText = nullptr;
};

}  // namespace kavro
