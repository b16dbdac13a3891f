#pragma once
// One running window per user. The first start listens on a per-user local socket; a later
// start asks it to show its window and then exits.
#include <functional>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kavro {

class TSingleInstance : public QObject {
 public:
  explicit TSingleInstance(QString name = DefaultName());
  // True when another instance answered and was asked to show itself.
  bool AskRunningToShow();
  // Listens for later starts; onShow runs on the UI thread for each of them.
  bool Listen(std::function<void()> onShow);
  static QString DefaultName();

 private:
  QString FName;
  QLocalServer FServer;
  std::function<void()> FOnShow;
};

}  // namespace kavro
