/*
 * Derives a socket name from the user and data folder, then uses it from either side: as a client
 * that sends "show" to whoever listens, or as the server that receives it. AskRunningToShow has to
 * come first and return false before Listen is called, because Listen removes an existing socket
 * of that name when its first attempt fails.
 */
#include "single_instance.h"

#include <unistd.h>

#include <filesystem>

#include <QCryptographicHash>
#include <QLocalSocket>

namespace kavro {

namespace {
constexpr int kAnswerMs = 1500;
}

TSingleInstance::TSingleInstance(QString name) : FName(std::move(name)) {}

QString TSingleInstance::NameFor(const std::string& dataDir) {
  std::error_code ec;
  const std::string folder = std::filesystem::weakly_canonical(dataDir, ec).string();
  // If the path cannot be resolved, the folder is hashed as given. Sixteen hex digits, 64 bits of
  // the digest, keep the socket name short whatever the path's length.
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(ec ? dataDir : folder), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("KAVRO_SingleInstance-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest.left(16)));
}

bool TSingleInstance::AskRunningToShow() {
  QLocalSocket socket;
  socket.connectToServer(FName);
  if (!socket.waitForConnected(kAnswerMs)) return false;
  socket.write("show\n");
  socket.waitForBytesWritten(kAnswerMs);
  socket.disconnectFromServer();
  return true;
}

bool TSingleInstance::Listen(std::function<void()> onShow) {
  FOnShow = std::move(onShow);
  FServer.setSocketOptions(QLocalServer::UserAccessOption);
  if (!FServer.listen(FName)) {
    // nobody answered, so the socket is left over from a program that died
    QLocalServer::removeServer(FName);
    if (!FServer.listen(FName)) return false;
  }
  connect(&FServer, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = FServer.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->readAll().startsWith("show") && FOnShow) FOnShow();
      });
    }
  });
  return true;
}

}  // namespace kavro
