#pragma once
// The engine that speaks with the model: finds the inference server and a .gguf model under
// the program folder, runs the server as a child process on a free local port, waits for it
// to accept connections, restarts it when it dies (up to three times within ten minutes) and
// sends it the synthesis requests.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "platform/child_process.h"

namespace kavro {

enum TS2EngineState : std::uint8_t { esMissing, esLoading, esReady, esFailed, esUnloaded };

// Waits, polls and ports of the process manager; tests shorten them.
struct TS2Timing {
  int LoadLimitMs = 300000;
  int LoadPollMs = 400;
  int WatchPollMs = 1500;
  int ConnectProbeMs = 500;
  int FirstPort = 17151;
  int PortCount = 20;
  int FallbackPort = 3030;  // where some server builds listen whatever they are told
  int RequestConnectMs = 5000;
  int MaxRestarts = 3;               // automatic restarts allowed within one window
  int RestartWindowMs = 10 * 60000;  // a restart older than this no longer counts
};

class TS2LocalEngine : public TCustomTtsEngine {
 public:
  explicit TS2LocalEngine(const TEngineOptions& options, const TS2Timing& timing = {});
  ~TS2LocalEngine() override;

  std::string Name() const override { return "fish-s2-pro (s2.cpp)"; }
  bool Ready() const override { return State() == esReady; }
  bool SupportsNativeSpeed() const override { return false; }
  TEngineHealth CheckHealth() override;
  TPcmBuffer Synthesize(const TS2Params& params, const TVoiceHint& hint) override;

  // Restarts from scratch; the outcome is the state. Returns while the model loads.
  void Start();
  void Stop();
  // Kills the server to free its memory; Start loads it again.
  void Unload();

  TS2EngineState State() const;
  // Called on the engine's own thread each time it becomes ready; null stops the calls, and
  // once that returns no call is still running.
  void OnReady(std::function<void()> listener);
  bool IsUnloaded() const { return State() == esUnloaded; }
  std::string Detail() const;
  std::string ModelPath() const;
  std::string EnginePath() const;
  std::string LogPath() const { return FLogPath; }
  // "engine/s2", "models/*.gguf", both, or empty.
  std::string MissingWhat() const;
  // What is missing where, and how to get it, in the UI language.
  std::string MissingAdvice() const;
  int Port() const { return FPort.load(); }
  int Restarts() const { return FRestarts.load(); }
  int ProcessId() const;
  // The last command line, as one text with the paths quoted.
  std::string CommandLine() const;

  static std::string ExeFor(TComputeBackend backend);
  static bool BackendAvailable(TComputeBackend backend);
  static std::string FindLargestGguf(const std::string& folder);
  // The user text for a known way of dying, empty for other exit codes.
  static std::string ExitCodeReason(int exitCode);

 private:
  bool Discover();
  int PickPort() const;
  bool Launch();
  bool ProcessAlive() { return FProcess.Alive(); }
  // After a failed request: whether the process still runs, once it has had a moment to
  // show that it died.
  bool StillRunningAfterFailure();
  void SetState(TS2EngineState state, const std::string& detail);
  // The one way out of "ready" after a failure: only a ready engine changes, so a state a
  // concurrent stop or failure has just set is never overwritten. False when not ready.
  bool LeaveReady(TS2EngineState state, const std::string& detail);
  // Forgets restarts older than the window; true when one more is allowed now.
  bool RestartAllowed();
  int MsUntilRestartAllowed() const;
  // How long until the watcher starts the process again; -1 when it is not waiting to.
  int RetryInMs() const;
  void Shutdown(TS2EngineState state, const std::string& detail);
  bool WaitUntilReady(std::stop_token stop);
  void WatchProcess(std::stop_token stop);
  bool SleepUnlessStopped(std::stop_token stop, int ms);
  double LoadSeconds() const;

  const TS2Timing FTiming;
  const std::string FLogPath;
  const std::string FSearchDir;

  // A copy of one of the fields below, read under the lock.
  template <typename T>
  T Guarded(const T& field) const {
    std::lock_guard lock(FLock);
    return field;
  }

  mutable std::mutex FLock;  // guards FState, FDetail, FReloading, FExePath, FModelPath and FCommandLine
  std::condition_variable FStateChanged;  // signalled when FState changes
  TS2EngineState FState = esMissing;  // guarded by FLock
  bool FReloading = false;            // guarded by FLock; loading again after serving
  bool FGone = false;                 // guarded by FLock; a request found the process gone
  std::string FDetail;                // guarded by FLock
  std::string FExePath;               // guarded by FLock
  std::string FModelPath;             // guarded by FLock
  std::string FCommandLine;           // guarded by FLock
  std::string FTokenizerPath;  // written by Start while no watcher runs

  std::atomic<int> FPort{0};
  // Something listened on the fallback port before the process started: not ours, never used.
  std::atomic<bool> FFallbackTaken{false};
  std::atomic<std::int64_t> FLoadStartMs{0};
  std::atomic<double> FLoadedInSeconds{0};  // how long the model took to load, once ready
  std::atomic<int> FRestarts{0};
  std::atomic<std::int64_t> FRetryAtMs{0};  // tick of the next automatic start while waiting for it; 0 otherwise
  std::deque<std::int64_t> FRestartTicks;  // used by the watcher thread only; ticks of recent restarts
  TChildProcess FProcess;

  std::mutex FListenerLock;  // guards FReadyListener and is held while it runs (it only hands work on)
  std::function<void()> FReadyListener;

  // Serializes Start, Stop and Unload; held while the watcher is joined (it never takes it).
  std::mutex FControlLock;
  std::jthread FProbeThread;  // guarded by FControlLock
};

}  // namespace kavro
