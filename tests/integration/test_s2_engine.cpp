// The inference process manager and its request protocol, against the stand-in server.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/model_choice.h"
#include "engine/s2_local_engine.h"
#include "engine/s2_request.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/tcp_probe.h"
#include "support/port_block.h"
#include "support/temp_home.h"
#include "types/names.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Each test process gets its own port range so parallel tests never meet; all of it below
// the ephemeral range, where client sockets could hold a port.
int PortBase() { return test::PortBlock(20000, 100, 60); }

// Shortens the polls so state changes show within a fraction of a second. Fields not set here keep
// their defaults, and the restart tests rely on that: they expect three restarts unless a test
// sets MaxRestarts itself.
TS2Timing FastTiming() {
  TS2Timing t;
  // Longer than WaitFor's default 15 s, so a load that hangs is reported by Ready as still loading
  // before the engine's own limit turns it into a failure.
  t.LoadLimitMs = 20000;
  t.LoadPollMs = 50;
  t.WatchPollMs = 150;
  t.ConnectProbeMs = 200;
  t.FirstPort = PortBase();
  // The engine may pick from PortBase() to PortBase() + 19. AllPortsTakenFailsWithoutAProcess
  // occupies exactly these ports, and the fallback at + 50 lies outside them, so the two can be
  // blocked separately.
  t.PortCount = 20;
  // Never the real 3030: a test elsewhere may have a server there.
  t.FallbackPort = PortBase() + 50;
  return t;
}

// Polls every 20 ms and counts only the sleeps, so a condition that is slow itself (a health
// check, a port probe) stretches the real wait beyond `ms`. The default allows 750 rounds.
bool WaitFor(const std::function<bool()>& condition, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the last sleep, since the condition may have come true during it.
  return condition();
}

// A file that cannot be opened reads as "". ChildDiesWithTheProgram depends on this: an empty
// /proc stat means that the process is gone. Binary mode and the stream buffer iterator keep every
// byte, white space included.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening socket on 127.0.0.1:port that is not ours to talk to; -1 when the port is taken.
int ListenOn(int port) {
  // Close-on-exec keeps the inference process from inheriting the socket; otherwise the port would
  // stay held by the child after the test closes its own descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nobody ever calls accept: the kernel completes connections into the backlog by itself, so a
  // connect probe finds the port open although no request would be answered.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a synthesis raised: its code and message; ecNone and "" when it raised nothing.
struct TRaised {
  // ecNone is the "nothing raised" value, so a test that expects an error also fails when the
  // synthesis unexpectedly succeeds.
  TTtsErrorCode Code = ecNone;
  std::string Message;
};

// Turns the exception into a value, so that code and message can be compared separately. Only
// ETtsError is caught; any other exception type escapes and fails the test. The audio of a
// successful call is dropped.
TRaised Raised(TS2LocalEngine& engine, const std::string& text) {
  TS2Params params;
  params.Text = text;
  try {
    engine.Synthesize(params, {});
  } catch (const ETtsError& e) {
    return {e.FCode, e.what()};
  }
  return {};
}

// Gives each test an empty home folder and a known environment. The engine is given no path: it
// looks in the current home, so a test installs the program and the model there first and then
// calls Start.
class S2EngineTest : public ::testing::Test {
 protected:
  // The tests compare whole messages, so the language is pinned to English. The log is shared by
  // the process and is emptied so that a test sees its own entries only.
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    // Children inherit the sanitizer settings; their exit codes must stay their own.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const char* name : {"S2_STANDIN_LOAD_MS", "S2_STANDIN_EXIT_CODE", "S2_STANDIN_SIGNAL", "S2_STANDIN_DIE_AFTER",
                             "S2_STANDIN_PORT_3030", "S2_STANDIN_FAIL_500", "S2_STANDIN_NOT_WAV", "S2_STANDIN_SLOW_MS",
                             "S2_STANDIN_RATE", "S2_STANDIN_RECORD", "S2_STANDIN_EXIT_WHILE"})
      unsetenv(name);
  }
  void TearDown() override { SetUiLanguage(ulAuto); }

  void InstallEngine(const std::string& relative = "engine/s2") {
    fs::create_directories(fs::path(home.Path(relative)).parent_path());
    fs::create_symlink(KAVRO_STANDIN, home.Path(relative));
  }
  // The content is filler and not a real model. What discovery looks at is the extension and the
  // size, so `bytes` matters only where several models compete.
  void InstallModel(const std::string& relative = "models/s2-pro-q6_k.gguf", std::size_t bytes = 64) {
    home.WriteText(relative, std::string(bytes, 'g'));
  }
  // Builds the engine without starting it, which lets a test set variables or occupy ports before
  // Start. The caller owns the engine.
  std::unique_ptr<TS2LocalEngine> Make(const TEngineOptions& options = {}, TS2Timing timing = FastTiming()) {
    return std::make_unique<TS2LocalEngine>(options, timing);
  }
  // Records why the engine is not ready, taken from Detail, but does not end the test; callers
  // wrap it in ASSERT_TRUE to stop there.
  static bool Ready(TS2LocalEngine& e) {
    const bool ready = WaitFor([&] { return e.State() == esReady; });
    if (!ready) ADD_FAILURE() << "not ready: " << e.Detail();
    return ready;
  }

  static TS2Params Params(const std::string& text) {
    TS2Params p;
    p.Text = text;
    return p;
  }

  // Outlives the engines, which are locals of the test bodies, so the folder is still there when
  // an engine is destroyed.
  test::TTempHome home;
};

