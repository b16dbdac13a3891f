#pragma once
// A raw TCP client for tests that need to see or break the bytes of an HTTP exchange.
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::test {

// The status of a raw HTTP answer; 0 when it is none.
inline int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// One raw TCP connection to a server on 127.0.0.1.
class TRawClient {
 public:
  explicit TRawClient(unsigned short port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TRawClient() { ::close(FFd); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  void Send(const std::string& bytes) const { (void)!::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Says it sends no more (a half-close), and goes on reading.
  void ShutdownWrite() const { ::shutdown(FFd, SHUT_WR); }

  // Everything that arrives until the server closes, or until nothing has come for `quietMs`.
  std::string ReadUntilClosed(int quietMs = 5000) {
    std::string got;
    char chunk[4096];
    for (;;) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) {
        ClosedByServer = false;
        return got;
      }
      const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ClosedByServer = true;
        return got;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // What the server has sent so far, waiting up to `waitMs` for the first of it.
  std::string ReadSome(int waitMs = 5000) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return "";
    char chunk[4096];
    const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : "";
  }

  bool Connected = false;
  bool ClosedByServer = false;

 private:
  int FFd = -1;
};

}  // namespace kavro::test
