/*
 * Drives the synthesis queue with an engine that can be held in the middle of a call, so that
 * tests decide what is running and what is waiting. A test usually submits a "hold" job, waits
 * until the engine has started it, queues more jobs and then opens the gate. Blocking submits run
 * on threads of their own, and the order of spoken texts shows what the worker did. Covered are
 * the limit, groups, priority, timeouts, failures and shutdown.
 */
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "service/synth_queue.h"

namespace kavro {
namespace {

// An engine whose calls can be held at a gate, and that remembers what it spoke and where.
class TGateEngine : public TCustomTtsEngine {
 public:
  std::string Name() const override { return "gate"; }
  bool Ready() const override { return true; }

  // Notes the call before it may block, so WaitStarted returns while the job is still held. Texts
  // starting with "hold" wait for Open, and the two "throw" texts fail after the lock is released.
  TPcmBuffer Synthesize(const TS2Params& params, const TVoiceHint&) override {
    {
      std::unique_lock lock(FLock);
      char name[32] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      ThreadName = name;
      Spoken.push_back(params.Text);
      ++FStarted;
      FChanged.notify_all();
      // Waiting gives up the lock, without which Open could never set the flag. The gate does not
      // close again, so later "hold" texts pass straight through.
      if (StartsWith(params.Text, "hold")) FChanged.wait(lock, [&] { return FOpen; });
    }
    if (params.Text == "throw-std") throw std::runtime_error("boom");
    if (params.Text == "throw-tts") ETtsError::Raise_(ecEngineFailed, "engine says no");
    return TPcmBuffer{std::vector<float>(10, 0.5f), 8000};
  }

  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    // Wakes all, because held calls and WaitStarted share one condition variable and a single
    // wake-up could reach the wrong one.
    FChanged.notify_all();
  }
  // The count covers all calls since the engine was made, finished ones included.
  void WaitStarted(int count) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FStarted >= count; });
  }
  // Copies under the lock, since the synthesis thread may still be adding to the list.
  std::vector<std::string> SpokenCopy() {
    std::lock_guard lock(FLock);
    return Spoken;
  }

  std::string ThreadName;
  std::vector<std::string> Spoken;

 private:
  std::mutex FLock;  // guards everything above
  std::condition_variable FChanged;
  // Calls entered, not calls finished; FLock guards this and the flag below too.
  int FStarted = 0;
  bool FOpen = false;
};

TS2Params Text(const std::string& text) {
  TS2Params p;
  p.Text = text;
  return p;
}

class SynthQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    // One test reads the last log line, so lines of earlier tests must not remain.
    TAppLog::Clear();
  }
  void TearDown() override { SetUiLanguage(ulAuto); }

  // Submit blocks until the job ends, hence a thread for each call. The result is "ok" or the
  // error code as a number with its message. The queue is held by reference and must outlive the
  // call.
  std::future<std::string> SubmitAsync(TSynthQueue& queue, const std::string& text, TTtsPriority priority = tpNormal,
                                       int timeoutMs = 20000) {
    // The launch policy forces a thread; a deferred call would not start before get(), and
    // WaitStarted would wait forever.
    return std::async(std::launch::async, [&queue, text, priority, timeoutMs]() -> std::string {
      int elapsed = 0;
      try {
        queue.Submit(Text(text), {}, priority, timeoutMs, elapsed);
        return "ok";
      } catch (const ETtsError& e) {
        return ErrorCodeNameOf(e.FCode) + ": " + e.what();
      }
    });
  }
  static std::string ErrorCodeNameOf(TTtsErrorCode code) { return std::to_string(static_cast<int>(code)); }
  // Waits for exactly this depth and has no time limit, so it suits only a depth that holds
  // steady, as it does while the engine is held.
  static void WaitDepth(TSynthQueue& queue, int depth) {
    while (queue.Depth() != depth) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::shared_ptr<TGateEngine> engine = std::make_shared<TGateEngine>();
};

