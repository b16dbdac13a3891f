/*
 * Keeps a speech model server running as a child process and speaks through it over HTTP on the
 * loopback address. Start finds the program and the model, launches the process and hands it to a
 * watcher thread, which waits until the port answers and afterwards restarts the process when it
 * dies, within a limit. Synthesize runs on its caller's thread, reads the state the watcher sets,
 * posts one form and decodes the WAV that comes back. FControlLock puts Start, Stop and Unload in
 * sequence, FLock guards the state and paths, and FListenerLock the ready callback.
 */
#include "engine/s2_local_engine.h"

#include <condition_variable>
#include <csignal>
#include <filesystem>

#include <unistd.h>

#include "audio/wav.h"
#include "config/app_config.h"
#include "engine/model_choice.h"
#include "engine/s2_request.h"
#include "i18n/catalogue.h"
#include "i18n/network_texts.h"
#include "log/app_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/tcp_probe.h"
#include "types/names.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
const char* const kSource = "s2";
constexpr int kDeathNoticeMs = 500;

std::string FileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Only stores settings and paths; the search for files and the launch wait for Start.
TS2LocalEngine::TS2LocalEngine(const TEngineOptions& options, const TS2Timing& timing)
    : TCustomTtsEngine(options),
      FTiming(timing),
      FLogPath(TAppConfig::LogsDir() + "s2-engine.log"),
      FSearchDir(TAppConfig::ExeDir()) {}

// The watcher thread uses `this`, so it has to be joined before the members go.
TS2LocalEngine::~TS2LocalEngine() { Stop(); }

// ---- discovery ---------------------------------------------------------------------------

std::string TS2LocalEngine::FindLargestGguf(const std::string& folder) {
  // The calls with an error code make a missing or unreadable folder give "" instead of an
  // exception.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "";
  std::string best;
  std::uintmax_t bestSize = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!SameTextIgnoreCase(it->path().extension().string(), ".gguf") || !it->is_regular_file(ec)) continue;
    const std::uintmax_t size = it->file_size(ec);
    // Strictly larger: an empty file is never chosen, and of equal sizes the first one met stays.
    if (!ec && size > bestSize) {
      bestSize = size;
      best = it->path().string();
    }
  }
  return best;
}

// The back end's own folder comes first, then engine/, then the program's folder. With CUDA set
// and no cuda/s2, a plain engine/s2 is returned. `candidate` stays empty for other back ends and
// is skipped.
std::string TS2LocalEngine::ExeFor(TComputeBackend backend) {
  const std::string engineDir = TAppConfig::EngineDir();
  std::string candidate;
  if (backend == cbCuda) candidate = engineDir + "cuda/s2";
  if (backend == cbVulkan) candidate = engineDir + "vulkan/s2";
  for (const std::string& path : {candidate, engineDir + "s2", TAppConfig::ExeDir() + "s2"})
    if (!path.empty() && FileExists(path)) return path;
  return "";
}

bool TS2LocalEngine::BackendAvailable(TComputeBackend backend) {
  const std::string engineDir = TAppConfig::EngineDir();
  switch (backend) {
    case cbCuda: return FileExists(engineDir + "cuda/s2") || FileExists(engineDir + "libggml-cuda.so");
    case cbVulkan: return FileExists(engineDir + "vulkan/s2") || FileExists(engineDir + "libggml-vulkan.so");
    default: return FileExists(engineDir + "s2");
  }
}

