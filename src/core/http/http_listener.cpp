// The one place that speaks HTTP through Boost.Beast.
#include "http/http_listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/cpu_budget.h"
#include "platform/files.h"

namespace kavro {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using TParser = http::request_parser<http::string_body>;
// A connection's executor: its context's, run by one thread, so its handlers never overlap.
using TExecutor = asio::io_context::executor_type;
// Sockets and streams with the executor's own type: no type-erased executor per operation.
using TSocket = asio::basic_stream_socket<tcp, TExecutor>;
using TStream = beast::basic_stream<tcp, TExecutor>;

constexpr std::size_t kFirstRead = 4096;
// After a refused request: how long the rest of what the client sends is read and dropped,
// so that closing does not reset the connection before the client has read the answer.
constexpr int kLingerReadMs = 2000;
constexpr int kLingerTotalMs = 10000;
constexpr std::size_t kLingerMaxBytes = 4u * 1024 * 1024;

void ApplyLimits(TParser& parser, const THttpLimits& limits) {
  parser.body_limit(limits.MaxBodyBytes);
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
}

// The request as the handler sees it, without its body.
THttpRequest ToHead(const http::request<http::string_body>& req, const std::string& peer) {
  THttpRequest out;
  out.Method = std::string(req.method_string());
  const std::string target(req.target());
  const auto q = target.find('?');
  out.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  out.Path = PercentDecode(target.substr(0, q));
  for (const auto& field : req) out.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.Peer = peer;
  return out;
}

THttpRequest ToRequest(http::request<http::string_body>& req, const std::string& peer) {
  THttpRequest out = ToHead(req, peer);
  out.Body = std::move(req.body());
  return out;
}

THttpReply ErrorReply(int status, const char* error, const char* message) {
  return MakeReply(status, "application/json; charset=utf-8",
                   std::string(R"({"error":")") + error + R"(","message":")" + message + "\"}");
}

THttpReply InternalError() { return ErrorReply(500, "internal", "internal error"); }

// The answer to a request the listener refuses before any handler sees it; status 0 for
// errors that end the connection without one (time-outs, the peer closing or going quiet).
THttpReply FramingReply(const beast::error_code& ec) {
  if (ec == http::error::body_limit || ec == http::error::header_limit)
    return ErrorReply(413, "too_large", "the request is larger than this server accepts");
  if (ec.category() != beast::error_code(http::error::bad_target).category() || ec == http::error::end_of_stream ||
      ec == http::error::partial_message)
    return MakeReply(0, "", "");
  return ErrorReply(400, "bad_request", "the request is not well-formed HTTP/1.1");
}

THttpReply VersionReply() {
  return ErrorReply(505, "version_not_supported", "only HTTP/1.0 and HTTP/1.1 are spoken here");
}

// A request line that ends in a well-formed version of HTTP after 1.x ("HTTP/2.0").
bool NewerVersion(std::string_view line) {
  if (line.size() < 8) return false;
  const std::string_view version = line.substr(line.size() - 8);
  return version.substr(0, 5) == "HTTP/" && version[5] >= '2' && version[5] <= '9' && version[6] == '.' &&
         version[7] >= '0' && version[7] <= '9';
}

// What the header says that the parser lets through but this server does not speak.
THttpReply CheckHeader(const TParser& parser) {
  const auto& req = parser.get();
  const unsigned major = req.version() / 10;
  if (major >= 2) return VersionReply();
  if (major != 1) return ErrorReply(400, "bad_request", "the request is not well-formed HTTP/1.1");
  if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked())
    return ErrorReply(501, "not_implemented", "only the chunked transfer coding is understood");
  return MakeReply(0, "", "");
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

bool CarriesBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and header of an answer, written out here rather than field by field. A
// body of no known length (`bodyBytes` empty) is chunked with its trailer named, or for
// HTTP/1.0 ended by closing the connection.
std::string ResponseHeader(const THttpReply& reply, unsigned version, bool keepAlive,
                           std::optional<std::size_t> bodyBytes) {
  std::string out;
  out.reserve(256 + reply.Headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.Status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.Status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  if (!reply.ContentType.empty()) field("Content-Type", reply.ContentType);
  for (const auto& [name, value] : reply.Headers) field(name, value);
  if (CarriesBody(reply.Status) && bodyBytes) field("Content-Length", std::to_string(*bodyBytes));
  if (CarriesBody(reply.Status) && !bodyBytes && version != 10) {
    field("Transfer-Encoding", "chunked");
    field("Trailer", "X-KAVRO-Error");
  }
  if (!keepAlive && version != 10) field("Connection", "close");
  if (keepAlive && version == 10) field("Connection", "keep-alive");
  out += "\r\n";
  return out;
}

// One piece as it goes on the wire: a chunk, and after the last the end of the body with
// the reason it ended early, if it did.
std::string ChunkBytes(const TPiece& piece, bool chunked) {
  if (!chunked) return piece.Bytes;
  std::string out;
  if (!piece.Bytes.empty()) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.Bytes.size());
    out.append(size).append(piece.Bytes).append("\r\n");
  }
  if (!piece.Last) return out;
  out += "0\r\n";
  if (!piece.Error.empty()) {
    std::string reason = piece.Error;  // a field value holds no line break
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.append("X-KAVRO-Error: ").append(reason).append("\r\n");
  }
  return out + "\r\n";
}

