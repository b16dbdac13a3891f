// The listener over real sockets: framing errors, body limits, idle and slow clients, the
// connection limit.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/http_listener.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "support/raw_client.h"

namespace kavro {
namespace {

using test::StatusOf;
using test::TRawClient;

class HttpListenerTest : public ::testing::Test {
 protected:
  void Start(THttpLimits limits = {}) {
    listener = std::make_unique<THttpListener>(
        [](THttpRequest request, TRespond respond) {
          respond(MakeReply(200, "text/plain", "seen " + request.Method + " " + request.Path + " " + request.Body));
        },
        limits);
    listener->Start("127.0.0.1", 0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(listener->Port()) + path; }
  // The header of a POST of `bytes` from `client` (the head checks below take X-Client as who sent it).
  static std::string PostHead(const std::string& client, int bytes) {
    return "POST /p HTTP/1.1\r\nHost: a\r\nX-Client: " + client + "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
  }

  std::unique_ptr<THttpListener> listener;
};

TEST_F(HttpListenerTest, FramingErrorsAreAnsweredThenClosed) {
  THttpLimits limits;
  limits.MaxBodyBytes = 1024;
  Start(limits);
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"unknown HTTP version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"header without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"length beyond any number", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length together with chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"length over the limit, body never sent", "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", 413},
      {"chunked body over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
                                          "\r\n800\r\n" + std::string(2048, 'x') + "\r\n0\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRawClient client(listener->Port());
    ASSERT_TRUE(client.Connected);
    client.Send(c.raw);
    const std::string answer = client.ReadUntilClosed();
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.ClosedByServer);
  }
  // The listener goes on serving.
  EXPECT_EQ(HttpRequest("GET", Url("/after"), "", {}, {2000, 10000}).Status, 200);
}

TEST_F(HttpListenerTest, KeepAliveHeadAndContinue) {
  Start();
  TRawClient client(listener->Port());
  ASSERT_TRUE(client.Connected);
  // Two requests on one connection, the second a HEAD: the length is told, no body follows.
  client.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nHEAD /two HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const std::string both = client.ReadUntilClosed();
  EXPECT_NE(both.find("seen GET /one"), std::string::npos) << both;
  EXPECT_NE(both.find("Content-Length: 14\r\n"), std::string::npos) << both;  // "seen HEAD /two "
  EXPECT_EQ(both.find("seen HEAD"), std::string::npos) << both;

  // A client that waits for "100 Continue" before its body gets it.
  TRawClient waiting(listener->Port());
  waiting.Send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(StatusOf(waiting.ReadUntilClosed(500)), 100);
  waiting.Send("abc");
  EXPECT_NE(waiting.ReadUntilClosed(500).find("seen POST /body abc"), std::string::npos);
}

// Hundreds of clients that connect and say nothing, or send a header a byte at a time,
// leave the service answering everyone else.
TEST_F(HttpListenerTest, IdleAndSlowClientsLockNobodyOut) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  const int idle = files.rlim_cur >= 4096 ? 1000 : 300;
  Start();
  std::vector<std::unique_ptr<TRawClient>> held;
  for (int i = 0; i < idle; ++i) held.push_back(std::make_unique<TRawClient>(listener->Port()));
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<TRawClient>(listener->Port()));
    held.back()->Send("GET /slow HT");
  }
  for (int round = 0; round < 5; ++round) {
    const auto answer = HttpRequest("GET", Url("/v1/health"), "", {}, {2000, 5000});
    EXPECT_EQ(answer.Status, 200);
  }
  EXPECT_GE(listener->OpenConnections(), idle + 100);
}

TEST_F(HttpListenerTest, ConnectionsOverTheLimitAreToldToComeBack) {
  THttpLimits limits;
  limits.MaxConnections = 2;
  Start(limits);
  TRawClient first(listener->Port()), second(listener->Port());
  for (int i = 0; i < 200 && listener->OpenConnections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  TRawClient third(listener->Port());
  const std::string answer = third.ReadUntilClosed();
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos);
  EXPECT_TRUE(third.ClosedByServer);
  // Once one leaves, a new client is served again.
  first.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(first.ReadUntilClosed()), 200);
  for (int i = 0; i < 200 && listener->OpenConnections() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(HttpRequest("GET", Url("/again"), "", {}, {2000, 5000}).Status, 200);
}