// Takes the configured model if it exists, else the largest .gguf in models/, then engine/, then
// the search folder itself. A configured file that is missing is passed over without an error.
// Start calls this only after the watcher has been joined.
bool TS2LocalEngine::Discover() {
  const TEngineOptions options = Options();
  const std::string exe = ExeFor(options.Compute);
  std::string model;
  const std::string modelsDir = FSearchDir + "models/";
  if (!options.ModelFile.empty() && FileExists(modelsDir + options.ModelFile)) model = modelsDir + options.ModelFile;
  if (model.empty()) model = FindLargestGguf(modelsDir);
  if (model.empty()) model = FindLargestGguf(FSearchDir + "engine/");
  if (model.empty()) model = FindLargestGguf(FSearchDir);
  // Written without the lock: apart from this only Launch uses it, and no watcher is alive to call
  // Launch now. The tokenizer must lie beside the chosen model.
  FTokenizerPath.clear();
  if (!model.empty()) {
    const std::string tokenizer = (fs::path(model).parent_path() / "tokenizer.json").string();
    if (FileExists(tokenizer)) FTokenizerPath = tokenizer;
  }
  // The disk is searched before the lock is taken, so readers of the state do not wait for it.
  std::lock_guard lock(FLock);
  FExePath = exe;
  FModelPath = model;
  return !FExePath.empty() && !FModelPath.empty();
}

std::string TS2LocalEngine::MissingWhat() const {
  std::lock_guard lock(FLock);
  std::string missing;
  if (FExePath.empty()) missing = "engine/s2";
  if (FModelPath.empty()) missing += std::string(missing.empty() ? "" : ", ") + "models/*.gguf";
  return missing;
}

std::string TS2LocalEngine::MissingAdvice() const {
  const std::string missing = MissingWhat();
  std::string advice =
      TrFormat("%s 里缺少 %s。把推理程序放进 engine/,把模型(.gguf 和 tokenizer.json)放进 models/,或在“模型”页下载模型",
               FSearchDir, missing);
  if (missing.find("models/") != std::string::npos)
    advice += TrFormat("(没有窗口时:kavro-server --home %s --download-model %s)", FSearchDir, ModelForThisMachine());
  if (missing.find("engine/") != std::string::npos) {
    advice += Tr("。推理程序 s2 要从 s2.cpp 的源码编译(CPU、CUDA 或 Vulkan,步骤见 README 的“Getting real speech”),编好的 build/s2 放到 engine/s2");
    if (!Trim(Options().PackageBaseUrl).empty())
      advice += TrFormat(";GPU 版也可以从 engine.packageBaseUrl 下载:kavro-server --home %s --download-engine cuda(或 vulkan)", FSearchDir);
  }
  return advice;
}

// ---- state -------------------------------------------------------------------------------

void TS2LocalEngine::SetState(TS2EngineState state, const std::string& detail) {
  {
    std::lock_guard lock(FLock);
    FState = state;
    FDetail = detail;
    FGone = false;
    // FReloading outlives only a change to esLoading; every other state ends the wait of the lines
    // held for a reload.
    if (state != esLoading) FReloading = false;
  }
  FStateChanged.notify_all();
  if (state != esReady) return;
  // The listener runs on the watcher thread with FLock free, so it may ask for State or Detail. It
  // must not call OnReady, which needs this lock, nor Start, Stop or Unload, which join the thread
  // it runs on.
  std::lock_guard lock(FListenerLock);
  if (FReadyListener) FReadyListener();
}

// Waits for a listener that is running, so once this returns the old one is no longer in use.
void TS2LocalEngine::OnReady(std::function<void()> listener) {
  std::lock_guard lock(FListenerLock);
  FReadyListener = std::move(listener);
}

// Acts only if the engine is still ready. Several requests may notice the same death, and the
// watcher may have moved on already; then the newer state stays and the answer is false.
bool TS2LocalEngine::LeaveReady(TS2EngineState state, const std::string& detail) {
  std::lock_guard lock(FLock);
  if (FState != esReady) return false;
  FState = state;
  FDetail = detail;
  // Marks a loss the watcher has not handled yet, so that CheckHealth words it as loading again.
  // The next SetState clears it.
  FGone = state == esLoading;
  if (FGone) FLoadStartMs = TickMs();
  FStateChanged.notify_all();
  return true;
}

TS2EngineState TS2LocalEngine::State() const { return Guarded(FState); }