THttpReply SlowBodyReply() {
  return ErrorReply(408, "request_timeout", "the request body arrives too slowly; send it again at a steadier rate");
}

THttpReply BodiesBusyReply() {
  THttpReply reply = ErrorReply(503, "busy", "too many large request bodies at once; try again shortly");
  reply.Headers.emplace_back("Retry-After", "1");
  return reply;
}

std::string BusyReply() {
  const std::string body = R"({"error":"busy","message":"too many open connections; try again shortly"})";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nRetry-After: 1\r\n"
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

class TSession;

struct THttpListener::TState : std::enable_shared_from_this<THttpListener::TState> {
  TState(THandler handler, THttpLimits limits, THeadCheck headCheck);

  THandler Handler;
  THttpLimits Limits;
  THeadCheck HeadCheck;
  // One context per network thread, each run by that thread alone: a connection stays on
  // the context it was accepted to, so its handlers never meet another thread's.
  std::vector<std::unique_ptr<asio::io_context>> Ios;
  std::size_t NextIo = 0;  // on AcceptExecutor only
  TExecutor AcceptExecutor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> KeepRunning;
  std::vector<std::thread> Threads;
  std::unique_ptr<tcp::acceptor> Acceptor;  // used on AcceptExecutor only, once started
  asio::steady_timer AcceptPause{AcceptExecutor};
  int PauseMs = 0;  // on AcceptExecutor only
  std::atomic<bool> Running{false};
  std::atomic<unsigned short> BoundPort{0};
  std::mutex BudgetLock;  // guards BodyBytes, AnonymousBytes and the two client maps
  std::size_t BodyBytes = 0;       // reserved by the bodies in flight
  std::size_t AnonymousBytes = 0;  // the part of it reserved by anonymous clients
  // The same, per client with a body in flight: keyed, and anonymous.
  std::map<std::string, std::size_t> ClientBytes;
  std::map<std::string, std::size_t> AnonymousClientBytes;
  // Bodies refused for lack of room since the last line that said so, and when that was.
  std::atomic<std::int64_t> RoomRefusals{0};
  std::atomic<std::int64_t> RoomLoggedMs{0};
  // A descriptor kept in reserve (on AcceptExecutor only): when the process runs out, it
  // is given up for a moment so that a waiting client can be answered 503 and closed.
  int SpareFd = -1;
  std::int64_t RefusedForDescriptors = 0;  // on AcceptExecutor only

  mutable std::mutex Lock;  // guards Sessions
  std::condition_variable AllClosed;
  std::map<TSession*, std::weak_ptr<TSession>> Sessions;

  mutable std::mutex TlsLock;  // guards Tls
  // Set: connections accepted from now on speak TLS with this certificate.
  std::shared_ptr<asio::ssl::context> Tls;
  std::shared_ptr<asio::ssl::context> CurrentTls() const {
    std::lock_guard lock(TlsLock);
    return Tls;
  }

  void StartThreads();
  void Accept();
  void OnAccept(beast::error_code ec, TSocket socket);
  void RefuseBusy(TSocket socket);
  // Out of descriptors: answers one waiting client 503 through the spare descriptor; false
  // when there was no spare or no client.
  bool RefuseWithSpare();
  void Forget(TSession* session);
  // Counts `more` bytes of a body of `client` against the budget; false when it has no room.
  bool ReserveBody(const std::string& client, bool anonymous, std::size_t more);
  void ReleaseBody(const std::string& client, bool anonymous, std::size_t bytes);
  // A body refused for lack of room: one line a second at most, with how many.
  void NoteNoRoom();
};

// One connection as the listener and the responders see it.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  virtual ~TSession() = default;
  virtual void Start() = 0;
  // From Stop(): an idle connection closes now, a busy one after its answer.
  virtual void CloseWhenIdle() = 0;
  // From any thread, once per request.
  virtual void Answer(THttpReply reply) = 0;
};

// One connection, in plain HTTP or over TLS: reads a request, hands it on, writes the
// answer, and so on while the client keeps the connection alive. Everything runs on the
// thread of the connection's context.
template <bool Tls>
class TConnection final : public TSession {
  using TTransport = std::conditional_t<Tls, beast::ssl_stream<TStream>, TStream>;

 public:
  TConnection(std::shared_ptr<THttpListener::TState> owner, TSocket socket, std::shared_ptr<asio::ssl::context> tls)
      : FOwner(std::move(owner)),
        FTls(std::move(tls)),
        FStream(MakeTransport(std::move(socket), FTls.get())),
        FWriteTimer(FStream.get_executor()) {}
  ~TConnection() override {
    ReleaseBody();
    FOwner->Forget(this);
  }