// Bodies in flight share one budget: past it a request is told to come back, and the room
// is there again once an answer is out.
TEST_F(HttpListenerTest, BodiesInFlightShareOneBudget) {
  THttpLimits limits;
  limits.MaxBodyBytesInFlight = 1000000;
  Start(limits);
  const std::string header = "Host: a\r\nContent-Length: 700000\r\nExpect: 100-continue\r\n\r\n";
  TRawClient first(listener->Port());
  first.Send("POST /first HTTP/1.1\r\n" + header);
  EXPECT_EQ(first.ReadSome().rfind("HTTP/1.1 100 Continue", 0), 0u);  // its body is counted from here
  TRawClient second(listener->Port());
  second.Send("POST /second HTTP/1.1\r\n" + header);
  const std::string refused = second.ReadUntilClosed();
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
  first.Send(std::string(700000, 'x'));
  const std::string answered = first.ReadUntilClosed(2000);
  EXPECT_EQ(StatusOf(answered), 200);
  EXPECT_NE(answered.find("seen POST /first xxx"), std::string::npos);
  EXPECT_EQ(HttpRequest("POST", Url("/third"), std::string(700000, 'y'), {}, {2000, 10000}).Status, 200);
}

// The head check sees the header before anything of the body: a refused request gets its
// answer without "100 Continue", without its body being read, and reserves nothing.
TEST_F(HttpListenerTest, RefusedHeadersReserveAndReadNothing) {
  THttpLimits limits;
  limits.MaxBodyBytesInFlight = 1000000;
  std::atomic<int> handled{0};
  listener = std::make_unique<THttpListener>(
      [&](THttpRequest request, TRespond respond) {
        ++handled;
        respond(MakeReply(200, "text/plain", "seen " + request.Path + " from " + request.Peer + " " +
                                                 std::to_string(request.Body.size())));
      },
      limits,
      [](THttpRequest& head) {
        THeadVerdict verdict;
        if (head.Header("Authorization").empty()) verdict.Refusal = MakeReply(401, "text/plain", "who are you");
        head.Peer = "client-" + head.Peer;  // what the check decides reaches the handler
        return verdict;
      });
  listener->Start("127.0.0.1", 0);
  std::vector<std::unique_ptr<TRawClient>> refused;
  for (int i = 0; i < 5; ++i) {
    refused.push_back(std::make_unique<TRawClient>(listener->Port()));
    refused.back()->Send("POST /operator HTTP/1.1\r\nHost: a\r\nContent-Length: 900000\r\nExpect: 100-continue\r\n\r\n" +
                         std::string(1000, 'x'));
    const std::string answer = refused.back()->ReadSome();
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
  // The refused ones still trickle their bodies; a permitted body of most of the budget fits.
  for (auto& client : refused) client->Send(std::string(1000, 'x'));
  const auto served = HttpRequest("POST", Url("/speak"), std::string(900000, 'y'), {"Authorization: Bearer k"}, {2000, 10000});
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.Body, "seen /speak from client-127.0.0.1 900000");
  EXPECT_EQ(handled, 1);
}