std::string TS2LocalEngine::Detail() const {
  // What is missing is put in words when asked, in the language the reader has then.
  const TS2EngineState state = State();
  if (state == esMissing && !MissingWhat().empty()) return MissingAdvice();
  const std::string detail = Guarded(FDetail);
  // SetState stores an empty detail for ready, and the sentence is put together here from the
  // model, the port and the load time.
  if (state == esReady && detail.empty())
    return TrFormat("%s,端口 %d,加载用了 %.1f 秒", FileNameOf(ModelPath()), FPort.load(), FLoadedInSeconds.load());
  return detail;
}

std::string TS2LocalEngine::ModelPath() const { return Guarded(FModelPath); }

std::string TS2LocalEngine::EnginePath() const { return Guarded(FExePath); }

std::string TS2LocalEngine::CommandLine() const { return Guarded(FCommandLine); }

int TS2LocalEngine::ProcessId() const { return static_cast<int>(FProcess.Pid()); }

double TS2LocalEngine::LoadSeconds() const { return (TickMs() - FLoadStartMs.load()) / 1000.0; }

TEngineHealth TS2LocalEngine::CheckHealth() {
  TEngineHealth health;
  health.Backend = Name();
  health.ProbedAt = NowLocal();
  health.ExePath = ExeFor(Options().Compute);
  // A process that is gone is not ready, even before the watcher has noticed.
  const bool alive = ProcessAlive();
  // Fetched before the lock below, because Detail takes FLock itself.
  const std::string detail = Detail();
  std::lock_guard lock(FLock);
  health.Ready = FState == esReady && alive;
  // Loading again after the process was lost says so, counting from that restart.
  const bool again = FGone || FRestarts.load() > 0;
  health.Detail = FState == esLoading && again ? fmt::format("{} ({})", detail, TrFormat("%.0f 秒", LoadSeconds()))
                  : FState == esLoading        ? TrFormat("正在加载模型(已经 %.0f 秒)…", LoadSeconds())
                  : FState == esReady && !alive ? Tr("推理进程不见了——正在重启…")
                                                : detail;
  // -1 unless the watcher is sitting out a restart wait.
  health.RetryInMs = FState == esFailed ? RetryInMs() : -1;
  // Rounded up: 1 ms left reads as 1 second, 1500 ms as 2.
  if (health.RetryInMs >= 0) health.Detail += " " + TrFormat("%d 秒后再自动重启", (health.RetryInMs + 999) / 1000);
  return health;
}

// A code above 128 is 128 plus the signal that ended the process: SIGSEGV (11) gives 139, SIGKILL
// (9) gives 137. For "" the caller uses its wording without a reason.
std::string TS2LocalEngine::ExitCodeReason(int exitCode) {
  switch (exitCode) {
    case 128 + SIGSEGV:
    case 128 + SIGBUS: return Tr("引擎发生了访问冲突(模型文件可能已损坏)。");
    case 128 + SIGKILL: return Tr("内存不够,引擎启动不了。");
    case 128 + SIGILL:
      return Tr("这台电脑的 CPU 不支持引擎用到的指令集(非法指令)。请换一个计算后端,或者换一台更新的机器。");
    case 127: return Tr("引擎缺少它需要的共享库(C++ 运行库或 GPU 运行库不完整)。");
    case 128 + SIGABRT: return Tr("引擎栈溢出 / 缓冲区检查失败(参考音频太长时会这样)。");
    default: return "";
  }
}

// ---- the process ---------------------------------------------------------------------------

int TS2LocalEngine::PickPort() const {
  // A port counts as free when nothing answers on it. With FirstPort 9000 and PortCount 3 the
  // ports 9000, 9001 and 9002 are tried; 0 means that all of them answered.
  for (int port = FTiming.FirstPort; port < FTiming.FirstPort + FTiming.PortCount; ++port)
    if (!PortAnswers(port, FTiming.ConnectProbeMs)) return port;
  return 0;
}

