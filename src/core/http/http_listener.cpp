// The one place that speaks HTTP through Boost.Beast.
#include "http/http_listener.h"

#include <array>
#include <condition_variable>
#include <map>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kavro {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct THttpListener::TState {
  THandler Handler;
  THttpLimits Limits;
  asio::io_context Io;
  std::unique_ptr<tcp::acceptor> Acceptor;
  std::thread AcceptThread;
  std::atomic<bool> Running{false};
  unsigned short BoundPort = 0;

  std::mutex Lock;  // guards Open and Live
  std::condition_variable AllClosed;
  std::map<int, bool> Open;  // native handle of each open connection: true while a request is answered
  int Live = 0;              // connection threads still running

  void SetBusy(int fd, bool busy) {
    std::lock_guard lock(Lock);
    Open[fd] = busy;
  }

  void AcceptLoop(const std::shared_ptr<TState>& self);
  void Serve(std::shared_ptr<asio::io_context> io, tcp::socket socket);
};

namespace {

THttpRequest ToRequest(const http::request<http::string_body>& req, const std::string& peer) {
  THttpRequest out;
  out.Method = std::string(req.method_string());
  const std::string target(req.target());
  const auto q = target.find('?');
  out.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  out.Path = PercentDecode(target.substr(0, q));
  for (const auto& field : req) out.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.Body = req.body();
  out.Peer = peer;
  return out;
}

http::response<http::string_body> ToResponse(const THttpReply& reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.Status), version};
  if (!reply.ContentType.empty()) res.set(http::field::content_type, reply.ContentType);
  for (const auto& [name, value] : reply.Headers) res.insert(name, value);
  res.body() = reply.Body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

using TParser = http::request_parser<http::string_body>;

void ApplyLimits(TParser& parser, const THttpLimits& limits) {
  parser.body_limit(limits.MaxBodyBytes);
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
}

// Runs one asynchronous operation on the connection's own io_context with a deadline.
template <typename Start>
beast::error_code RunOnce(asio::io_context& io, beast::tcp_stream& stream, int timeoutMs, Start start) {
  beast::error_code result = asio::error::would_block;
  stream.expires_after(std::chrono::milliseconds(timeoutMs));
  start([&](beast::error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run();
  return result;
}

}  // namespace

bool ParseRequestBytes(std::string_view raw, const THttpLimits& limits, THttpRequest& request, std::string& error) {
  if (raw.empty()) {
    error = "empty request";
    return false;
  }
  TParser parser;
  ApplyLimits(parser, limits);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (used < raw.size() && !parser.is_done()) {
    used += parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec == http::error::need_more) ec = {};  // all there is has been given
    if (ec) break;
    if (!parser.is_done()) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) {
    error = ec ? ec.message() : "incomplete request";
    return false;
  }
  request = ToRequest(parser.get(), "127.0.0.1");
  return true;
}

THttpListener::THttpListener(THandler handler, THttpLimits limits) : FState(std::make_shared<TState>()) {
  FState->Handler = std::move(handler);
  FState->Limits = limits;
}

THttpListener::~THttpListener() {
  Stop();
  WaitForConnections();
}

void THttpListener::Start(const std::string& address, unsigned short port) {
  if (FState->Running) return;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::system_error(ec, "bad bind address " + address);
  auto acceptor = std::make_unique<tcp::acceptor>(FState->Io);
  const tcp::endpoint endpoint(ip, port);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) throw std::system_error(ec, "open");
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) throw std::system_error(ec, "bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, "listen");
  FState->BoundPort = acceptor->local_endpoint().port();
  FState->Acceptor = std::move(acceptor);
  FState->Running = true;
  FState->AcceptThread = std::thread([state = FState] { state->AcceptLoop(state); });
}

void THttpListener::StopAccepting() {
  auto& s = *FState;
  if (!s.Running.exchange(false)) return;
  // Shutting the socket down wakes the blocked accept; closing it from here would race.
  ::shutdown(s.Acceptor->native_handle(), SHUT_RDWR);
  if (s.AcceptThread.joinable()) s.AcceptThread.join();
  beast::error_code ec;
  s.Acceptor->close(ec);
}

void THttpListener::Stop() {
  StopAccepting();
  auto& s = *FState;
  std::lock_guard lock(s.Lock);
  for (const auto& [fd, busy] : s.Open)
    if (!busy) ::shutdown(fd, SHUT_RDWR);
}

void THttpListener::WaitForConnections() {
  auto& s = *FState;
  std::unique_lock lock(s.Lock);
  s.AllClosed.wait(lock, [&] { return s.Live == 0; });
}

bool THttpListener::Active() const { return FState->Running; }
unsigned short THttpListener::Port() const { return FState->BoundPort; }

void THttpListener::TState::AcceptLoop(const std::shared_ptr<TState>& self) {
  while (Running) {
    auto io = std::make_shared<asio::io_context>();
    beast::error_code ec;
    tcp::socket socket = Acceptor->accept(*io, ec);
    if (!Running) break;
    if (ec) continue;
    {
      std::lock_guard lock(Lock);
      if (Live >= Limits.MaxConnections) continue;  // the socket closes as it goes out of scope
      ++Live;
      Open[socket.native_handle()] = false;
    }
    // Each connection thread keeps the state alive until it has signed off.
    std::thread([self, io, s = std::move(socket)]() mutable { self->Serve(io, std::move(s)); }).detach();
  }
}

void THttpListener::TState::Serve(std::shared_ptr<asio::io_context> io, tcp::socket socket) {
  const int fd = socket.native_handle();
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = socket.remote_endpoint(ec).address().to_string();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    TParser parser;
    ApplyLimits(parser, Limits);
    ec = RunOnce(*io, stream, Limits.IdleTimeoutMs,
                 [&](auto done) { http::async_read(stream, buffer, parser, done); });
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      THttpReply tooLarge{413, "application/json; charset=utf-8",
                          R"({"error":"too_large","message":"the request is larger than this server accepts"})", {}};
      auto res = ToResponse(tooLarge, 11, false);
      RunOnce(*io, stream, Limits.IdleTimeoutMs, [&](auto done) { http::async_write(stream, res, done); });
      // The client is most likely still sending: read and drop the rest for a moment, so
      // that closing does not reset the connection before it has read the answer.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 65536> scratch;
      for (int i = 0; i < 4096; ++i) {
        ec = RunOnce(*io, stream, 2000, [&](auto done) { stream.async_read_some(asio::buffer(scratch), done); });
        if (ec) break;
      }
      break;
    }
    if (ec) break;
    SetBusy(fd, true);
    const auto& req = parser.get();
    THttpReply reply;
    try {
      reply = Handler(ToRequest(req, peer));
    } catch (const std::exception& e) {
      reply = THttpReply{500, "application/json; charset=utf-8", R"({"error":"internal","message":"internal error"})", {}};
    }
    const bool keepAlive = req.keep_alive() && Running;
    auto res = ToResponse(reply, req.version(), keepAlive);
    if (req.method() == http::verb::head) res.body().clear();
    ec = RunOnce(*io, stream, Limits.IdleTimeoutMs, [&](auto done) { http::async_write(stream, res, done); });
    if (ec || !keepAlive || !Running) break;
    SetBusy(fd, false);
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  {
    std::lock_guard lock(Lock);
    Open.erase(fd);
  }
  stream.close();
  std::lock_guard lock(Lock);
  --Live;
  AllClosed.notify_all();
}

}  // namespace kavro