  void Start() override {
    beast::error_code ec;
    Lowest().socket().set_option(tcp::no_delay(true), ec);
    FPeer = Lowest().socket().remote_endpoint(ec).address().to_string();
    // Never empty: an empty peer means a call from within the process.
    if (ec || FPeer.empty()) FPeer = "unknown";
    if constexpr (Tls) {
      Lowest().expires_after(std::chrono::milliseconds(Limits().HeaderTimeoutMs));
      FStream.async_handshake(asio::ssl::stream_base::server, [self = Self()](beast::error_code handshakeError) {
        if (handshakeError) return self->Close();
        self->WaitForRequest();
      });
    } else {
      Lowest().socket().native_non_blocking(true, ec);  // answers from in-memory files are sent directly
      WaitForRequest();
    }
  }

  void CloseWhenIdle() override {
    asio::dispatch(FStream.get_executor(), [self = Self()] {
      self->FClosing = true;
      if (!self->FBusy) self->Close();
    });
  }

  // At once when called on the connection's own thread (an answer the handler had ready).
  void Answer(THttpReply reply) override {
    asio::dispatch(FStream.get_executor(),
               [self = Self(), reply = std::move(reply)]() mutable { self->Write(std::move(reply), false); });
  }

 private:
  static TTransport MakeTransport(TSocket socket, asio::ssl::context* tls) {
    if constexpr (Tls)
      return TTransport(std::move(socket), *tls);
    else
      return TTransport(std::move(socket));
  }
  TStream& Lowest() { return beast::get_lowest_layer(FStream); }
  std::shared_ptr<TConnection> Self() { return std::static_pointer_cast<TConnection>(shared_from_this()); }
  const THttpLimits& Limits() const { return FOwner->Limits; }

