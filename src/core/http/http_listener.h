#pragma once
// A small HTTP/1.1 server on Boost.Asio's asynchronous model: a few network threads, each
// running its own io_context with its share of the connections, no thread per connection.
// Deadlines for the header, each body read, idle keep-alive and each answer; a connection
// limit answered with 503; framing errors answered with 400, 501 or 505 before closing;
// bodies refused by their length before they are read. The handler's head check sees each
// request's header before its body is reserved or read, and may refuse it there.
// A request is handed to the handler with a responder that may be called later from any
// thread, so a request that waits holds no thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace kavro {

class TSession;
template <bool Tls>
class TConnection;

struct THttpLimits {
  std::size_t MaxBodyBytes = 64u * 1024 * 1024;  // base64 reference audio fits comfortably
  // All bodies being received or handled at once; a request past it is answered 503.
  std::size_t MaxBodyBytesInFlight = 256u * 1024 * 1024;
  // What the bodies of one client (its address, or its key) may hold of that at once, and
  // never more than an equal part of the budget among the clients holding some of it.
  std::size_t MaxBodyBytesPerClient = 64u * 1024 * 1024;
  // Of the budget, what only clients that gave a key may hold (see THeadVerdict::Anonymous).
  std::size_t KeptForKeyedBytes = 64u * 1024 * 1024;
  // A body is counted as it arrives, this much ahead of what has come, not by the length it
  // announces; any client may always hold one step.
  std::size_t BodyReserveStep = 1024u * 1024;
  // A body must arrive at this average rate once its first seconds have passed, else it is
  // answered 408 and the connection closed.
  std::size_t MinBodyBytesPerSecond = 64u * 1024;
  int BodyGraceMs = 10000;
  std::size_t MaxHeaderBytes = 64u * 1024;
  int MaxConnections = 20000;     // a connection over it is answered 503 and closed
  int HeaderTimeoutMs = 20000;    // for a whole request header, from its first byte
  int BodyReadTimeoutMs = 20000;  // for each read while a body arrives
  int IdleTimeoutMs = 60000;      // for the first request, and between requests on a kept-alive connection
  int WriteTimeoutMs = 60000;     // for sending one answer
  int Threads = 0;                // I/O threads; 0 = one per core this process may use, at least two
};

// Reads one request from raw bytes with the listener's own parser and limits; false with
// the parser's reason in `error` when the bytes are not one whole, acceptable request.
bool ParseRequestBytes(std::string_view raw, const THttpLimits& limits, THttpRequest& request, std::string& error);

// Sends the answer to one request; callable once, from any thread.
using TRespond = std::function<void(THttpReply)>;

// What the handler decides from a request's header alone.
struct THeadVerdict {
  // Set: sent at once, and the body is neither reserved nor read (no "100 Continue").
  std::optional<THttpReply> Refusal;
  // Whose share of the body budget the body counts against (the client's address or key).
  std::string Client;
  // Set: the client gave no key while keys are in use; its body may not use what is kept for
  // keyed clients.
  bool Anonymous = false;
};

class THttpListener {
 public:
  // Runs on an I/O thread: answers at once only what needs no waiting and hands everything
  // else to other threads together with the responder. Whatever it throws becomes a 500.
  using THandler = std::function<void(THttpRequest, TRespond)>;
  // Runs on an I/O thread with the request's header (no body yet); it may rewrite the head
  // (the client's address behind a proxy) and the request then reaches the handler so.
  using THeadCheck = std::function<THeadVerdict(THttpRequest& head)>;

  explicit THttpListener(THandler handler, THttpLimits limits = {}, THeadCheck headCheck = {});
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Raises std::system_error (its text names the failing step, "bind" among them).
  void Start(const std::string& address, unsigned short port);
  // Connections accepted from now on speak only TLS (1.2 or 1.3) with this certificate
  // chain and private key (PEM files). Called again, it replaces the certificate for new
  // connections; open ones keep theirs. Raises std::runtime_error saying which file cannot be
  // used and why, and then changes nothing.
  void UseTls(const std::string& certFile, const std::string& keyFile);
  bool Tls() const;
  // Closes the listening socket; open connections go on.
  void StopAccepting();
  // Stops accepting and closes every connection that waits for a request; a request being
  // answered still gets its answer, and then its connection closes. Never waits.
  void Stop();
  // Waits until every connection has closed.
  void WaitForConnections();
  bool Active() const;
  unsigned short Port() const;
  int OpenConnections() const;

 private:
  friend class TSession;
  template <bool Tls>
  friend class TConnection;
  struct TState;
  std::shared_ptr<TState> FState;
};

}  // namespace kavro
