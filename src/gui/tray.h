#pragma once
// The tray icon and its menu. The menu is rebuilt on every language change; its entries
// are enabled from the window's state just before it opens.
#include <functional>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "service_texts.h"

namespace kavro {

struct TTrayActions {
  std::function<void()> Show, Start, Stop, Quit;
  std::function<TTrayMenuState()> State;
};

class TTray : public QObject {
 public:
  TTray(QIcon icon, TTrayActions actions, QObject* parent = nullptr);
  // Builds the menu and hint in the current UI language.
  void Build();
  bool Available() const;
  void ShowIcon();
  void HideIcon();
  bool IconVisible() const;
  void Balloon(const QString& title, const QString& text);
  QMenu* Menu() { return FMenu.get(); }

 private:
  void BeforePopup();

  QSystemTrayIcon FIcon;
  TTrayActions FActions;
  std::unique_ptr<QMenu> FMenu;
  QAction* FMiShow = nullptr;
  QAction* FMiStart = nullptr;
  QAction* FMiStop = nullptr;
  QAction* FMiQuit = nullptr;
};

}  // namespace kavro