TEST_F(S2EngineTest, DiscoveryPicksTheLargestModelAndTheRightBuild) {
  // The models folder does not exist yet: that gives an empty path, not an exception.
  EXPECT_EQ(TS2LocalEngine::FindLargestGguf(home.Path("models")), "");
  // Sizes decide: 30 bytes beats 10. The 100-byte text file is larger than both but has the wrong
  // extension, and the empty .gguf is no candidate.
  home.WriteText("models/small.gguf", std::string(10, 'a'));
  home.WriteText("models/big.gguf", std::string(30, 'b'));
  home.WriteText("models/empty.gguf", "");
  home.WriteText("models/notes.txt", std::string(100, 'c'));
  EXPECT_EQ(TS2LocalEngine::FindLargestGguf(home.Path("models")), home.Path("models/big.gguf"));
  home.WriteText("other/Upper.GGUF", std::string(20, 'u'));  // any case of the extension counts
  EXPECT_EQ(TS2LocalEngine::FindLargestGguf(home.Path("other")), home.Path("other/Upper.GGUF"));
  fs::remove(home.Path("other/Upper.GGUF"));
  // With a zero-byte file as the only .gguf the answer is "", so an empty file is not taken even
  // as a last resort.
  home.WriteText("other/zero.gguf", "");
  EXPECT_EQ(TS2LocalEngine::FindLargestGguf(home.Path("other")), "");

  EXPECT_EQ(TS2LocalEngine::ExeFor(cbCuda), "");
  EXPECT_FALSE(TS2LocalEngine::BackendAvailable(cbCpu));
  InstallEngine();
  EXPECT_EQ(TS2LocalEngine::ExeFor(cbCuda), home.Path("engine/s2"));  // the generic build serves CUDA too
  EXPECT_TRUE(TS2LocalEngine::BackendAvailable(cbAuto));
  // ExeFor names the generic build for CUDA, yet the backend counts as available only once the
  // CUDA library lies beside that build. Finding a program and being able to use the backend are
  // separate questions.
  EXPECT_FALSE(TS2LocalEngine::BackendAvailable(cbCuda));
  home.WriteText("engine/libggml-cuda.so", "x");
  EXPECT_TRUE(TS2LocalEngine::BackendAvailable(cbCuda));
  // A build in a backend's own subfolder wins over the generic engine/s2, which is still installed
  // at this point.
  InstallEngine("engine/vulkan/s2");
  EXPECT_EQ(TS2LocalEngine::ExeFor(cbVulkan), home.Path("engine/vulkan/s2"));
  EXPECT_TRUE(TS2LocalEngine::BackendAvailable(cbVulkan));

  // A model named in the options is taken from the models folder even though it is the smaller
  // one, 10 bytes against 30.
  TEngineOptions named;
  named.ModelFile = "small.gguf";
  auto engine = Make(named);
  engine->Start();
  EXPECT_EQ(engine->ModelPath(), home.Path("models/small.gguf"));
  // A named model that is absent does not stop the engine: the search falls back to the largest,
  // big.gguf. Configure passes the new name on and Start then runs the discovery again.
  named.ModelFile = "gone.gguf";
  engine->Configure(named);
  engine->Start();
  EXPECT_EQ(engine->ModelPath(), home.Path("models/big.gguf"));
  engine->Stop();
}

// The engine folder is the second place searched. The home made here has no models folder at all,
// so the path can only come from there.
TEST_F(S2EngineTest, ModelFoundInTheEngineFolderWhenThereIsNoModelsFolder) {
  InstallEngine();
  InstallModel("engine/only.gguf");
  auto engine = Make();
  engine->Start();
  EXPECT_EQ(engine->ModelPath(), home.Path("engine/only.gguf"));
  engine->Stop();
}