// True means only that the process was started; WaitUntilReady finds out whether it serves. On
// false the state is already esFailed with the reason. Both paths must have been found by
// Discover.
bool TS2LocalEngine::Launch() {
  const int port = PickPort();
  FPort = port;
  // Asked before the process starts: whatever answers there now is another program, and
  // WaitUntilReady must not take it for the engine.
  FFallbackTaken = PortAnswers(FTiming.FallbackPort, FTiming.ConnectProbeMs);
  if (port == 0) {
    SetState(esFailed, TrFormat("端口 %d..%d 全被占用了——推理进程没地方放", FTiming.FirstPort,
                                FTiming.FirstPort + FTiming.PortCount - 1));
    return false;
  }
  const TEngineOptions options = Options();
  const std::string exe = EnginePath();
  const std::string model = ModelPath();
  // `argv` is what runs; `text` is only shown and logged. An option has to be added to both.
  std::vector<std::string> argv{exe, "--model", model, "--server", "--host", "127.0.0.1", "--port", std::to_string(port)};
  std::string text = fmt::sprintf("\"%s\" --model \"%s\" --server --host 127.0.0.1 --port %d", exe, model, port);
  if (!FTokenizerPath.empty()) {
    argv.insert(argv.end(), {"--tokenizer", FTokenizerPath});
    text += " --tokenizer " + Quoted(FTokenizerPath);
  }
  const auto addPair = [&](const char* flag, int value) {
    argv.insert(argv.end(), {flag, std::to_string(value)});
    text += fmt::sprintf(" %s %d", flag, value);
  };
  // The device index goes in under -c for CUDA and -v for Vulkan. The CPU back end passes -ngl 0
  // whatever GpuLayers says.
  switch (options.Compute) {
    case cbCpu: addPair("-ngl", 0); break;
    case cbCuda: addPair("-c", options.GpuDevice); addPair("-ngl", options.GpuLayers); break;
    case cbVulkan: addPair("-v", options.GpuDevice); addPair("-ngl", options.GpuLayers); break;
    default: break;
  }
  // With 0 or less no flag is passed and the engine decides for itself.
  if (options.Threads > 0) addPair("-threads", options.Threads);
  if (!options.ExtraArgs.empty()) {
    // The extra arguments are split into words; no shell ever sees them.
    for (auto& word : SplitCommandLine(options.ExtraArgs)) argv.push_back(std::move(word));
    text += " " + options.ExtraArgs;
  }
  {
    std::lock_guard lock(FLock);
    FCommandLine = text;
  }

  try {
    CreateDirectories(fs::path(FLogPath).parent_path().string());
  } catch (const std::exception&) {
    // without a log folder the server runs with its output inherited
  }
  int error = 0;
  // Tested first so that a missing or non-executable file is reported with its own errno. The
  // process gets the program's folder as its working directory.
  if (access(exe.c_str(), X_OK) != 0) {
    error = errno;
  } else if (FProcess.Start({argv, fs::path(exe).parent_path().string(), FLogPath}, error)) {
    if (options.Compute == cbCuda || options.Compute == cbVulkan)
      TAppLog::InfoFmt(kSource, "inference process started (pid %d, port %d): %s [%s, gpu #%d]", ProcessId(), port,
                       FileNameOf(model), ComputeBackendName(options.Compute), options.GpuDevice);
    else
      TAppLog::InfoFmt(kSource, "inference process started (pid %d, port %d): %s", ProcessId(), port, FileNameOf(model));
    TAppLog::InfoFmt(kSource, "command line: %s", text);
    return true;
  }
  SetState(esFailed, TrFormat("推理进程启动失败(errno %d):%s", error, exe));
  return false;
}

// True when the whole time has passed, false when a stop was asked for. Nobody notifies this
// private condition variable; the stop token itself wakes the wait, so stopping does not have to
// sit out a long sleep.
bool TS2LocalEngine::SleepUnlessStopped(std::stop_token stop, int ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; }) && !stop.stop_requested();
}

