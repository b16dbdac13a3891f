/*
 * Accepts connections on one thread and serves each on a worker thread of its own, which reads one
 * request, logs it, runs the handler and shuts the socket down. Handlers can therefore run at the
 * same time and must guard what they share. The log, the sockets and the workers sit behind one
 * lock, which is not held while a handler runs. Stopping depends on order: raise the flag, end the
 * accept thread, shut down the sockets, then join the workers.
 */
#include "support/raw_http_server.h"

#include <thread>
#include <utility>  // before Boost.Asio, whose C++20 parts use std::exchange

#include <boost/asio.hpp>

#include "types/text.h"

namespace kavro::test {
namespace asio = boost::asio;
using asio::ip::tcp;

std::string TRawRequest::Header(const std::string& lowerName) const {
  const auto it = Headers.find(lowerName);
  return it == Headers.end() ? "" : it->second;
}

namespace {

std::string Reason(int status) {
  static const std::map<int, std::string> reasons = {
      {200, "OK"},        {206, "Partial Content"}, {403, "Forbidden"},         {404, "Not Found"},
      {409, "Conflict"},  {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}};
  const auto it = reasons.find(status);
  // An unlisted status such as 502 still gets a reason phrase, so the status line stays complete.
  return it == reasons.end() ? "Status" : it->second;
}

}  // namespace

// `extraHeaders` goes in directly before the blank line that ends the head, so each header in it
// must bring its own "\r\n".
bool TRawConnection::Reply(int status, const std::string& body, const std::string& contentType,
                           const std::string& extraHeaders) {
  return Write("HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nContent-Type: " + contentType +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders +
               "\r\n" + body);
}

namespace {

// Borrows the worker's socket and the stop flag, so a handler must not keep the connection after
// it returns.
class TSocketConnection : public TRawConnection {
 public:
  TSocketConnection(tcp::socket& socket, const std::atomic<bool>& stopping) : FSocket(socket), FStopping(stopping) {}
  bool Write(const std::string& bytes) override {
    if (FStopping) return false;
    boost::system::error_code ec;
    // Returns once all bytes are written or an error occurs. A write blocked on a slow peer ends
    // when the destructor shuts the socket down.
    asio::write(FSocket, asio::buffer(bytes), ec);
    return !ec;
  }

 private:
  tcp::socket& FSocket;
  const std::atomic<bool>& FStopping;
};

bool ReadRequest(tcp::socket& socket, TRawRequest& request) {
  asio::streambuf buffer;
  boost::system::error_code ec;
  asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec) return false;
  // read_until may take in more than the head, so the start of the body can already be in the
  // buffer.
  std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  const auto end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  std::string body = data.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  request.Method = line.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, which gives the 6 characters "/a?b=1".
  request.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // `pos` stands on the line break before the next header. The last header has no break after it,
  // as the head was cut there. If a name comes twice, the later value wins.
  while (pos != std::string::npos) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = h.find(':');
    if (colon != std::string::npos) request.Headers[LowerAscii(h.substr(0, colon))] = Trim(h.substr(colon + 1));
    pos = next;
  }
  // The leading "0" makes a missing header read as 0, where an empty string would make stoul
  // throw. "12" becomes "012", still 12 in base ten.
  const std::size_t length = std::stoul("0" + request.Header("content-length"));
  if (body.size() < length) {
    std::string rest(length - body.size(), '\0');
    // Waits for exactly the missing bytes. If the peer closes earlier, the request is dropped: not
    // logged and not handled.
    asio::read(socket, asio::buffer(rest), ec);
    if (ec) return false;
    body += rest;
  }
  request.Body = body;
  return true;
}

}  // namespace

struct TRawHttpServer::TImpl {
  // Declared first because the acceptor is built from it, and destroyed last because the sockets
  // refer to it.
  asio::io_context Io;
  // Port 0 lets the system pick a free port, which Base() reads back.
  tcp::acceptor Acceptor{Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  THandler Handler;
  std::atomic<bool> StoppingFlag{false};
  // Guards Log, Sockets and Workers.
  mutable std::mutex Lock;
  std::vector<TRawRequest> Log;
  std::vector<std::shared_ptr<tcp::socket>> Sockets;
  std::vector<std::thread> Workers;
  std::thread AcceptThread;

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(Io);
      boost::system::error_code ec;
      Acceptor.accept(*socket, ec);
      // The flag is checked after accept returns, so the connection that wakes the thread for
      // stopping is not served.
      if (ec || StoppingFlag) return;
      std::lock_guard guard(Lock);
      Sockets.push_back(socket);
      Workers.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(tcp::socket& socket) {
    TRawRequest request;
    if (!ReadRequest(socket, request)) return;
    {
      std::lock_guard guard(Lock);
      // Logged before the handler runs, so a client that has its answer finds its request in
      // Requests().
      Log.push_back(request);
    }
    TSocketConnection connection(socket, StoppingFlag);
    Handler(request, connection);
    boost::system::error_code ec;
    // Only shut down, not closed: the peer sees the end, and the object in Sockets stays valid for
    // the destructor.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

TRawHttpServer::TRawHttpServer(THandler handler) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Handler = std::move(handler);
  // Started only after the handler is set, since a request may come at once. The raw pointer holds
  // because the destructor joins this thread before FImpl goes.
  FImpl->AcceptThread = std::thread([impl = FImpl.get()] { impl->AcceptLoop(); });
}

TRawHttpServer::~TRawHttpServer() {
  FImpl->StoppingFlag = true;
  boost::system::error_code ec;
  {
    // a blocked accept does not wake on close; one last connection wakes it
    tcp::socket poke(FImpl->Io);
    poke.connect(FImpl->Acceptor.local_endpoint(), ec);
    FImpl->AcceptThread.join();
  }
  FImpl->Acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(FImpl->Lock);
    // Wakes workers blocked in a read or write. A handler waiting for something else has to watch
    // Stopping(), or the join below does not end.
    for (auto& s : FImpl->Sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // Moved out so that the joins happen without the lock, which a worker may still need to log
    // its request.
    workers.swap(FImpl->Workers);
  }
  for (auto& w : workers) w.join();
}

std::string TRawHttpServer::Base() const {
  return "http://127.0.0.1:" + std::to_string(FImpl->Acceptor.local_endpoint().port());
}

std::vector<TRawRequest> TRawHttpServer::Requests() const {
  std::lock_guard guard(FImpl->Lock);
  return FImpl->Log;
}

bool TRawHttpServer::Stopping() const { return FImpl->StoppingFlag; }

}  // namespace kavro::test
