/*
 * Keeps a tray icon whose menu entries and double-click call the functions handed over in
 * TTrayActions. The constructor connects the icon once and calls Build, which can run again to
 * replace the menu and its texts. Each time the menu is about to open, BeforePopup asks State
 * which entries to enable, so no state is cached here.
 */
#include "tray.h"

#include "i18n/catalogue.h"
#include "qt_text.h"

namespace kavro {

TTray::TTray(QIcon icon, TTrayActions actions, QObject* parent) : QObject(parent), FIcon(icon), FActions(std::move(actions)) {
  connect(&FIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only Show may be left empty for a double-click; the menu's handlers and BeforePopup call
    // their functions unchecked.
    if (reason == QSystemTrayIcon::DoubleClick && FActions.Show) FActions.Show();
  });
  Build();
}

void TTray::Build() {
  // The icon does not own its context menu, so FMenu does. The FMi pointers belong to the menu and
  // are replaced with it.
  auto menu = std::make_unique<QMenu>();
  FMiShow = menu->addAction(Q(Tr("显示窗口")));
  QFont bold = FMiShow->font();
  bold.setBold(true);
  FMiShow->setFont(bold);
  menu->addSeparator();
  FMiStart = menu->addAction(Q(Tr("启动")));
  FMiStop = menu->addAction(Q(Tr("停止")));
  menu->addSeparator();
  FMiQuit = menu->addAction(Q(Tr("退出")));
  connect(FMiShow, &QAction::triggered, this, [this] { FActions.Show(); });
  connect(FMiStart, &QAction::triggered, this, [this] { FActions.Start(); });
  connect(FMiStop, &QAction::triggered, this, [this] { FActions.Stop(); });
  connect(FMiQuit, &QAction::triggered, this, [this] { FActions.Quit(); });
  connect(menu.get(), &QMenu::aboutToShow, this, [this] { BeforePopup(); });
  FIcon.setContextMenu(menu.get());
  FMenu = std::move(menu);  // the old menu goes only after the icon has let go of it
  FIcon.setToolTip(Q(Tr("KAVRO 语音服务")));
}

void TTray::BeforePopup() {
  const TTrayMenuState state = FActions.State();
  FMiShow->setEnabled(state.Show);
  FMiStart->setEnabled(state.Start);
  FMiStop->setEnabled(state.Stop);
}

bool TTray::Available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }
void TTray::ShowIcon() { FIcon.show(); }
void TTray::HideIcon() { FIcon.hide(); }
bool TTray::IconVisible() const { return FIcon.isVisible(); }

void TTray::Balloon(const QString& title, const QString& text) {
  // The 5000 is in milliseconds and only a hint to the desktop.
  if (FIcon.supportsMessages()) FIcon.showMessage(title, text, QSystemTrayIcon::Information, 5000);
}

}  // namespace kavro