// Polls until the port answers, the process dies, the time is up or a stop is asked for. The time
// counts from FLoadStartMs, which the caller sets beforehand. After a stop the state is left
// alone, since Shutdown sets it.
bool TS2LocalEngine::WaitUntilReady(std::stop_token stop) {
  while (!stop.stop_requested() && TickMs() - FLoadStartMs.load() < FTiming.LoadLimitMs) {
    // Comes before the port checks, so that an answer from some other program is not taken for a
    // process already found dead.
    if (!ProcessAlive()) {
      const int code = FProcess.ExitCode();
      const std::string reason = ExitCodeReason(code);
      const std::string exe = EnginePath();
      SetState(esFailed, reason.empty()
                             ? TrFormat("推理进程退出了(代码 %d):它运行的是 %s,日志 %s", code, exe, FLogPath)
                             : TrFormat("推理进程退出了(代码 %d):%s 它运行的是 %s,日志 %s", code, reason, exe, FLogPath));
      TAppLog::ErrorFmt(kSource, "inference process exited with code %d; log: %s", code, FLogPath);
      return false;
    }
    // Covers an engine that ignores --port. The move needs the given port silent and the fallback
    // port answering now though it was silent before the launch: given 9000 and with fallback
    // 8000, FPort becomes 8000 and requests go there.
    if (!FFallbackTaken && FPort != FTiming.FallbackPort && !PortAnswers(FPort, FTiming.ConnectProbeMs) &&
        PortAnswers(FTiming.FallbackPort, FTiming.ConnectProbeMs)) {
      TAppLog::WarnFmt(kSource, "the inference process listens on port %d instead of the %d it was given; using %d",
                       FTiming.FallbackPort, FPort.load(), FTiming.FallbackPort);
      FPort = FTiming.FallbackPort;
    }
    if (PortAnswers(FPort, FTiming.ConnectProbeMs)) {
      const double seconds = LoadSeconds();
      // Stored before the state changes, because Detail shows it as soon as the engine is ready.
      FLoadedInSeconds = seconds;
      SetState(esReady, "");  // Detail() words it in the reader's language
      TAppLog::InfoFmt(kSource, "engine ready, loaded in %.1f s", seconds);
      return true;
    }
    SleepUnlessStopped(stop, FTiming.LoadPollMs);
  }
  if (!stop.stop_requested() && State() == esLoading)
    SetState(esFailed, TrFormat("模型过了 %d 秒还没加载好——请看 %s", FTiming.LoadLimitMs / 1000, FLogPath));
  return false;
}