// With a limit of 1, "hold-a" is running and does not count, "b" takes the only place and "c" is
// refused. Once both are done there is room again for "d".
TEST_F(SynthQueueTest, LimitCountsWaitingJobsOnly) {
  TSynthQueue queue([this] { return engine; }, 1);
  auto running = SubmitAsync(queue, "hold-a");
  engine->WaitStarted(1);
  EXPECT_TRUE(queue.Busy());
  auto waiting = SubmitAsync(queue, "b");
  WaitDepth(queue, 1);
  int elapsed = 0;
  try {
    queue.Submit(Text("c"), {}, tpNormal, 1000, elapsed);
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.FCode, ecQueueFull);
    EXPECT_STREQ(e.what(), "the synthesis queue is full (1 waiting), try again shortly");
  }
  engine->Open();
  EXPECT_EQ(running.get(), "ok");
  EXPECT_EQ(waiting.get(), "ok");
  EXPECT_NO_THROW(queue.Submit(Text("d"), {}, tpNormal, 5000, elapsed));
  EXPECT_EQ(engine->ThreadName, "KAVRO synth");
}

// The lines of one announcement are one admission; a group that finds the queue full waits
// for room instead of being refused, and gives up once its time is out.
TEST_F(SynthQueueTest, GroupsAreOneAdmissionAndWaitForRoom) {
  TSynthQueue queue([this] { return engine; }, 1);
  std::mutex lock;  // guards results
  std::map<std::string, std::string> results;
  const auto enqueue = [&](const std::string& text, std::uint64_t group, int waitMs) {
    // The text is captured by value because the callback runs after this helper has returned; the
    // results are shared between threads and need the lock.
    queue.EnqueueInGroup(Text(text), {}, tpNormal, group, waitMs, [&, text](TSynthJob& job) {
      std::lock_guard guard(lock);
      results[text] = job.Failed ? "failed " + std::to_string(job.ErrorCode) : "ok";
    });
  };
  auto running = SubmitAsync(queue, "hold-a");
  engine->WaitStarted(1);
  for (int line = 0; line < 3; ++line) enqueue("g1-" + std::to_string(line), 1, 20000);  // one admission
  // The depth counts single lines, so one group shows as 3 even though it is one admission.
  WaitDepth(queue, 3);
  int elapsed = 0;
  EXPECT_THROW(queue.Submit(Text("alone"), {}, tpNormal, 1000, elapsed), ETtsError);  // the limit is met
  for (int line = 0; line < 3; ++line) enqueue("g2-" + std::to_string(line), 2, 20000);  // waits for room
  enqueue("g3-0", 3, 0);  // waits no time: gives up when room comes
  // Lines waiting for room count as well: 3 + 3 + 1. Only then is the gate opened, so the order
  // below is fixed.
  WaitDepth(queue, 7);
  engine->Open();
  EXPECT_EQ(running.get(), "ok");
  // Polls for up to 5 seconds. Seven results are expected, since "hold-a" went through Submit and
  // reports by its future.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard guard(lock);
      if (results.size() == 7) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard guard(lock);
  for (const char* text : {"g1-0", "g1-1", "g1-2", "g2-0", "g2-1", "g2-2"}) EXPECT_EQ(results[text], "ok") << text;
  EXPECT_EQ(results["g3-0"], "failed " + std::to_string(ecQueueFull));
  // "g3-0" is absent: the job that gave up never reached the engine.
  EXPECT_EQ(engine->SpokenCopy(), (std::vector<std::string>{"hold-a", "g1-0", "g1-1", "g1-2", "g2-0", "g2-1", "g2-2"}));
}

TEST_F(SynthQueueTest, HighPriorityOvertakesWaitingJobs) {
  TSynthQueue queue([this] { return engine; }, 64);
  auto first = SubmitAsync(queue, "hold-first");
  engine->WaitStarted(1);
  std::vector<std::future<std::string>> normal;
  for (int i = 1; i <= 3; ++i) {
    normal.push_back(SubmitAsync(queue, "n" + std::to_string(i)));
    // Waits for each job to arrive before sending the next; otherwise the threads would race and
    // n1 to n3 could queue in any order.
    WaitDepth(queue, i);
  }
  auto high = SubmitAsync(queue, "high", tpHigh);
  WaitDepth(queue, 4);
  engine->Open();
  EXPECT_EQ(high.get(), "ok");
  for (auto& f : normal) EXPECT_EQ(f.get(), "ok");
  EXPECT_EQ(engine->SpokenCopy(), (std::vector<std::string>{"hold-first", "high", "n1", "n2", "n3"}));
}