TEST_F(S2EngineTest, MissingPiecesKeepThePlaceholderInCharge) {
  // Each row says what is installed and which names must be reported. When both are missing the
  // program is listed before the model, and the advice below grows a sentence for each missing
  // piece.
  const struct {
    bool engine, model;
    const char* missing;
  } cases[] = {{false, false, "engine/s2, models/*.gguf"}, {true, false, "models/*.gguf"}, {false, true, "engine/s2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // A second temporary home takes over from the fixture's for this round, so nothing installed
    // for one row is seen by the next.
    test::TTempHome fresh;
    if (c.engine) {
      fs::create_directories(fresh.Path("engine"));
      fs::create_symlink(KAVRO_STANDIN, fresh.Path("engine/s2"));
    }
    if (c.model) fresh.WriteText("models/m.gguf", "model");
    TS2LocalEngine engine({}, FastTiming());
    engine.Start();
    // Start settles this before it returns, so no waiting is needed: with a piece missing there is
    // nothing to launch.
    EXPECT_EQ(engine.State(), esMissing);
    EXPECT_EQ(engine.MissingWhat(), c.missing);
    // The folder named is the installation's own (--home), with the way to fill it.
    std::string advice = fresh.Path("") + " is missing " + c.missing +
                         ". Put the inference program in engine/ and a model (.gguf with its tokenizer.json) in "
                         "models/, or download one on the Models page";
    // The variant named is the one this machine's memory suits, and one that is published.
    if (!c.model)
      advice += " (without a window: kavro-server --home " + fresh.Path("") + " --download-model " + ModelForThisMachine() + ")";
    if (!c.engine)
      advice += ". The inference program s2 is built from the s2.cpp source (CPU, CUDA or Vulkan; the steps are in the "
                "README's \"Getting real speech\"); put the built build/s2 at engine/s2";
    EXPECT_EQ(engine.Detail(), advice);
    EXPECT_EQ(engine.ProcessId(), 0);
    // The request error carries the same advice as Detail behind a fixed prefix, so a client reads
    // what the operator reads.
    const TRaised r = Raised(engine, "hello");
    EXPECT_EQ(r.Code, ecEngineNotConnected);
    EXPECT_EQ(r.Message, "the engine is incomplete: " + advice);
  }
}

TEST_F(S2EngineTest, CommandLineFollowsTheComputeSettings) {
  InstallEngine();
  InstallModel();
  // A tokenizer.json beside the model is what adds --tokenizer to the line;
  // StartsSpeaksAndReportsHealth covers the case without it.
  home.WriteText("models/tokenizer.json", "{}");
  setenv("S2_STANDIN_LOAD_MS", "5000", 1);  // the lines are built at launch; no need to wait for ready
  // The paths are quoted because a home folder may contain spaces. The port is the first of the
  // range, which holds in every round because the previous engine was stopped.
  const std::string head = "\"" + home.Path("engine/s2") + "\" --model \"" + home.Path("models/s2-pro-q6_k.gguf") +
                           "\" --server --host 127.0.0.1 --port " + std::to_string(PortBase()) + " --tokenizer \"" +
                           home.Path("models/tokenizer.json") + "\"";
  // cbAuto adds no option and leaves the choice to the program. Zero threads leaves out -threads,
  // while cbCpu with 4 gives " -ngl 0 -threads 4". Extra arguments come last and exactly as typed,
  // with their own quotes.
  const struct {
    TComputeBackend compute;
    int threads;
    const char* extra;
    std::string tail;
  } cases[] = {
      {cbAuto, 0, "", ""},
      {cbCpu, 4, "", " -ngl 0 -threads 4"},
      {cbCuda, 0, "", " -c 0 -ngl -1"},
      {cbVulkan, 0, "--flash-attn 'two words'", " -v 0 -ngl -1 --flash-attn 'two words'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    TEngineOptions o;
    o.Compute = c.compute;
    o.Threads = c.threads;
    o.ExtraArgs = c.extra;
    auto engine = Make(o);
    engine->Start();
    EXPECT_EQ(engine->State(), esLoading);
    EXPECT_EQ(engine->CommandLine(), head + c.tail);
    // Frees the first port again; a process left over would push the next round to another port,
    // and the expected line would no longer match.
    engine->Stop();
  }
}

TEST_F(S2EngineTest, StartsSpeaksAndReportsHealth) {
  InstallEngine();
  InstallModel();
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine)) << engine->Detail();
  EXPECT_EQ(engine->Port(), PortBase());
  EXPECT_EQ(engine->CommandLine().find("--tokenizer"), std::string::npos);
  // Only the start is compared, since the load time that follows differs from run to run.
  EXPECT_TRUE(StartsWith(engine->Detail(), "s2-pro-q6_k.gguf, port " + std::to_string(PortBase()) + ", loaded in "));
  // The line is worded when read, so it follows a later change of language.
  SetUiLanguage(ulJa);
  EXPECT_TRUE(StartsWith(engine->Detail(), "s2-pro-q6_k.gguf、ポート " + std::to_string(PortBase()) + "、読み込み "))
      << engine->Detail();
  SetUiLanguage(ulEn);
  const TEngineHealth health = engine->CheckHealth();
  EXPECT_TRUE(health.Ready);
  EXPECT_EQ(health.Backend, "fish-s2-pro (s2.cpp)");
  EXPECT_EQ(health.ExePath, home.Path("engine/s2"));

  const TPcmBuffer pcm = engine->Synthesize(Params("Flight two to Oslo is boarding."), {});
  EXPECT_EQ(pcm.SampleRate, 22050);
  EXPECT_GT(pcm.DurationMs(), 1000);
  // The line looked for is printed by the server process, which shows that its output ends up in
  // the engine's log file.
  const std::string log = home.ReadText("logs/s2-engine.log");
  EXPECT_NE(log.find("ggml_cuda_init: found 1 CUDA devices"), std::string::npos);
  engine->Stop();
  // A stopped engine has no state of its own: it reports esMissing, and Detail tells "stopped"
  // apart from missing files.
  EXPECT_EQ(engine->State(), esMissing);
  EXPECT_EQ(engine->Detail(), "stopped");
}

