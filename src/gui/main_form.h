#pragma once
// The main window: a node of the service with a face. Owns the node (configuration,
// service, HTTP front end, downloader) and the player; builds its pages from the page
// table and hosts them, the tray icon and the one-second timer. Closing it ends the program (asking first, as Quit does)
// unless close-to-tray is on and the desktop has a tray.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QTabWidget>
#include <QTimer>

#include "app/node.h"
#include "change_watch.h"
#include "page_context.h"
#include "pages/page.h"
#include "qt_language.h"
#include "pages/service_page.h"
#include "tray.h"

namespace kavro {

class TMainForm : public QMainWindow {
 public:
  TMainForm();
  ~TMainForm() override;

  // Set at the end of construction, cleared first thing in destruction; background
  // completions do nothing while it is clear.
  static bool Alive();

  void OnExitClick();
  void OnTrayClick();
  void OnTimer();
  void ShowPage(TPageId id);
  void ApplyUiLanguage();
  void LocalizeControls();
  void ApplyUiFont();

  // The operator's answers; tests replace them.
  TPrompts& Prompts() { return FPrompts; }
  TNode& Node() { return *FNode; }
  TAppConfig& Config() { return FNode->Config(); }
  TTtsService& Service() { return FNode->Service(); }
  TTtsHttpServer& Http() { return FNode->Http(); }
  TTray& Tray() { return *FTray; }
  TServicePage& ServicePage() { return PageAs<TServicePage>(piService); }
  QTabWidget& Pages() { return *FPages; }
  QLabel& StatusText() { return *FStatusText; }
  // The status bar's whole line, before it is shortened to fit.
  const std::string& StatusLine() const { return FStatusLine; }
  QComboBox& UiLanguageBox();
  const std::string& EndpointUrl() { return ServicePage().EndpointUrl(); }

  template <typename Page>
  Page& PageAs(TPageId id) {
    return *static_cast<Page*>(FPageOf.at(id));
  }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildPages();
  void AttachHooks();
  // True when nothing runs or the operator agrees to stop it.
  bool ConfirmQuit();
  void RestoreWindowState();
  void RememberWindowState();
  void ShowStatus(const std::string& text);
  // A page's message in the status bar, held there for kMessageHold before the statistics return.
  void ShowMessage(const std::string& text);
  static constexpr std::chrono::seconds kMessageHold{8};
  // Marks the pages whose library, bindings or cache changed since they were shown; the
  // page in view is refreshed at once, the others when they come into view.
  void FollowChanges();
  void RefreshIfBehind();

  std::unique_ptr<TNode> FNode;
  std::unique_ptr<TWavPlayer> FPlayer;
  std::unique_ptr<TUiBridge> FBridge;
  TPrompts FPrompts;
  TQtLanguage FQtLanguage;
  std::unique_ptr<TPageContext> FContext;
  std::unique_ptr<std::map<QString, QString>> FOrigText;  // design-time texts by "name.Property"
  bool FClosing = false;
  QTimer* FTimer = nullptr;
  std::unique_ptr<TTray> FTray;
  QTabWidget* FPages = nullptr;
  std::map<TPageId, TPage*> FPageOf;  // owned by FPages
  QLabel* FStatusText = nullptr;
  std::string FStatusLine;
  std::chrono::steady_clock::time_point FMessageUntil{};
  TChangeMarks FShownMarks;
  std::set<TPageId> FBehind;  // pages to refresh when they come into view
};

}  // namespace kavro
