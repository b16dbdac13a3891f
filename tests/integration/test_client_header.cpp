// The ready-made client header against the real kavro-server, as a client program uses it.
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "config/api_keys.h"
#include "config/app_config.h"
#include "kavro_client.h"
#include "platform/tcp_probe.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

using nlohmann::json;

// Runs the server as a child process and talks to it as an outside program would: first through
// the header's client, then through the example binary, then again once an API key exists. The
// steps share one server and one home, so the key steps must come last: after the first key, calls
// without one are answered 401.
TEST(ClientHeader, SpeaksToKavroServer) {
  test::TTempHome home;
  // Derived from the process id so that test processes running side by side seldom share a port:
  // pid 4321 gives 15000 + 321 = 15321.
  const int port = 15000 + static_cast<int>(getpid() % 1000);
  home.WriteText("data/config.json", json{{"server", {{"port", port}, {"bind", "127.0.0.1"}}}}.dump());
  const pid_t server = fork();
  if (server == 0) {
    execl(KAVRO_SERVER, "kavro-server", "--home", home.Dir().c_str(), nullptr);
    // Reached only when execl fails. _exit ends the forked copy at once, without running the rest
    // of the test or its exit handlers.
    _exit(127);
  }
  for (int i = 0; i < 500 && !PortAnswers(port, 100); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

  kavro_client::TClient client(base);
  const kavro_client::TSpeech speech = client.Synthesize({"Gate \"B12\" is now open", "en", "female", 1.25, "", ""});
  EXPECT_TRUE(speech.Ok()) << speech.Status << " " << speech.Error;
  TPcmBuffer pcm;
  EXPECT_TRUE(ParseWav(TBytes(speech.Wav.begin(), speech.Wav.end()), pcm));
  EXPECT_EQ(speech.Header("x-kavro-cache"), "miss");
  EXPECT_EQ(std::stoi(speech.Header("x-kavro-duration-ms")), pcm.DurationMs());

  const kavro_client::TSpeech refused = client.Synthesize({"", "en", "female", 1.0, "", ""});
  EXPECT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Status, 400);
  EXPECT_NE(refused.Error.find("error"), std::string::npos);

  const kavro_client::TReply voices = client.Voices();
  EXPECT_EQ(voices.Status, 200);
  EXPECT_TRUE(json::parse(voices.Body).is_object() || json::parse(voices.Body).is_array());
  EXPECT_EQ(client.Prewarm("ANA", "ja", "female", {"ご案内いたします", "まもなく搭乗を開始します"}).Status, 202);

  // the example program built from the header
  const std::string out = home.Path("example.wav");
  const std::string command = std::string(KAVRO_CLIENT_EXAMPLE) + " " + base + " 'Final call' " + out + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string example = home.ReadText("example.wav");
  EXPECT_TRUE(ParseWav(TBytes(example.begin(), example.end()), pcm));

  // Port 1 is expected to have no listener, so there is no HTTP answer and Status stays 0 instead
  // of an HTTP code.
  EXPECT_EQ(kavro_client::TClient("http://127.0.0.1:1").Synthesize({"x", "en", "", 1.0, "", ""}).Status, 0);

  // Once the service has keys, a client and the example send theirs.
  TAppConfig config;
  config.Load();
  std::string secret, fault;
  ASSERT_TRUE(config.AddApiKey("desk", ksSpeak, secret, fault)) << fault;
  ASSERT_TRUE(config.Save());
  kill(server, SIGHUP);
  const kavro_client::TLine line{"Gate 4", "en", "female", 1.0, "", ""};
  // SIGHUP is handled some time after kill returns, so the call is repeated until the request
  // without a key is refused, up to 250 rounds with 20 ms between them.
  for (int i = 0; i < 250 && client.Synthesize(line).Status != 401; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client.Synthesize(line).Status, 401);
  const kavro_client::TSpeech keyed = kavro_client::TClient(base, secret.c_str()).Synthesize(line);
  EXPECT_TRUE(keyed.Ok()) << keyed.Status << " " << keyed.Error;
  setenv("KAVRO_KEY", secret.c_str(), 1);
  EXPECT_EQ(std::system(command.c_str()), 0);
  unsetenv("KAVRO_KEY");
  // The same command has to fail with the variable gone, which shows that the run before got in by
  // KAVRO_KEY.
  EXPECT_NE(std::system(command.c_str()), 0);
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
}

}  // namespace
}  // namespace kavro