// One client cannot take the whole budget, and a body that stops arriving is ended with 408.
TEST_F(HttpListenerTest, EachClientHasAShareAndSlowBodiesEnd) {
  TAppLog::Clear();
  THttpLimits limits;
  limits.MaxBodyBytesInFlight = 1000000;
  limits.MaxBodyBytesPerClient = 400000;
  limits.BodyReserveStep = 50000;
  limits.BodyGraceMs = 300;
  limits.MinBodyBytesPerSecond = 1000;
  listener = std::make_unique<THttpListener>(
      [](THttpRequest request, TRespond respond) { respond(MakeReply(200, "text/plain", "seen " + request.Path)); },
      limits,
      [](THttpRequest& head) { return THeadVerdict{std::nullopt, head.Header("X-Client")}; });
  listener->Start("127.0.0.1", 0);
  // Most of a's share has arrived (and is counted up to the length it announced).
  TRawClient large(listener->Port());
  large.Send(PostHead("a", 360000) + std::string(340000, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TRawClient again(listener->Port());
  again.Send(PostHead("a", 300000));
  const std::string over = again.ReadUntilClosed(3000);
  EXPECT_EQ(StatusOf(over), 503) << over;
  // Another client still has room.
  EXPECT_EQ(HttpRequest("POST", Url("/b"), std::string(300000, 'b'), {"X-Client: b"}, {2000, 10000}).Status, 200);
  TRawClient slow(listener->Port());
  slow.Send(PostHead("c", 300000) + "x");  // a byte, then nothing
  const auto started = std::chrono::steady_clock::now();
  const std::string ended = slow.ReadUntilClosed(5000);
  EXPECT_EQ(StatusOf(ended), 408) << ended;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  large.Send(std::string(20000, 'x'));
  EXPECT_EQ(StatusOf(large.ReadUntilClosed(3000)), 200);
  // Its share is free again.
  EXPECT_EQ(HttpRequest("POST", Url("/a"), std::string(300000, 'a'), {"X-Client: a"}, {2000, 10000}).Status, 200);
  int lines = 0;
  for (const TLogEntry& e : TAppLog::Snapshot())
    if (e.Text.find("request bodies refused with 503") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
}

// Bodies are counted as they arrive, not by the length they announce: slow uploads from
// several addresses hold little. Clients without a key share what is not kept for keyed
// ones, in equal parts among those sending.
TEST_F(HttpListenerTest, SlowUploadsFromManyAddressesHoldNobodyOff) {
  THttpLimits limits;
  limits.MaxBodyBytesInFlight = 1000000;
  limits.MaxBodyBytesPerClient = 1000000;
  limits.KeptForKeyedBytes = 250000;
  limits.BodyReserveStep = 50000;
  listener = std::make_unique<THttpListener>(
      [](THttpRequest request, TRespond respond) { respond(MakeReply(200, "text/plain", "seen " + request.Path)); },
      limits, [](THttpRequest& head) {
        THeadVerdict verdict;
        verdict.Client = head.Header("X-Client");
        verdict.Anonymous = head.Header("Authorization").empty();
        return verdict;
      });
  listener->Start("127.0.0.1", 0);
  std::vector<std::unique_ptr<TRawClient>> trickling;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    trickling.push_back(std::make_unique<TRawClient>(listener->Port()));
    trickling.back()->Send(PostHead(address, 900000) + std::string(1000, 't'));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto keyed = [&](const std::string& client, int bytes) {
    return HttpRequest("POST", Url("/tts"), std::string(bytes, 'k'), {"X-Client: " + client, "Authorization: Bearer k"},
                       {2000, 10000}).Status;
  };
  EXPECT_EQ(keyed("key one", 500000), 200);
  // A fifth address gets an equal part of what anonymous clients may hold, not the rest of it.
  TRawClient fifth(listener->Port());
  fifth.Send(PostHead("10.0.0.5", 400000) + std::string(400000, 'f'));
  const std::string refused = fifth.ReadUntilClosed(3000);
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_EQ(HttpRequest("POST", Url("/p"), std::string(100000, 's'), {"X-Client: 10.0.0.6"}, {2000, 10000}).Status, 200);
  // What is kept for keyed clients stays theirs.
  EXPECT_EQ(keyed("key two", 700000), 200);
}

// Pieces handed out one by one from threads of their own, `gapMs` apart; the last carries `error`.
class TTestSource final : public TPieceSource, public std::enable_shared_from_this<TTestSource> {
 public:
  TTestSource(std::vector<std::string> pieces, std::string error, int gapMs)
      : FPieces(std::move(pieces)), FError(std::move(error)), FGapMs(gapMs) {}
  void Next(std::function<void(TPiece)> give) override {
    const std::size_t index = Asked++;
    std::thread([self = shared_from_this(), give = std::move(give), index] {
      std::this_thread::sleep_for(std::chrono::milliseconds(self->FGapMs));
      TPiece piece;
      piece.Bytes = self->FPieces[index];
      piece.Last = index + 1 == self->FPieces.size();
      if (piece.Last) piece.Error = self->FError;
      give(std::move(piece));
    }).detach();
  }
  void Cancel() override { Cancelled = true; }

  std::atomic<std::size_t> Asked{0};
  std::atomic<bool> Cancelled{false};

 private:
  std::vector<std::string> FPieces;
  std::string FError;
  int FGapMs;
};

class HttpStreamTest : public HttpListenerTest {
 protected:
  // "/stream" answers with `source`'s pieces; every other path with its name.
  void StartStreaming(std::shared_ptr<TTestSource> with) {
    source = std::move(with);
    listener = std::make_unique<THttpListener>([this](THttpRequest request, TRespond respond) {
      if (request.Path != "/stream") return respond(MakeReply(200, "text/plain", "plain " + request.Path));
      THttpReply reply = MakeReply(200, "audio/wav", "");
      reply.Stream = source;
      respond(std::move(reply));
    });
    listener->Start("127.0.0.1", 0);
  }

  std::shared_ptr<TTestSource> source;
};

TEST_F(HttpStreamTest, PiecesGoOutAsChunksAndTheConnectionGoesOn) {
  StartStreaming(std::make_shared<TTestSource>(std::vector<std::string>{"RIFF", "one", "", "three"}, "", 20));
  const auto whole = HttpRequest("GET", Url("/stream"), "", {}, {2000, 10000});
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, "RIFFonethree");
  EXPECT_EQ(whole.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(whole.Header("Content-Length"), "");
  EXPECT_FALSE(source->Cancelled);

  // On one kept-alive connection: the stream, then a request sent after it, then two sent
  // together (the second waits in the buffer while the first streams).
  source = std::make_shared<TTestSource>(std::vector<std::string>{"ab", "cd"}, "", 20);
  TRawClient client(listener->Port());
  client.Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got;
  for (int i = 0; i < 50 && got.find("0\r\n\r\n") == std::string::npos; ++i) got += client.ReadSome(200);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\nTrailer: X-KAVRO-Error\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"), std::string::npos) << got;
  source = std::make_shared<TTestSource>(std::vector<std::string>{"ef"}, "", 20);
  client.Send("GET /after HTTP/1.1\r\nHost: a\r\n\r\nGET /stream HTTP/1.1\r\nHost: a\r\n\r\n"
              "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const std::string rest = client.ReadUntilClosed();
  const auto after = rest.find("plain /after"), streamed = rest.find("2\r\nef\r\n0\r\n\r\n"), last = rest.find("plain /last");
  EXPECT_TRUE(after != std::string::npos && streamed != std::string::npos && last != std::string::npos) << rest;
  EXPECT_LT(after, streamed);
  EXPECT_LT(streamed, last);
  EXPECT_TRUE(client.ClosedByServer);
}

// An answer that fails after its first byte ends with the reason in its trailer; HTTP/1.0
// gets the bytes as they are, ended by the end of the connection; HEAD gets the header only.
TEST_F(HttpStreamTest, ErrorsVersionsAndHead) {
  StartStreaming(std::make_shared<TTestSource>(std::vector<std::string>{"ab", ""}, "engine_failed: the engine\r\nstopped", 10));
  {
    TRawClient client(listener->Port());
    client.Send("GET /stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string got = client.ReadUntilClosed();
    EXPECT_EQ(StatusOf(got), 200);
    EXPECT_TRUE(got.ends_with("2\r\nab\r\n0\r\nX-KAVRO-Error: engine_failed: the engine  stopped\r\n\r\n")) << got;
  }
  {
    source = std::make_shared<TTestSource>(std::vector<std::string>{"ab", "cd"}, "", 10);
    TRawClient client(listener->Port());
    client.Send("GET /stream HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
    const std::string got = client.ReadUntilClosed();
    EXPECT_TRUE(got.ends_with("\r\n\r\nabcd")) << got;
    EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
    EXPECT_TRUE(client.ClosedByServer);
  }
  {
    source = std::make_shared<TTestSource>(std::vector<std::string>{"ab", "cd"}, "", 10);
    TRawClient client(listener->Port());
    client.Send("HEAD /stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string got = client.ReadUntilClosed();
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    EXPECT_TRUE(source->Cancelled);
    EXPECT_EQ(source->Asked, 0u);
  }
}

// A client that leaves mid-stream is noticed while the next piece is still being made: the
// source is cancelled and asked for nothing more.
TEST_F(HttpStreamTest, AClientThatLeavesCancelsTheSource) {
  StartStreaming(std::make_shared<TTestSource>(std::vector<std::string>(6, "piece"), "", 800));
  {
    TRawClient client(listener->Port());
    client.Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got;
    for (int i = 0; i < 50 && got.find("piece") == std::string::npos; ++i) got += client.ReadSome(100);
    ASSERT_NE(got.find("piece"), std::string::npos) << got;
  }
  for (int i = 0; i < 300 && !source->Cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // time for a late request of a third piece
  EXPECT_TRUE(source->Cancelled);
  EXPECT_EQ(source->Asked, 2u);  // the first piece, and the one being made when the client left
  EXPECT_EQ(HttpRequest("GET", Url("/other"), "", {}, {2000, 5000}).Status, 200);
}

// Out of descriptors, a new client is answered 503 through the one kept in reserve, and the
// log says so, instead of waiting unanswered. Run by the test below in a child process.
TEST_F(HttpListenerTest, OutOfDescriptorsHelper) {
  if (!std::getenv("KAVRO_OUT_OF_DESCRIPTORS")) GTEST_SKIP() << "run by OutOfDescriptorsNewClientsAreToldToComeBack";
  Start();
  // The sanitizers' checks need descriptors of their own the first time they meet a type:
  // the path is walked once while there are some.
  EXPECT_EQ(HttpRequest("GET", Url("/before"), "", {}, {2000, 5000}).Status, 200);
  TAppLog::ErrorFmt("http", "warming up %lld", 0LL);
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  const int open = static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(open + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
  ::close(hogs.back());  // room for the client's own socket only
  hogs.pop_back();
  std::string answer;
  {
    TRawClient client(listener->Port());
    answer = client.ReadUntilClosed();
  }
  for (int fd : hogs) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  bool logged = false;
  for (const auto& e : TAppLog::Snapshot()) logged |= e.Text.starts_with("out of file descriptors");
  EXPECT_TRUE(logged);
  EXPECT_EQ(HttpRequest("GET", Url("/after"), "", {}, {2000, 5000}).Status, 200);
}

// UndefinedBehaviorSanitizer checks an object's type through a pipe, and with no descriptor
// left it may report a fault that is not there: the helper runs in a child process with that
// check suppressed, and when even that cannot help (the type could not be read) the run says
// so and is skipped.
TEST(HttpListenerOutOfDescriptorsTest, NewClientsAreToldToComeBack) {
  const std::string dir = (std::filesystem::temp_directory_path() / "kavro-fd-test-XXXXXX").string();
  std::string folder = dir;
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string suppressions = folder + "/ubsan.supp";
  { std::ofstream(suppressions) << "vptr_check:*\n"; }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "KAVRO_OUT_OF_DESCRIPTORS=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" +
                              suppressions + " '" + self +
                              "' --gtest_filter=HttpListenerTest.OutOfDescriptorsHelper > '" + folder + "/out.txt' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(folder + "/out.txt");
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  // The suppression cannot cover a check that could not even read the object's type.
  if (output.find("object has invalid vptr") != std::string::npos)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer could not check a type without a descriptor";
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kavro