bool TS2LocalEngine::StillRunningAfterFailure() {
  // A killed process closes its sockets a moment before it can be reaped: a connection
  // reset is given that moment to show whether the process died under the request.
  for (int waited = 0; waited < kDeathNoticeMs; waited += 20) {
    // Checked 25 times, 20 ms apart. A dead process is reported at once, while a living one costs
    // the failed request half a second.
    if (!ProcessAlive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ProcessAlive();
}

// A sliding window over the restart times. With MaxRestarts 3 and a window of 60000 ms, restarts
// at 0, 10000 and 20000 refuse a fourth at 30000; at 60000 the first drops out and one is allowed.
// It changes FRestartTicks, which belongs to the watcher while that runs.
bool TS2LocalEngine::RestartAllowed() {
  const std::int64_t now = TickMs();
  while (!FRestartTicks.empty() && now - FRestartTicks.front() >= FTiming.RestartWindowMs) FRestartTicks.pop_front();
  return static_cast<int>(FRestartTicks.size()) < FTiming.MaxRestarts;
}

// The oldest restart is at the front because times are appended in order. In the example above the
// answer at 30000 is 30000 ms.
int TS2LocalEngine::MsUntilRestartAllowed() const {
  if (FRestartTicks.empty()) return 0;
  return static_cast<int>(std::max<std::int64_t>(0, FRestartTicks.front() + FTiming.RestartWindowMs - TickMs()));
}

// The watcher thread's body. `ready` says whether the latest launch came up: if so, it sleeps and
// checks the process; if not, it goes on only when the process has died. Each pass that gets past
// these checks makes one restart.
void TS2LocalEngine::WatchProcess(std::stop_token stop) {
  bool ready = WaitUntilReady(stop);
  for (;;) {
    if (ready) {
      if (!SleepUnlessStopped(stop, FTiming.WatchPollMs)) return;
      if (ProcessAlive()) continue;
      TAppLog::WarnFmt(kSource, "inference process gone (auto-restarted %d time(s))", FRestarts.load());
    } else if (stop.stop_requested() || ProcessAlive()) {
      return;  // one that hangs while loading is left failed; one that died is started again
    }
    if (!RestartAllowed()) {
      // "failed" whatever a request had set meanwhile, until the oldest restart leaves the
      // window; a restart asked for by hand starts afresh at once.
      const int waitMs = MsUntilRestartAllowed();
      // After a failed load Detail still holds the exit reason, which tells more than the count of
      // restarts.
      const std::string why = ready ? TrFormat("推理进程反复退出(%d 次)- 请看 %s", static_cast<int>(FRestartTicks.size()), FLogPath)
                                    : Detail();
      // Set before the state, so that a health check that sees esFailed also finds the waiting
      // time.
      FRetryAtMs = TickMs() + waitMs;
      SetState(esFailed, why);
      TAppLog::ErrorFmt(kSource, "inference process keeps exiting; the next restart is in %d s", (waitMs + 999) / 1000);
      const bool waited = SleepUnlessStopped(stop, waitMs);
      FRetryAtMs = 0;
      if (!waited) return;
      // Called for its clean-up, not its answer: it drops the restart that has just left the
      // window.
      RestartAllowed();
    }
    if (stop.stop_requested()) return;
    // Recorded before the launch, so attempts that fail to start count towards the limit too.
    FRestartTicks.push_back(TickMs());
    const int attempt = ++FRestarts;
    SetState(esLoading, TrFormat("推理进程不见了——第 %d 次重启…", attempt));
    FProcess.Kill();
    // Without a fresh start time the new attempt would be measured from the earlier load and could
    // run out of time at once.
    FLoadStartMs = TickMs();
    // One that dies while loading counts as another exit.
    ready = Launch() && WaitUntilReady(stop);
    if (ready) TAppLog::InfoFmt(kSource, "inference process restarted and ready (attempt %d)", attempt);
  }
}

// FRetryAtMs is 0 while no wait is pending, which is reported as -1; 0 means the restart is due.
int TS2LocalEngine::RetryInMs() const {
  const std::int64_t at = FRetryAtMs.load();
  return at == 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, at - TickMs()));
}

// The caller holds FControlLock. The watcher is joined before the kill, else it would take the
// death for a crash and start the process again. The state comes last, so nothing the watcher set
// on its way out remains.
void TS2LocalEngine::Shutdown(TS2EngineState state, const std::string& detail) {
  if (FProbeThread.joinable()) {
    FProbeThread.request_stop();
    FProbeThread.join();
  }
  FProcess.Kill();
  SetState(state, detail);
}

// Also serves as restart, since whatever runs is shut down first. The paths are searched afresh
// each time, so newly added files are found.
void TS2LocalEngine::Start() {
  std::lock_guard control(FControlLock);
  // Read before Shutdown, which overwrites the state.
  const bool serving = State() == esReady;
  Shutdown(esMissing, Tr("已停止"));
  if (!Discover()) {
    const std::string missing = MissingWhat();
    SetState(esMissing, "");  // Detail() says what is missing, in the reader's language
    TAppLog::WarnFmt(kSource, "model files incomplete (missing %s); falling back to placeholder audio", missing);
    return;
  }
  SetState(esLoading, Tr("正在加载模型…"));
  {
    // Lines asked while a serving engine loads again (its settings changed) wait for it.
    std::lock_guard lock(FLock);
    FReloading = serving;
  }
  FRestarts = 0;
  FRestartTicks.clear();  // no watcher runs here
  FLoadStartMs = TickMs();
  // If this first launch fails, no watcher exists and nothing tries again by itself; the engine
  // stays failed until it is started anew.
  if (Launch()) FProbeThread = std::jthread([this](std::stop_token stop) { WatchProcess(stop); });
}

void TS2LocalEngine::Stop() {
  std::lock_guard control(FControlLock);
  Shutdown(esMissing, Tr("已停止"));
}