TEST_F(S2EngineTest, DeathWhileLoadingIsExplained) {
  InstallEngine();
  InstallModel();
  // A process killed by a signal is reported the way a shell does it, as 128 plus the signal
  // number: 4 becomes 132 and 11 becomes 139. An empty reason stands for a code that has no
  // explanation.
  const struct {
    const char* variable;
    const char* value;
    int code;
    std::string reason;
  } cases[] = {
      {"S2_STANDIN_EXIT_CODE", "2", 2, ""},
      {"S2_STANDIN_EXIT_CODE", "127", 127,
       "the engine is missing a shared library it needs (the C++ runtime or the GPU runtime is incomplete)."},
      {"S2_STANDIN_SIGNAL", "4", 132,
       "this PC's CPU does not support an instruction set the engine uses (illegal instruction). Pick a different "
       "compute backend, or use a newer machine."},
      {"S2_STANDIN_SIGNAL", "11", 139, "the engine hit an access violation (the model file may be corrupt)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Clears both variables, since a row sets only one and the value from the row before would
    // otherwise decide how the process dies.
    unsetenv("S2_STANDIN_EXIT_CODE");
    unsetenv("S2_STANDIN_SIGNAL");
    setenv(c.variable, c.value, 1);
    auto engine = Make();
    engine->Start();
    // A death during the first load is started again as later ones are, then waited out.
    ASSERT_TRUE(WaitFor([&] { return engine->Restarts() == 3 && engine->CheckHealth().RetryInMs > 0; }));
    // Without a known reason the text goes on in lower case after the colon. With one, the reason
    // is a full sentence and "It ran" begins the next.
    const std::string tail = "it ran " + home.Path("engine/s2") + ", log " + home.Path("logs/s2-engine.log");
    const std::string expected = c.reason.empty()
                                     ? "the inference process exited (code " + std::to_string(c.code) + "): " + tail
                                     : "the inference process exited (code " + std::to_string(c.code) + "): " +
                                           c.reason + " It ran " + home.Path("engine/s2") + ", log " +
                                           home.Path("logs/s2-engine.log");
    EXPECT_EQ(engine->Detail(), expected);
    const TRaised r = Raised(*engine, "hi");
    EXPECT_EQ(r.Code, ecEngineNotConnected);  // a failed engine is unavailable (503), with its own text
    EXPECT_EQ(r.Message, expected);
  }
}

TEST_F(S2EngineTest, KilledServerIsRestartedThreeTimesThenGivenUp) {
  InstallEngine();
  InstallModel();
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  // Mark the first log so that its truncation by the restart shows.
  { std::ofstream(home.Path("logs/s2-engine.log"), std::ios::app) << "FIRST-RUN-MARKER\n"; }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Taken before the kill, to prove afterwards that another process is serving.
    const int pid = engine->ProcessId();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    // The count has to be awaited before Ready: until the watcher's next poll the state still
    // reads ready for the dead process, and Ready would return at once.
    ASSERT_TRUE(WaitFor([&] { return engine->Restarts() == attempt; }));
    ASSERT_TRUE(Ready(*engine)) << engine->Detail();
    EXPECT_NE(engine->ProcessId(), pid);
    EXPECT_EQ(home.ReadText("logs/s2-engine.log").find("FIRST-RUN-MARKER"), std::string::npos);
  }
  EXPECT_GT(engine->Synthesize(Params("still here"), {}).Data.size(), 0u);
  // The fourth death exceeds the three restarts allowed, so this time the state goes to failed
  // instead of loading.
  kill(engine->ProcessId(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return engine->State() == esFailed; }));
  EXPECT_EQ(engine->Detail(), "the inference process keeps exiting (3 times) - see " + home.Path("logs/s2-engine.log"));
  // Health says when it is tried again, counting down.
  const TEngineHealth health = engine->CheckHealth();
  // This test leaves the restart window at its default, so the next try is still more than 500 s
  // away, far beyond any wait in this test.
  EXPECT_GT(health.RetryInMs, 500000);
  // Milliseconds are rounded up to whole seconds: 500001 ms gives 501 s, and a single millisecond
  // left still reads 1 s, not 0.
  EXPECT_TRUE(health.Detail.ends_with(" started again by itself in " + std::to_string((health.RetryInMs + 999) / 1000) + " s"))
      << health.Detail;
  engine->Start();  // a new start allows three restarts again
  ASSERT_TRUE(Ready(*engine));
  EXPECT_EQ(engine->Restarts(), 0);
  engine->Stop();
}

// A headless server has nobody to press Load: an engine that dies while it first loads is
// tried again once the restart window allows, and comes up when the cause is gone.
TEST_F(S2EngineTest, AnEngineThatDiesWhileFirstLoadingIsTriedAgain) {
  InstallEngine();
  InstallModel();
  const std::string broken = home.Path("broken");
  home.WriteText("broken", "");
  setenv("S2_STANDIN_EXIT_WHILE", broken.c_str(), 1);
  TS2Timing timing = FastTiming();
  timing.MaxRestarts = 1;
  timing.RestartWindowMs = 2000;
  auto engine = Make({}, timing);
  engine->Start();
  // One restart is allowed, so the second death ends in esFailed with the count still at 1.
  ASSERT_TRUE(WaitFor([&] { return engine->Restarts() == 1 && engine->State() == esFailed; }));
  // RetryInMs is -1 when no retry is planned, so zero or more means that one is scheduled. It can
  // never be further off than the whole window.
  ASSERT_TRUE(WaitFor([&] { return engine->CheckHealth().RetryInMs >= 0; }));
  const TEngineHealth waiting = engine->CheckHealth();
  EXPECT_LE(waiting.RetryInMs, timing.RestartWindowMs);
  EXPECT_TRUE(StartsWith(waiting.Detail, "the inference process exited (code 3)")) << waiting.Detail;
  EXPECT_NE(waiting.Detail.find("started again by itself in"), std::string::npos) << waiting.Detail;
  fs::remove(broken);
  // Start is not called here. The engine has to launch by itself, and 10 s covers the 2 s window
  // plus a load.
  ASSERT_TRUE(WaitFor([&] { return engine->State() == esReady; }, 10000)) << engine->Detail();
  // The try after the window counts as a restart as well. Only a Start by hand puts the count back
  // to zero.
  EXPECT_EQ(engine->Restarts(), 2);
  EXPECT_EQ(engine->CheckHealth().RetryInMs, -1);
  EXPECT_GT(engine->Synthesize(Params("back again"), {}).Data.size(), 0u);
  engine->Stop();
}

