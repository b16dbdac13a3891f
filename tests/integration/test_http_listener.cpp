// The listener over real sockets: framing errors, body limits, idle and slow clients, the
// connection limit.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/http_listener.h"
#include "log/app_log.h"
#include "platform/http_client.h"

namespace kavro {
namespace {

// One raw TCP connection to the listener on 127.0.0.1.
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

int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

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
