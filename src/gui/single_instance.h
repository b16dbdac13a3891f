#pragma once
// One running window per user and data folder. The first start listens on a local socket
// named after both; a later start with the same data folder asks it to show its window and
// exits, one with another data folder runs beside it.
#include <functional>
#include <string>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kavro {

class TSingleInstance : public QObject {
 public:
  explicit TSingleInstance(QString name);
  // True when another instance answered and was asked to show itself.
  bool AskRunningToShow();
  // Listens for later starts; onShow runs on the UI thread for each of them.
  bool Listen(std::function<void()> onShow);
  // The socket's name for this user and data folder (the folder as the system resolves it).
  static QString NameFor(const std::string& dataDir);

 private:
  QString FName;
  QLocalServer FServer;
  std::function<void()> FOnShow;
};

}  // namespace kavro