// A serving engine loading again (its settings changed, or a restart by hand) keeps its
// callers waiting for it within their time-out; one still loading first refuses at once.
TEST_F(S2EngineTest, LinesAskedWhileTheEngineReloadsWaitForIt) {
  InstallEngine();
  InstallModel();
  // Long enough that the requests below surely meet the engine while it is still loading.
  setenv("S2_STANDIN_LOAD_MS", "800", 1);
  auto engine = Make();
  engine->Start();
  EXPECT_EQ(Raised(*engine, "too early").Code, ecEngineNotConnected);
  ASSERT_TRUE(Ready(*engine));
  // Start on a serving engine launches it again, and the state is loading by the time Start
  // returns; the next line reads it without waiting.
  engine->Start();
  ASSERT_EQ(engine->State(), esLoading);
  // The call itself blocks until the reload is done. There is deliberately no wait before it,
  // which would hide a refusal.
  EXPECT_GT(engine->Synthesize(Params("after the reload"), {}).Data.size(), 0u);
  EXPECT_EQ(engine->State(), esReady);
  engine->Stop();
}

// The limit and the counter differ: MaxRestarts bounds the restarts inside one window, while
// Restarts() adds up all of them since Start. That is why the count can reach 2 here with a limit
// of 1.
TEST_F(S2EngineTest, RestartsAreCountedWithinAWindow) {
  InstallEngine();
  InstallModel();
  TS2Timing timing = FastTiming();
  timing.MaxRestarts = 1;
  timing.RestartWindowMs = 2500;
  auto engine = Make({}, timing);
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  kill(engine->ProcessId(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return engine->Restarts() == 1; }));
  ASSERT_TRUE(Ready(*engine));
  // Once the window has passed, the earlier crash no longer counts against the engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(timing.RestartWindowMs + 200));
  kill(engine->ProcessId(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return engine->Restarts() == 2; }));
  ASSERT_TRUE(Ready(*engine));
  // Two within the window: given up, and requests hear the engine's own text as 503.
  kill(engine->ProcessId(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return engine->State() == esFailed; }));
  const TRaised r = Raised(*engine, "hello");
  EXPECT_EQ(r.Code, ecEngineNotConnected);
  // Request and status show one text, so the reason for giving up reaches the client unchanged.
  EXPECT_EQ(r.Message, engine->Detail());
  EXPECT_EQ(ETtsError(r.Code, "").HttpStatus(), 503);
  engine->Stop();
}

TEST_F(S2EngineTest, StopDuringAFailingCallStaysStopped) {
  InstallEngine();
  InstallModel();
  // The answer takes 4 s and Stop comes after half a second, so the call is still waiting for its
  // reply when the process goes.
  setenv("S2_STANDIN_SLOW_MS", "4000", 1);
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  TRaised raised;
  // `raised` is written by the thread and read only after join, so it needs no lock.
  std::thread call([&] { raised = Raised(*engine, "in flight"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine->Stop();  // kills the process under the call
  call.join();
  // Which error it is depends on the moment the connection breaks, so only the fact of an error is
  // required.
  EXPECT_NE(raised.Code, ecNone);
  EXPECT_EQ(engine->State(), esMissing);  // not "loading" for ever
  EXPECT_EQ(engine->Detail(), "stopped");
}

TEST_F(S2EngineTest, SomethingElseOnTheFallbackPortIsNeverUsed) {
  InstallEngine();
  InstallModel();
  const int fd = ListenOn(PortBase() + 50);
  ASSERT_GE(fd, 0);
  // During these 800 ms the engine's own port is silent while the foreign one answers. With a poll
  // every 50 ms the engine has many chances to mistake that listener for its server.
  setenv("S2_STANDIN_LOAD_MS", "800", 1);
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  EXPECT_NE(engine->Port(), PortBase() + 50);
  EXPECT_GT(engine->Synthesize(Params("gate four"), {}).Data.size(), 0u);
  engine->Stop();
  close(fd);
}

TEST_F(S2EngineTest, RestartDetailWhileReloading) {
  InstallEngine();
  InstallModel();
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  // Set after the first load so that only the reload is slow; the restarted process inherits the
  // new value.
  setenv("S2_STANDIN_LOAD_MS", "3000", 1);  // the reload takes a while
  kill(engine->ProcessId(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return engine->State() == esLoading; }));
  EXPECT_EQ(engine->Detail(), "the inference process vanished — restart attempt 1…");
  // Health says what happened, counting from the restart (not from the first start).
  const std::string health = engine->CheckHealth().Detail;
  EXPECT_TRUE(StartsWith(health, "the inference process vanished — restart attempt 1… (")) << health;
  // The fixed words take 60 bytes, the dash and the ellipsis being three each in UTF-8. The limit
  // therefore leaves at most 9 bytes for the elapsed time and no room for a second message.
  EXPECT_TRUE(health.ends_with(" s)") && health.size() < 70) << health;
  engine->Stop();
}

TEST_F(S2EngineTest, ServerListeningOnTheFallbackPortIsAccepted) {
  InstallEngine();
  InstallModel();
  // The stand-in ignores --port and listens where the fallback probe looks (3030 in real use).
  setenv("S2_STANDIN_PORT_3030", std::to_string(PortBase() + 50).c_str(), 1);
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine)) << engine->Detail();
  // Port() follows the server to where it really listens, and the synthesis below must go there,
  // not to the port on the command line.
  EXPECT_EQ(engine->Port(), PortBase() + 50);
  EXPECT_GT(engine->Synthesize(Params("gate three"), {}).Data.size(), 0u);
  engine->Stop();
}