  // Waits for the first byte of the next request under the idle deadline, so that a
  // kept-alive connection may rest longer than a header may take.
  void WaitForRequest() {
    if (FBuffer.size() > 0) return ReadHeader();
    Lowest().expires_after(std::chrono::milliseconds(Limits().IdleTimeoutMs));
    FStream.async_read_some(FBuffer.prepare(kFirstRead),
                            [self = Self()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->FBuffer.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    FParser.emplace();
    ApplyLimits(*FParser, Limits());
    // A header that has arrived whole is parsed without reading, so it needs no deadline.
    if (RequestHead().find("\r\n\r\n") == std::string_view::npos)
      Lowest().expires_after(std::chrono::milliseconds(Limits().HeaderTimeoutMs));
    http::async_read_header(FStream, FBuffer, *FParser, [self = Self()](beast::error_code ec, std::size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::bad_version && NewerVersion(RequestLine())) return Refuse(VersionReply());
    if (ec) return Refuse(FramingReply(ec));
    if (THttpReply refusal = CheckHeader(*FParser); refusal.Status != 0) return Refuse(std::move(refusal));
    const auto& req = FParser->get();
    FBodyLate = false;
    FRequestHead = ToHead(req, FPeer);
    FClient = FPeer;
    FAnonymous = false;
    if (FOwner->HeadCheck) {
      THeadVerdict verdict;
      try {
        verdict = FOwner->HeadCheck(FRequestHead);
      } catch (const std::exception&) {
        verdict.Refusal = InternalError();
      }
      if (verdict.Refusal) return Refuse(std::move(*verdict.Refusal));
      if (!verdict.Client.empty()) FClient = verdict.Client;
      FAnonymous = verdict.Anonymous;
      FRequestHead.HeadChecked = true;
    }
    FBodyStart = std::chrono::steady_clock::now();
    if (!ReserveBody()) return RefuseNoRoom();
    if (!FParser->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(std::chrono::milliseconds(Limits().WriteTimeoutMs));
      return asio::async_write(FStream, asio::buffer(kContinue), [self = Self()](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  // What the client has sent of the next request so far.
  std::string_view RequestHead() const {
    const auto data = FBuffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }
  std::string_view RequestLine() const {
    const std::string_view head = RequestHead();
    return head.substr(0, head.find("\r\n"));
  }

  void ReadBody() {
    if (!ReserveBody()) return RefuseNoRoom();
    if (FParser->is_done()) return Dispatch();
    const auto left = BodyTimeLeft();
    if (left.count() <= 0) return Refuse(SlowBodyReply());
    // Each read has its deadline on the stream (which closes the connection); the body's rate
    // has a timer of its own, which stops the read so that the client can still be told.
    Lowest().expires_after(std::chrono::milliseconds(Limits().BodyReadTimeoutMs));
    FReadingBody = true;
    FWriteTimer.expires_after(left);
    FWriteTimer.async_wait([self = Self()](beast::error_code timerError) {
      if (timerError || !self->FReadingBody) return;
      self->FBodyLate = true;
      beast::error_code ignored;
      self->Lowest().socket().cancel(ignored);
    });
    http::async_read_some(FStream, FBuffer, *FParser, [self = Self()](beast::error_code ec, std::size_t) {
      self->FReadingBody = false;
      self->FWriteTimer.cancel();
      if (self->FBodyLate) return self->Refuse(SlowBodyReply());
      if (ec) return self->Refuse(FramingReply(ec));
      self->ReadBody();
    });
  }

  // How long the next read of the body may wait: each read has its own deadline, and the
  // body as a whole must keep up the minimum rate once its first seconds have passed.
  std::chrono::milliseconds BodyTimeLeft() const {
    using namespace std::chrono;
    const auto received = FParser->get().body().size();
    const auto allowed = milliseconds(Limits().BodyGraceMs) +
                         milliseconds(received * 1000 / std::max<std::size_t>(Limits().MinBodyBytesPerSecond, 1));
    const auto spent = duration_cast<milliseconds>(steady_clock::now() - FBodyStart);
    return std::min(milliseconds(Limits().BodyReadTimeoutMs), allowed - spent);
  }

  void RefuseNoRoom() {
    FOwner->NoteNoRoom();
    Refuse(BodiesBusyReply());
  }

  // Counts this request's body against what all bodies in flight may hold, one step ahead of
  // what has arrived (never past the length it announces); false past it. The reservation
  // grows as the body arrives and lasts until the answer is out.
  bool ReserveBody() {
    const std::size_t received = FParser->get().body().size();
    const std::size_t step = std::max<std::size_t>(Limits().BodyReserveStep, 1);
    std::size_t wanted = received + step;
    if (const auto length = FParser->content_length()) wanted = std::min<std::size_t>(wanted, *length);
    // A request with neither a length nor chunks has no body (a screen's or a stream's GET
    // that stays open holds nothing of the budget).
    else if (!FParser->chunked()) wanted = received;
    if (wanted <= FBodyReserved) return true;
    if (!FOwner->ReserveBody(FClient, FAnonymous, wanted - FBodyReserved)) return false;
    FBodyReserved = wanted;
    return true;
  }

  void ReleaseBody() {
    if (FBodyReserved > 0) FOwner->ReleaseBody(FClient, FAnonymous, FBodyReserved);
    FBodyReserved = 0;
  }

  void Dispatch();

  void Write(THttpReply reply, bool refusal) {
    if (reply.Stream) return WriteStream(std::move(reply));
    // Over TLS the bytes are encrypted here, so they go out from memory.
    if (!Tls && reply.SharedFile && !FHead && CarriesBody(reply.Status)) return WriteFile(std::move(reply));
    if (reply.SharedBody) {
      FSharedBody = std::move(reply.SharedBody);
      FBodyView = {reinterpret_cast<const char*>(FSharedBody->data()), FSharedBody->size()};
    } else {
      FBody = std::move(reply.Body);
      FBodyView = FBody;
    }
    FKeepAlive = FKeepAlive && !refusal && !FClosing && FOwner->Running;
    FHeader = ResponseHeader(reply, FVersion, FKeepAlive, FBodyView.size());
    if (FHead || !CarriesBody(reply.Status)) FBodyView = {};  // HEAD: the length of the answer, without the answer
    Lowest().expires_after(std::chrono::milliseconds(Limits().WriteTimeoutMs));
    if constexpr (Tls) {
      // The TLS stream ends a write of several buffers after the first: one buffer at a time.
      asio::async_write(FStream, asio::buffer(FHeader), [self = Self(), refusal](beast::error_code ec, std::size_t) {
        if (ec || self->FBodyView.empty()) return self->OnWritten(ec, refusal);
        asio::async_write(self->FStream, asio::buffer(self->FBodyView),
                          [self, refusal](beast::error_code bodyError, std::size_t) { self->OnWritten(bodyError, refusal); });
      });
    } else {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(FHeader), asio::buffer(FBodyView)};
      asio::async_write(FStream, parts, [self = Self(), refusal](beast::error_code ec, std::size_t) {
        self->OnWritten(ec, refusal);
      });
    }
  }

  // An answer kept in an in-memory file: the header, then the body straight from the
  // kernel, waiting for room in the socket whenever it is full.
  void WriteFile(THttpReply reply) {
    FFile = std::move(reply.SharedFile);
    FFileOffset = 0;
    FKeepAlive = FKeepAlive && !FClosing && FOwner->Running;
    FHeader = ResponseHeader(reply, FVersion, FKeepAlive, FFile->Size());
    // The header goes out with the first part of the body in one segment when the socket
    // has room (it nearly always has); otherwise the rest of it is written the usual way.
    const ssize_t sent = ::send(Lowest().socket().native_handle(), FHeader.data(), FHeader.size(), MSG_MORE | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(FHeader.size())) return StartFileBody();
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return OnWritten(beast::error_code(errno, boost::system::system_category()), false);
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    Lowest().expires_after(std::chrono::milliseconds(Limits().WriteTimeoutMs));
    asio::async_write(FStream, asio::buffer(FHeader.data() + done, FHeader.size() - done),
                      [self = Self()](beast::error_code ec, std::size_t) {
                        if (ec) return self->OnWritten(ec, false);
                        self->Lowest().expires_never();
                        self->StartFileBody();
                      });
  }

  void StartFileBody() {
    FWriteDeadlineSet = false;
    SendFile();
  }

  void SendFile() {
    auto& socket = Lowest().socket();
    while (FFileOffset < static_cast<off_t>(FFile->Size())) {
      const ssize_t n = ::sendfile(socket.native_handle(), FFile->Fd(), &FFileOffset, FFile->Size() - FFileOffset);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
      return OnWritten(beast::error_code(errno, boost::system::system_category()), false);
    }
    OnWritten({}, false);
  }

  void WaitWritable() {
    if (!FWriteDeadlineSet) {
      // A client that stops reading is closed once the answer's time is up.
      FWriteDeadlineSet = true;
      FWriteTimer.expires_after(std::chrono::milliseconds(Limits().WriteTimeoutMs));
      FWriteTimer.async_wait([self = Self()](beast::error_code timerError) {
        if (!timerError && self->FFile) self->Close();
      });
    }
    Lowest().socket().async_wait(tcp::socket::wait_write, [self = Self()](beast::error_code ec) {
      if (ec) return self->OnWritten(ec, false);
      self->SendFile();
    });
  }

  // An answer made while it is sent: its header, then each piece as it comes. Meanwhile a
  // read waits on the connection, so that a client that leaves stops the work at once.
  void WriteStream(THttpReply reply) {
    FSource = std::move(reply.Stream);
    FPieceSent = false;
    FChunked = FVersion != 10;
    FKeepAlive = FKeepAlive && FChunked && !FClosing && FOwner->Running;
    FBody = ResponseHeader(reply, FVersion, FKeepAlive, std::nullopt);
    if (FHead || !CarriesBody(reply.Status)) {
      FSource->Cancel();
      FSource.reset();
      return SendStreamBytes(true);
    }
    // A client that has sent its next request already is still there; a write failing tells when it leaves.
    if (!FWatching && FBuffer.size() == 0) WatchPeer();
    SendStreamBytes(false);
  }

  void SendStreamBytes(bool last) {
    Lowest().expires_after(std::chrono::milliseconds(Limits().WriteTimeoutMs));
    asio::async_write(FStream, asio::buffer(FBody), [self = Self(), last](beast::error_code ec, std::size_t) {
      self->Lowest().expires_never();
      if (ec || last) return self->EndStream(ec);
      self->AskPiece();
    });
  }

  void AskPiece() {
    if (!FSource) return EndStream(asio::error::operation_aborted);
    // Posted, never run inside Next: the piece may come at once, and the source may then be let go.
    FSource->Next([self = Self()](TPiece piece) {
      asio::post(self->FStream.get_executor(), [self, piece = std::move(piece)] { self->OnPiece(piece); });
    });
  }

  void OnPiece(const TPiece& piece) {
    if (!FSource) return;  // the client left meanwhile
    if (piece.Last) FSource.reset();
    FPieceSent = true;
    FBody = ChunkBytes(piece, FChunked);
    SendStreamBytes(piece.Last);
  }

  void EndStream(beast::error_code ec) {
    if (FSource) {
      FSource->Cancel();
      FSource.reset();
    }
    if (!FChunked && !ec) ec = asio::error::eof;  // HTTP/1.0: the end of the connection ends the answer
    if (ec || !FWatching) return OnWritten(ec, false);
    // The read that watched the client now waits for its next request, for as long as an
    // idle connection may.
    ReleaseBody();
    FBody = {};
    FBusy = false;
    if (!FKeepAlive || FClosing) return Close();
    FWriteTimer.expires_after(std::chrono::milliseconds(Limits().IdleTimeoutMs));
    FWriteTimer.async_wait([self = Self()](beast::error_code timerError) {
      if (!timerError && self->FWatching && !self->FBusy) self->Close();
    });
  }

  void WatchPeer() {
    FWatching = true;
    Lowest().expires_never();
    FStream.async_read_some(FBuffer.prepare(kFirstRead), [self = Self()](beast::error_code ec, std::size_t n) {
      self->FWatching = false;
      // The end of what it sends, before any of the answer went out: a client that half-closed
      // after its request, still reading. It gets the stream, and the connection closes after;
      // a write failing tells if it is gone after all.
      if (ec == asio::error::eof && self->FSource && !self->FPieceSent) {
        self->FKeepAlive = false;
        return;
      }
      if (ec) {
        // Gone: no further piece is made for it.
        if (self->FSource) {
          self->FSource->Cancel();
          self->FSource.reset();
        }
        return self->Close();
      }
      self->FBuffer.commit(n);  // the start of its next request, read once the answer is out
      if (self->FBusy) return;
      self->FWriteTimer.cancel();
      if (self->FClosing) return self->Close();
      self->ReadHeader();
    });
  }

  void OnWritten(beast::error_code ec, bool refusal) {
    ReleaseBody();
    if (FFile && FWriteDeadlineSet) FWriteTimer.cancel();
    FFile.reset();
    const bool keepAlive = FKeepAlive;
    FSharedBody.reset();
    FBody = {};
    FBodyView = {};
    FBusy = false;
    if (ec) return Close();
    if (refusal) return Linger();
    if (!keepAlive) return Close();
    WaitForRequest();
  }

  // A request the listener itself refuses: its answer, then the connection closes.
  void Refuse(THttpReply reply) {
    if (reply.Status == 0) return Close();
    FBusy = true;
    FKeepAlive = false;
    FHead = false;
    Write(std::move(reply), true);
  }

  // Reads and drops what the client still sends after a refusal, for a bounded time.
  void Linger() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    FLingerUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerTotalMs);
    FScratch = std::make_unique<std::array<char, 16384>>();
    FLingerBytes = 0;
    Drain();
  }

  void Drain() {
    if (std::chrono::steady_clock::now() >= FLingerUntil || FLingerBytes >= kLingerMaxBytes) return Close();
    Lowest().expires_after(std::chrono::milliseconds(kLingerReadMs));
    FStream.async_read_some(asio::buffer(*FScratch), [self = Self()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->FLingerBytes += n;
      self->Drain();
    });
  }

  void Close() {
    FWriteTimer.cancel();  // its handler holds the connection
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  std::shared_ptr<THttpListener::TState> FOwner;
  std::shared_ptr<asio::ssl::context> FTls;  // the certificate this connection was accepted with
  TTransport FStream;
  beast::flat_buffer FBuffer;
  std::optional<TParser> FParser;
  std::string FHeader;                        // the answer being written: its header,
  std::string_view FBodyView;                 // its body, which lives in one of
  std::shared_ptr<const TBytes> FSharedBody;  // these two
  std::string FBody;
  std::shared_ptr<const TMemFile> FFile;  // or, instead of a body in memory, this file
  std::shared_ptr<TPieceSource> FSource;  // or a body made while it is sent
  bool FChunked = false;                  // FSource's pieces go out as chunks
  bool FWatching = false;                 // a read waits on the client while FSource is sent
  bool FPieceSent = false;                // a piece of FSource has gone out after the header
  off_t FFileOffset = 0;
  bool FWriteDeadlineSet = false;  // the write timer runs for the answer being sent
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, TExecutor> FWriteTimer;
  std::string FPeer;
  std::size_t FBodyReserved = 0;  // of the owner's BodyBytes, for the request being read or answered
  std::string FClient;            // whose share FBodyReserved counts against
  bool FAnonymous = false;        // and whether FClient gave no key while keys are in use
  THttpRequest FRequestHead;      // the request being read, as the head check left it
  std::chrono::steady_clock::time_point FBodyStart;
  std::size_t FLingerBytes = 0;
  bool FReadingBody = false;  // a read of the body waits; the write timer is its rate deadline
  bool FBodyLate = false;     // the body fell behind its rate and its read was stopped
  unsigned FVersion = 11;
  bool FKeepAlive = false;
  bool FHead = false;
  bool FBusy = false;     // a handler has the request and no answer has been written yet
  bool FClosing = false;  // the listener stops: close once the answer is out
  std::chrono::steady_clock::time_point FLingerUntil;
  std::unique_ptr<std::array<char, 16384>> FScratch;  // only while lingering
};

// Answers its request once: with what the handler gives, or with a 500 when the handler
// dropped it without answering.
class TResponder {
 public:
  explicit TResponder(std::shared_ptr<TSession> session) : FSession(std::move(session)) {}
  ~TResponder() {
    if (!FDone.exchange(true)) FSession->Answer(InternalError());
  }
  void Send(THttpReply reply) {
    if (!FDone.exchange(true)) FSession->Answer(std::move(reply));
  }

 private:
  std::shared_ptr<TSession> FSession;
  std::atomic<bool> FDone{false};
};

template <bool Tls>
void TConnection<Tls>::Dispatch() {
  FBusy = true;
  Lowest().expires_never();
  auto& req = FParser->get();
  FVersion = req.version();
  FKeepAlive = req.keep_alive();
  FHead = req.method() == http::verb::head;
  THttpRequest request = std::move(FRequestHead);
  request.Body = std::move(req.body());
  FRequestHead = {};
  FParser.reset();
  auto responder = std::make_shared<TResponder>(shared_from_this());
  try {
    FOwner->Handler(std::move(request), [responder](THttpReply reply) { responder->Send(std::move(reply)); });
  } catch (const std::exception&) {
    responder->Send(InternalError());
  }
}

namespace {

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(const THttpLimits& limits) {
  const int count =
      limits.Threads > 0 ? limits.Threads : std::max(2, UsableCores());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // A context makes its reactor (three descriptors) when it first meets a socket or a
    // timer; made now, a client accepted while the process is out of descriptors cannot make
    // it throw on an I/O thread.
    asio::steady_timer made(*contexts.back());
  }
  return contexts;
}

}  // namespace

THttpListener::TState::TState(THandler handler, THttpLimits limits, THeadCheck headCheck)
    : Handler(std::move(handler)),
      Limits(limits),
      HeadCheck(std::move(headCheck)),
      Ios(MakeContexts(limits)),
      AcceptExecutor(Ios.front()->get_executor()) {}

void THttpListener::TState::StartThreads() {
  if (!Threads.empty()) return;
  for (auto& io : Ios) {
    KeepRunning.emplace_back(io->get_executor());
    Threads.emplace_back([context = io.get()] {
      pthread_setname_np(pthread_self(), "KAVRO http");
      context->run();
    });
  }
}

void THttpListener::TState::Accept() {
  asio::io_context& io = *Ios[NextIo++ % Ios.size()];
  Acceptor->async_accept(TExecutor(io.get_executor()), [self = shared_from_this()](beast::error_code ec, TSocket socket) {
    self->OnAccept(ec, std::move(socket));
  });
}

void THttpListener::TState::OnAccept(beast::error_code ec, TSocket socket) {
  if (!Running || !Acceptor->is_open()) return;
  if (ec) {
    if (OutOfDescriptors(ec) && RefuseWithSpare()) return Accept();
    // Out of descriptors or memory: wait a little instead of spinning on the same error.
    PauseMs = OutOfDescriptors(ec) ? std::clamp(PauseMs * 2, 50, 1000) : 0;
    if (PauseMs == 0) return Accept();
    AcceptPause.expires_after(std::chrono::milliseconds(PauseMs));
    AcceptPause.async_wait([self = shared_from_this()](beast::error_code waitError) {
      if (!waitError && self->Running) self->Accept();
    });
    return;
  }
  PauseMs = 0;
  std::shared_ptr<TSession> session;
  {
    std::lock_guard lock(Lock);
    if (static_cast<int>(Sessions.size()) < Limits.MaxConnections) {
      if (auto tls = CurrentTls())
        session = std::make_shared<TConnection<true>>(shared_from_this(), std::move(socket), std::move(tls));
      else
        session = std::make_shared<TConnection<false>>(shared_from_this(), std::move(socket), nullptr);
      Sessions[session.get()] = session;
    }
  }
  if (session)
    session->Start();
  else
    RefuseBusy(std::move(socket));
  Accept();
}

void THttpListener::TState::RefuseBusy(TSocket socket) {
  auto held = std::make_shared<TSocket>(std::move(socket));
  if (CurrentTls()) {
    // A TLS client cannot read a plain answer: it is closed.
    beast::error_code ec;
    held->close(ec);
    return;
  }
  static const std::string kBusy = BusyReply();
  asio::async_write(*held, asio::buffer(kBusy), [held](beast::error_code, std::size_t) {
    beast::error_code ec;
    held->shutdown(tcp::socket::shutdown_both, ec);
    held->close(ec);
  });
}

bool THttpListener::TState::RefuseWithSpare() {
  if (SpareFd < 0) return false;
  ::close(SpareFd);
  const int client = ::accept4(Acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client >= 0) {
    // Once, then every 1,000th: a flood must not fill the log. Logged before the answer goes
    // out, so that whoever reads the answer finds the line.
    if (RefusedForDescriptors++ % 1000 == 0)
      TAppLog::ErrorFmt("http", "out of file descriptors: a new connection was answered 503 (%lld so far)",
                        static_cast<long long>(RefusedForDescriptors));
    static const std::string kBusy = BusyReply();
    // A fresh socket has room for this small answer; a client that is gone is no matter.
    [[maybe_unused]] const ssize_t sent = ::send(client, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }
  SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return client >= 0;
}

bool THttpListener::TState::ReserveBody(const std::string& client, bool anonymous, std::size_t more) {
  std::lock_guard lock(BudgetLock);
  auto& clients = anonymous ? AnonymousClientBytes : ClientBytes;
  const auto mine = clients.find(client);
  const std::size_t held = mine == clients.end() ? 0 : mine->second;
  // What this class of client may hold in all, and this client's equal part of it among the
  // clients of its class holding some (itself counted).
  const std::size_t budget = Limits.MaxBodyBytesInFlight;
  const std::size_t pool = anonymous ? budget - std::min(budget, Limits.KeptForKeyedBytes) : budget;
  const std::size_t used = anonymous ? AnonymousBytes : BodyBytes;
  const std::size_t competing = clients.size() + (held == 0 ? 1 : 0);
  const std::size_t share =
      std::max(std::min(Limits.MaxBodyBytesPerClient, pool / competing), std::max<std::size_t>(Limits.BodyReserveStep, 1));
  // A client with nothing in flight may always start one body while the budget has room.
  const bool fitsAll = BodyBytes + more <= budget || BodyBytes == 0;
  const bool fitsPool = used + more <= pool || used == 0;
  const bool fitsMine = held + more <= share;
  if (!fitsAll || !fitsPool || !fitsMine) return false;
  BodyBytes += more;
  if (anonymous) AnonymousBytes += more;
  clients[client] = held + more;
  return true;
}

void THttpListener::TState::ReleaseBody(const std::string& client, bool anonymous, std::size_t bytes) {
  std::lock_guard lock(BudgetLock);
  BodyBytes -= std::min(BodyBytes, bytes);
  if (anonymous) AnonymousBytes -= std::min(AnonymousBytes, bytes);
  auto& clients = anonymous ? AnonymousClientBytes : ClientBytes;
  const auto mine = clients.find(client);
  if (mine == clients.end()) return;
  mine->second -= std::min(mine->second, bytes);
  if (mine->second == 0) clients.erase(mine);
}

void THttpListener::TState::NoteNoRoom() {
  ++RoomRefusals;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = RoomLoggedMs;
  if (now - last < 1000 || !RoomLoggedMs.compare_exchange_strong(last, now)) return;
  TAppLog::WarnFmt("http", "%lld request bodies refused with 503: no room left for them (all clients, or that client's share)",
                   static_cast<long long>(RoomRefusals.exchange(0)));
}

void THttpListener::TState::Forget(TSession* session) {
  std::lock_guard lock(Lock);
  Sessions.erase(session);
  if (Sessions.empty()) AllClosed.notify_all();
}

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
  if (const THttpReply refusal = CheckHeader(parser); refusal.Status != 0) {
    error = refusal.Body;
    return false;
  }
  request = ToRequest(parser.get(), "127.0.0.1");
  return true;
}

THttpListener::THttpListener(THandler handler, THttpLimits limits, THeadCheck headCheck)
    : FState(std::make_shared<TState>(std::move(handler), limits, std::move(headCheck))) {}

THttpListener::~THttpListener() {
  Stop();
  WaitForConnections();
  auto& s = *FState;
  // The threads run out of work once the last handlers (the aborted accept among them)
  // have run and dropped what they hold of the state.
  s.KeepRunning.clear();
  for (auto& t : s.Threads) t.join();
  s.Threads.clear();
  if (s.SpareFd >= 0) ::close(s.SpareFd);
}

void THttpListener::Start(const std::string& address, unsigned short port) {
  auto& s = *FState;
  if (s.Running) return;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::system_error(ec, "bad bind address " + address);
  auto acceptor = std::make_unique<tcp::acceptor>(s.AcceptExecutor);
  const tcp::endpoint endpoint(ip, port);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) throw std::system_error(ec, "open");
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) throw std::system_error(ec, "bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, "listen");
  acceptor->native_non_blocking(true, ec);  // the spare descriptor's accept never waits
  if (s.SpareFd < 0) s.SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  s.BoundPort = acceptor->local_endpoint().port();
  s.Acceptor = std::move(acceptor);
  s.Running = true;
  s.StartThreads();
  asio::post(s.AcceptExecutor, [state = FState] { state->Accept(); });
}

void THttpListener::StopAccepting() {
  auto& s = *FState;
  if (!s.Running.exchange(false)) return;
  // The acceptor belongs to the first context's thread; once this returns the port is free again.
  std::promise<void> closed;
  asio::post(s.AcceptExecutor, [&] {
    beast::error_code ec;
    s.AcceptPause.cancel();
    s.Acceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

void THttpListener::Stop() {
  StopAccepting();
  std::vector<std::shared_ptr<TSession>> open;
  {
    std::lock_guard lock(FState->Lock);
    for (const auto& [key, weak] : FState->Sessions)
      if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  for (const auto& session : open) session->CloseWhenIdle();
}

void THttpListener::WaitForConnections() {
  auto& s = *FState;
  std::unique_lock lock(s.Lock);
  s.AllClosed.wait(lock, [&] { return s.Sessions.empty(); });
}

namespace {

// The reason OpenSSL gives for the last failure, or the system's.
std::string SslReason(const boost::system::system_error& e) {
  const std::string reason = e.code().message();
  return reason.empty() ? e.what() : reason;
}

}  // namespace

void THttpListener::UseTls(const std::string& certFile, const std::string& keyFile) {
  for (const std::string& file : {certFile, keyFile})
    if (!FileExists(file) || ::access(file.c_str(), R_OK) != 0)
      throw std::runtime_error(TrFormat("无法读取 TLS 文件 %s:%s", file, std::strerror(FileExists(file) ? EACCES : ENOENT)));
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                       asio::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // TLS 1.2 offers only forward-secret AEAD suites; TLS 1.3's own suites are all of that kind.
  SSL_CTX_set_cipher_list(context->native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20");
  try {
    context->use_certificate_chain_file(certFile);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(TrFormat("TLS 证书 %s 用不了:%s", certFile, SslReason(e)));
  }
  try {
    context->use_private_key_file(keyFile, asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(TrFormat("TLS 私钥 %s 用不了:%s", keyFile, SslReason(e)));
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    throw std::runtime_error(TrFormat("TLS 私钥 %s 和证书 %s 不配对", keyFile, certFile));
  std::lock_guard lock(FState->TlsLock);
  FState->Tls = std::move(context);
}

bool THttpListener::Tls() const { return FState->CurrentTls() != nullptr; }

bool THttpListener::Active() const { return FState->Running; }
unsigned short THttpListener::Port() const { return FState->BoundPort; }

int THttpListener::OpenConnections() const {
  std::lock_guard lock(FState->Lock);
  return static_cast<int>(FState->Sessions.size());
}

}  // namespace kavro