TEST_F(SynthQueueTest, TimedOutJobStillRunsLater) {
  TSynthQueue queue([this] { return engine; }, 64);
  int elapsed = 0;
  try {
    // The gate is shut, so 1 ms must run out. Only the caller gives up: the job stays, and is
    // spoken before "next" once the gate opens.
    queue.Submit(Text("hold-slow"), {}, tpNormal, 1, elapsed);
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.FCode, ecTimeout);
    EXPECT_STREQ(e.what(), "the backend produced no audio after 1 ms");
  }
  engine->Open();
  EXPECT_NO_THROW(queue.Submit(Text("next"), {}, tpNormal, 5000, elapsed));
  EXPECT_EQ(engine->SpokenCopy(), (std::vector<std::string>{"hold-slow", "next"}));
}

TEST_F(SynthQueueTest, FailuresAreReportedAndTheWorkerGoesOn) {
  // A limit of 0 refuses a job even when nothing is running.
  TSynthQueue refusing([this] { return engine; }, 0);
  int elapsed = 0;
  EXPECT_THROW(refusing.Submit(Text("x"), {}, tpNormal, 1000, elapsed), ETtsError);

  TSynthQueue queue([this] { return engine; }, 64);
  // A standard exception is reported with its type name before the message, while an ETtsError
  // keeps its own text and code.
  const struct {
    const char* text;
    TTtsErrorCode code;
    const char* message;
  } cases[] = {{"throw-std", ecEngineFailed, "std::runtime_error: boom"},
               {"throw-tts", ecEngineFailed, "engine says no"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      queue.Submit(Text(c.text), {}, tpNormal, 5000, elapsed);
      ADD_FAILURE();
    } catch (const ETtsError& e) {
      EXPECT_EQ(e.FCode, c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // "throw-tts" ran later, yet this line is still the last: an ETtsError adds no log line.
  EXPECT_EQ(TAppLog::Snapshot().back().Text, "unexpected exception on the synthesis thread: std::runtime_error: boom");
  // The same queue still delivers audio, so its worker outlived both exceptions.
  const TPcmBuffer pcm = queue.Submit(Text("fine"), {}, tpNormal, 5000, elapsed);
  EXPECT_EQ(pcm.Data.size(), 10u);

  // The engine is asked for through a function, which may return none; the job then fails with an
  // error of its own.
  TSynthQueue engineless([] { return IKAVROEnginePtr(); }, 64);
  try {
    engineless.Submit(Text("x"), {}, tpNormal, 5000, elapsed);
    ADD_FAILURE();
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.FCode, ecEngineNotConnected);
    EXPECT_STREQ(e.what(), "no engine available");
  }
}

TEST_F(SynthQueueTest, DestroyingTheQueueDropsWaitingJobs) {
  // Held by pointer so that the queue can be destroyed while its callers are still waiting.
  auto queue = std::make_unique<TSynthQueue>([this] { return engine; }, 64);
  auto running = SubmitAsync(*queue, "hold-a");
  engine->WaitStarted(1);
  auto b = SubmitAsync(*queue, "b");
  auto c = SubmitAsync(*queue, "c");
  WaitDepth(*queue, 2);
  // Destruction waits for the held job, so it needs another thread: done here, it would block
  // before the gate could be opened.
  std::thread destroyer([&] { queue.reset(); });
  // Gives the destructor time to begin. If the gate opened first, the worker could go on to "b" or
  // "c".
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine->Open();  // the job in progress finishes first
  destroyer.join();
  EXPECT_EQ(running.get(), "ok");
  const std::string dropped = std::to_string(static_cast<int>(ecEngineNotConnected)) +
                              ": the service is shutting down; this request was dropped";
  EXPECT_EQ(b.get(), dropped);
  EXPECT_EQ(c.get(), dropped);
  EXPECT_EQ(engine->SpokenCopy(), (std::vector<std::string>{"hold-a"}));
}

}  // namespace
}  // namespace kavro