TEST_F(S2EngineTest, AllPortsTakenFailsWithoutAProcess) {
  InstallEngine();
  InstallModel();
  std::vector<int> sockets;
  // Occupies all 20 ports of the range. A failure here means that another program holds one of
  // them, and the message then gives its number.
  for (int port = PortBase(); port < PortBase() + 20; ++port) {
    const int fd = ListenOn(port);
    ASSERT_GE(fd, 0) << port;
    sockets.push_back(fd);
  }
  auto engine = Make();
  engine->Start();
  // The ports are tried inside Start, so the failure shows on return, and no process was launched.
  EXPECT_EQ(engine->State(), esFailed);
  EXPECT_EQ(engine->Detail(), "ports " + std::to_string(PortBase()) + ".." + std::to_string(PortBase() + 19) +
                                  " are all taken — nowhere to put the inference process");
  EXPECT_EQ(engine->ProcessId(), 0);
  for (int fd : sockets) close(fd);
}

TEST_F(S2EngineTest, StopWhileLoadingIsQuickAndUnloadLeavesNoProcess) {
  InstallEngine();
  InstallModel();
  setenv("S2_STANDIN_LOAD_MS", "20000", 1);
  TS2Timing timing = FastTiming();
  timing.LoadPollMs = 400;  // the real poll: Stop must still return promptly
  timing.ConnectProbeMs = 500;
  auto engine = Make({}, timing);
  engine->Start();
  EXPECT_EQ(engine->State(), esLoading);
  const TRaised r = Raised(*engine, "too early");
  EXPECT_EQ(r.Code, ecEngineNotConnected);
  EXPECT_TRUE(StartsWith(r.Message, "the model is still loading (")) << r.Message;
  // Read before Stop, as the number is needed afterwards to ask the system about that process.
  const int pid = engine->ProcessId();
  const auto before = std::chrono::steady_clock::now();
  engine->Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // Stop interrupts the wait instead of sitting out the server's 20 s load.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(engine->State(), esMissing);
  EXPECT_EQ(engine->Detail(), "stopped");
  // Signal 0 sends nothing and only asks whether the process exists. It still succeeds for a
  // zombie, so this also requires that Stop has collected the child's exit status.
  EXPECT_NE(kill(pid, 0), 0);

  unsetenv("S2_STANDIN_LOAD_MS");
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  const int readyPid = engine->ProcessId();
  engine->Unload();
  // Unload has its own state, unlike Stop, and requests then get a message telling how to load the
  // model again.
  EXPECT_EQ(engine->State(), esUnloaded);
  EXPECT_EQ(engine->Detail(), "Model unloaded — memory released");
  EXPECT_NE(kill(readyPid, 0), 0);
  const TRaised unloaded = Raised(*engine, "hello");
  EXPECT_EQ(unloaded.Code, ecEngineNotConnected);
  EXPECT_EQ(unloaded.Message, "The model is unloaded. Press \"Load model\" on the Service tab first (or restart the engine: POST /v1/engine/restart).");
  engine->Start();  // discovery again, and a fresh load
  ASSERT_TRUE(Ready(*engine));
  engine->Stop();
}

TEST_F(S2EngineTest, LoadThatNeverEndsFailsAfterTheLimit) {
  InstallEngine();
  InstallModel();
  setenv("S2_STANDIN_LOAD_MS", "20000", 1);
  TS2Timing timing = FastTiming();
  // One second against a load of 20 s, so the limit is certain to be reached while the process is
  // healthy but silent.
  timing.LoadLimitMs = 1000;
  auto engine = Make({}, timing);
  engine->Start();
  ASSERT_TRUE(WaitFor([&] { return engine->State() == esFailed; }));
  EXPECT_EQ(engine->Detail(), "the model still is not loaded after 1 s — see " + home.Path("logs/s2-engine.log"));
  EXPECT_GT(engine->ProcessId(), 0);  // left running until the next stop
  engine->Stop();
}

