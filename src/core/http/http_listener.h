#pragma once
// A small HTTP/1.1 server: one listening socket, one thread per connection (capped),
// keep-alive, TCP_NODELAY, idle time-outs, and limits on headers and bodies. Every request
// goes to one handler; whatever it throws becomes a 500 without reaching the listener.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace kavro {

struct THttpLimits {
  std::size_t MaxBodyBytes = 64u * 1024 * 1024;  // base64 reference audio fits comfortably
  std::size_t MaxHeaderBytes = 64u * 1024;
  int MaxConnections = 256;
  int IdleTimeoutMs = 60000;  // between requests on a kept-alive connection, and per read
};

// Reads one request from raw bytes with the listener's own parser and limits; false with
// the parser's reason in `error` when the bytes are not one whole, acceptable request.
bool ParseRequestBytes(std::string_view raw, const THttpLimits& limits, THttpRequest& request, std::string& error);

class THttpListener {
 public:
  using THandler = std::function<THttpReply(const THttpRequest&)>;

  explicit THttpListener(THandler handler, THttpLimits limits = {});
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Raises std::system_error (its text names the failing step, "bind" among them).
  void Start(const std::string& address, unsigned short port);
  // Closes the listening socket; open connections go on.
  void StopAccepting();
  // Stops accepting and closes every connection that waits for a request; a request being
  // answered still gets its answer, and then its connection closes. Never waits.
  void Stop();
  // Waits until every connection thread has ended.
  void WaitForConnections();
  bool Active() const;
  unsigned short Port() const;

 private:
  struct TState;
  std::shared_ptr<TState> FState;
};

}  // namespace kavro