// Differs from Stop in the state it leaves, which makes Synthesize tell the user to load the model
// again. With the watcher gone, only Start brings the process back.
void TS2LocalEngine::Unload() {
  std::lock_guard control(FControlLock);
  Shutdown(esUnloaded, Tr("模型已卸载——内存已释放"));
  TAppLog::Info(kSource, "model unloaded on request, memory released");
}

// ---- one request -------------------------------------------------------------------------

TPcmBuffer TS2LocalEngine::Synthesize(const TS2Params& params, const TVoiceHint& hint) {
  if (Trim(params.Text).empty()) ETtsError::Raise_(ecEmptyText, Tr("没有要合成的文字"));
  TS2EngineState state;
  std::string detail;
  {
    std::unique_lock lock(FLock);
    // Only a reload of an engine that was serving is waited for, up to the request timeout. During
    // a first load or a restart after a crash the line is refused at once.
    if (FState == esLoading && FReloading)
      FStateChanged.wait_for(lock, std::chrono::milliseconds(Options().TimeoutMs), [this] { return FState != esLoading; });
    // State and detail are copied under one lock, so the message belongs to the state it is raised
    // for.
    state = FState;
    detail = FDetail;
  }
  switch (state) {
    case esMissing: ETtsError::Raise_(ecEngineNotConnected, TrFormat("引擎不完整:%s", MissingAdvice()));
    case esLoading:
      ETtsError::Raise_(ecEngineNotConnected, TrFormat("模型还在加载(已经 %.0f 秒),请稍后再试", LoadSeconds()));
    case esFailed: ETtsError::Raise_(ecEngineNotConnected, detail);
    case esUnloaded: ETtsError::Raise_(ecEngineNotConnected, Tr("模型已卸载。请先在“服务”页按“加载模型”(或重启引擎:POST /v1/engine/restart)。"));
    case esReady: break;
  }
  if (params.ReferenceAudio.empty() && params.VoiceProfile.empty())
    TAppLog::WarnFmt(kSource, "no reference audio for this request; the model picks the voice itself (voice: %s)",
                     hint.Display);

  // Read for each request, because a restart may have picked another port.
  const std::string url = fmt::format("http://127.0.0.1:{}/generate", FPort.load());
  // No lock is held during the transfer, so Stop does not wait for it; a process killed meanwhile
  // shows up below as a failed transfer.
  const THttpResponse response =
      HttpPostMultipart(url, BuildGenerateForm(params), THttpOptions(FTiming.RequestConnectMs, Options().TimeoutMs));
  if (!response.Transferred) {
    if (!StillRunningAfterFailure()) {
      // Refuses the next lines at once instead of letting them fail until the watcher's next look.
      // The restart itself is left to the watcher, and if the engine was stopped on purpose this
      // changes nothing.
      LeaveReady(esLoading, Tr("推理进程不见了——正在重启…"));
      ETtsError::Raise_(ecEngineNotConnected,
                        Tr("推理进程不见了(崩溃或被杀掉了);它会自动重启,请过几秒再试。") + "\r\n" +
                            TrFormat("原因请看 %s", FLogPath));
    }
    ETtsError::Raise_(ecEngineFailed, TrFormat("和推理进程通信失败:%s(日志 %s)", FailureText(response), FLogPath));
  }
  // The engine's own error text is in the body and is passed on in the message.
  if (response.Status != 200)
    ETtsError::Raise_(ecEngineFailed, TrFormat("推理进程返回了 %d:%s", static_cast<int>(response.Status), response.Body));
  TPcmBuffer pcm;
  // Status 200 alone is not enough: an empty or foreign body is refused here instead of being
  // returned as sound.
  if (!ParseWav(TBytes(response.Body.begin(), response.Body.end()), pcm))
    ETtsError::Raise_(ecEngineFailed,
                      TrFormat("推理进程返回的 %d 字节不是可识别的 WAV", static_cast<int>(response.Body.size())));
  return pcm;
}

}  // namespace kavro