TEST_F(S2EngineTest, ServerErrorsBecomeServiceErrors) {
  InstallEngine();
  InstallModel();
  // Both rows are answers from a live server, one an HTTP error with its text and one a success
  // with an unusable body. They give ecEngineFailed, not the "not connected" code of an engine
  // that is down.
  const struct {
    const char* variable;
    const char* value;
    std::string message;
  } cases[] = {
      {"S2_STANDIN_FAIL_500", "out of VRAM", "the inference process returned 500: out of VRAM"},
      {"S2_STANDIN_NOT_WAV", "1", "the 36 bytes returned by the inference process are not a recognisable WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Has to come before Start, because the process takes over the environment at launch; each row
    // therefore builds a new engine.
    setenv(c.variable, c.value, 1);
    auto engine = Make();
    engine->Start();
    ASSERT_TRUE(Ready(*engine));
    const TRaised r = Raised(*engine, "hello");
    EXPECT_EQ(r.Code, ecEngineFailed);
    EXPECT_EQ(r.Message, c.message);
    engine->Stop();
    unsetenv(c.variable);
  }
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  // Text made of blanks alone counts as empty. Blanks around real words are sent unchanged, as
  // TheFormArrivesAsBuilt shows.
  const TRaised r = Raised(*engine, "   ");
  EXPECT_EQ(r.Code, ecEmptyText);
  EXPECT_EQ(r.Message, "no text to synthesise");
  engine->Stop();
}

TEST_F(S2EngineTest, SilentServerThatStaysAliveIsAFailedTalk) {
  InstallEngine();
  InstallModel();
  setenv("S2_STANDIN_SLOW_MS", "3000", 1);
  TEngineOptions options;
  options.TimeoutMs = 300;
  auto engine = Make(options);
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  const TRaised r = Raised(*engine, "hello");
  EXPECT_EQ(r.Code, ecEngineFailed);
  EXPECT_TRUE(StartsWith(r.Message, "failed to talk to the inference process: ")) << r.Message;
  EXPECT_NE(r.Message.find("(log " + home.Path("logs/s2-engine.log") + ")"), std::string::npos);
  // A time-out alone is no sign of death: the process is still running, so the engine stays ready
  // and is not restarted.
  EXPECT_EQ(engine->State(), esReady);
  engine->Stop();
}

TEST_F(S2EngineTest, ServerKilledJustBeforeTheCall) {
  InstallEngine();
  InstallModel();
  TS2Timing timing = FastTiming();
  // With a minute between the watcher's looks, the health check and the request have to discover
  // the death themselves.
  timing.WatchPollMs = 60000;  // the watcher must not notice first
  auto engine = Make({}, timing);
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  const int pid = engine->ProcessId();
  kill(pid, SIGKILL);
  // Dead, not yet reaped by the engine, and its threads gone (the listening socket with them).
  ASSERT_TRUE(WaitFor([&] {
    // In /proc the state letter follows the bracketed program name, and Z marks a zombie. The port
    // is probed as well because the listening socket may close slightly later.
    return ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos &&
           !PortAnswers(engine->Port(), 200);
  }));
  // Health stops saying ready as soon as the process is gone, before anyone has noticed.
  const TEngineHealth health = engine->CheckHealth();
  EXPECT_FALSE(health.Ready);
  EXPECT_EQ(health.Detail, "the inference process is gone — restarting…");
  const TRaised r = Raised(*engine, "hello");
  EXPECT_EQ(r.Code, ecEngineNotConnected);
  EXPECT_EQ(r.Message,
            "the inference process is gone (crashed or killed); it is restarting automatically, try again in a few "
            "seconds.\r\nsee " + home.Path("logs/s2-engine.log") + " for the reason");
  // The failed request itself set the restart going; the watcher is still asleep.
  EXPECT_EQ(engine->State(), esLoading);
  EXPECT_EQ(engine->Detail(), "the inference process is gone — restarting…");
  engine->Stop();
}

TEST_F(S2EngineTest, TheFormArrivesAsBuilt) {
  InstallEngine();
  InstallModel();
  const std::string record = home.Path("record");
  setenv("S2_STANDIN_RECORD", record.c_str(), 1);
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));

  TS2Params cloned = Params("  Bonjour à tous  ");
  // The bytes FF E0 and FF F1 look like the start of an MP3 frame, but the RIFF header must win
  // and give reference.wav. They are not valid text either, which shows that the clip travels as
  // raw bytes.
  cloned.ReferenceAudio = TBytes{'R', 'I', 'F', 'F', 0xFF, 0xE0, 0xFF, 0xF1, 'W', 'A', 'V', 'E'};
  cloned.ReferenceText = "transcript 中文";
  cloned.Seed = 7;
  engine->Synthesize(cloned, {});
  EXPECT_EQ(ReadFile(record + "/0-text.data"), "  Bonjour à tous  ");
  EXPECT_NE(ReadFile(record + "/0-text.head").find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // Compared as one string, so the order of the fields and the way numbers are written count too.
  // The seed appears because it was set; the next request has none and its JSON ends after
  // repetition_penalty.
  EXPECT_EQ(ReadFile(record + "/1-params.data"),
            R"({"max_new_tokens":1024,"temperature":0.58,"top_p":0.8,"top_k":40,"repetition_penalty":1.1,"seed":7})");
  EXPECT_NE(ReadFile(record + "/2-reference.head").find("filename=\"reference.wav\""), std::string::npos);
  EXPECT_NE(ReadFile(record + "/2-reference.head").find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(ReadFile(record + "/2-reference.data"), std::string(cloned.ReferenceAudio.begin(), cloned.ReferenceAudio.end()));
  EXPECT_EQ(ReadFile(record + "/3-reference_text.data"), "transcript 中文");

  TS2Params profile = Params("hi");
  profile.VoiceProfile = "captain";
  engine->Synthesize(profile, {});
  // The profile takes place 2, where the clip was before. It is sent instead of the reference, not
  // in addition to it.
  EXPECT_EQ(ReadFile(record + "/2-voice.data"), "captain");
  EXPECT_EQ(fs::directory_iterator(record) == fs::directory_iterator(), false);
  // Three parts with a head and a data file each make 6. A reference part would raise the count to
  // 8, and leftovers of the first request would show as well.
  int files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(record)) ++files;
  EXPECT_EQ(files, 6);  // text, params, voice: no reference part at all
  EXPECT_EQ(ReadFile(record + "/1-params.data"),
            R"({"max_new_tokens":1024,"temperature":0.58,"top_p":0.8,"top_k":40,"repetition_penalty":1.1})");

  TVoiceHint hint;
  hint.Display = "Gate agent";
  engine->Synthesize(Params("no clip"), hint);
  // With neither clip nor profile the reference part is still sent, under its usual name and with
  // no bytes in it.
  EXPECT_NE(ReadFile(record + "/2-reference.head").find("filename=\"reference.wav\""), std::string::npos);
  EXPECT_EQ(ReadFile(record + "/2-reference.data"), "");
  EXPECT_EQ(TAppLog::Snapshot().back().Text,
            "no reference audio for this request; the model picks the voice itself (voice: Gate agent)");
  engine->Stop();
}

TEST_F(S2EngineTest, ReferenceFileNames) {
  // An ID3 tag or an MP3 frame sync (FF, then a byte whose top three bits are set) gives .mp3,
  // even when the sync comes second as in "short R". RIFF is decisive before any sync, and an
  // empty clip is called .wav.
  const struct {
    const char* name;
    TBytes clip;
    const char* file;
  } cases[] = {
      {"empty", {}, "reference.wav"},
      {"ID3 tag", {'I', 'D', '3', 3, 0, 0}, "reference.mp3"},
      {"bare frame sync", {0xFF, 0xFB, 0x90, 0x00}, "reference.mp3"},
      {"RIFF with sync pairs", {'R', 'I', 'F', 'F', 0xFF, 0xE0}, "reference.wav"},
      {"short R", {'R', 0xFF, 0xE0, 0}, "reference.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReferenceFileName(c.clip), c.file);
  }
}

TEST_F(S2EngineTest, StandInRefusesASecondConcurrentSynthesis) {
  InstallEngine();
  InstallModel();
  setenv("S2_STANDIN_SLOW_MS", "1500", 1);
  auto engine = Make();
  engine->Start();
  ASSERT_TRUE(Ready(*engine));
  // Posts straight to the server, past the engine, so that two requests really overlap.
  const std::string url = "http://127.0.0.1:" + std::to_string(engine->Port()) + "/generate";
  const std::vector<THttpPart> form = BuildGenerateForm(Params("one at a time"));
  long first = 0;
  std::thread slow([&] { first = HttpPostMultipart(url, form, {2000, 20000}).Status; });
  // Gives the first request time to arrive. It is busy for 1.5 s, so the second one falls well
  // inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(HttpPostMultipart(url, form, {2000, 20000}).Status, 503);
  slow.join();
  EXPECT_EQ(first, 200);
  engine->Stop();
}

// Run as a separate process by ChildDiesWithTheProgram: starts the server and vanishes
// without stopping it.
TEST_F(S2EngineTest, OrphanHelper) {
  // The variable is set only in the child that ChildDiesWithTheProgram forks; in a normal run this
  // test skips itself.
  const char* pidFile = std::getenv("KAVRO_ORPHAN_PIDFILE");
  if (!pidFile) GTEST_SKIP() << "only run from ChildDiesWithTheProgram";
  InstallEngine();
  InstallModel();
  auto engine = Make();
  engine->Start();
  // _exit runs no destructors, so the engine gets no chance to stop its process. A plain return
  // would stop it tidily and prove nothing.
  if (!Ready(*engine)) _exit(2);
  // The temporary stream is closed at the end of this statement, so the number is on disk before
  // _exit, which would not flush it.
  std::ofstream(pidFile) << engine->ProcessId();
  _exit(0);
}

TEST_F(S2EngineTest, ChildDiesWithTheProgram) {
  const std::string pidFile = home.Path("orphan.pid");
  // After the fork the child replaces itself with a fresh copy of this test program that runs the
  // helper alone. The variable is set after the fork, so the parent never sees it.
  const pid_t helper = fork();
  if (helper == 0) {
    setenv("KAVRO_ORPHAN_PIDFILE", pidFile.c_str(), 1);
    execl("/proc/self/exe", "kavro_unit_tests", "--gtest_filter=S2EngineTest.OrphanHelper", nullptr);
    // Reached only when exec fails. Leaving at once keeps the child from carrying on with the
    // parent's remaining tests, and 127 makes the status check below fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  // Tells a helper that ended by itself with 0 from one that crashed or never saw a ready engine
  // (code 2).
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int pid = std::stoi(ReadFile(pidFile));
  // Gone from the process table, or at most a zombie waiting for its new parent.
  EXPECT_TRUE(WaitFor([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }, 5000));
}

}  // namespace
}  // namespace kavro
