/*
 * Runs a helper program for a GPU back end, turns its text output into a device list and caches
 * that list. Request starts a detached thread that runs the program, parses what it printed, turns
 * to the engine's log when that gave no device, stores the result under the lock and then posts
 * the callback. Cached and Probed read the same state. The two line parsers serve both the
 * helper's output and the log. The memory and vendor functions at the end stand apart from the
 * cache and look at sysfs or run the NVIDIA tool on each call.
 */
#include "engine/gpu_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

// Must come before the include: pcre2.h maps its plain function names to the 8-bit versions from
// this width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "config/app_config.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "types/text.h"

namespace kavro {
namespace {

constexpr const char* kSource = "gpu";

// One compiled pattern, matched against whole lines; group texts come back in `groups`.
class TPattern {
 public:
  // A pattern that does not compile leaves FCode null, and Match then answers false for it; the
  // error code and offset are dropped.
  explicit TPattern(const char* pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &code, &offset,
                          nullptr);
  }
  ~TPattern() { pcre2_code_free(FCode); }
  TPattern(const TPattern&) = delete;
  TPattern& operator=(const TPattern&) = delete;

  // Searches anywhere in the text unless the pattern anchors itself. `groups` is left as it was
  // when nothing matches. With PCRE2_UTF, text that is not valid UTF-8 is an error inside
  // pcre2_match and so counts as no match.
  bool Match(const std::string& text, std::vector<std::string>* groups = nullptr) const {
    if (!FCode) return false;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(FCode, nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, data.get(), nullptr);
    if (rc <= 0) return false;
    if (groups) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      groups->clear();
      // rc is the highest group that took part plus one, so unset groups at the end are absent and
      // an unset one in between becomes "". Indexing a fixed group is sound only when the pattern
      // cannot match without it.
      for (int i = 0; i < rc; ++i)
        groups->push_back(ov[2 * i] == PCRE2_UNSET ? "" : text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    return true;
  }

 private:
  pcre2_code* FCode = nullptr;
};

bool ParseIndex(const std::string& text, int& index) { return ParseInt(Trim(text), index); }

// A final newline adds no empty line: "a\r\nb\n" gives "a" and "b". Empty lines in between are
// kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Reads the child's output until it closes the pipe or the deadline passes.
std::string ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  std::string text;
  char buffer[4095];
  for (;;) {
    // Worked out again on each turn, so a child that keeps trickling output cannot stretch the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return text;
    }
    pollfd p{fd, POLLIN, 0};
    // Slices of at most 200 ms also keep the value well inside poll's int.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) return text;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that no write end of the pipe is open any more. A read error ends the loop the same
    // way, with the text gathered so far.
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string TGpuDevice::Display() const {
  std::string text = std::to_string(Index) + " — " + Name;
  if (Integrated) text += "  (" + Tr("核显") + ")";
  return text;
}

// The name doubles as the folder under the engine directory and as the probe program's argument.
std::string BackendName(TComputeBackend backend) {
  return backend == cbCuda ? "cuda" : backend == cbVulkan ? "vulkan" : "";
}

// "ggml_vulkan: 1 = Some GPU (driver) | uma: 1 | fp16: 1" gives index 1, name "Some GPU" and
// Integrated true. `device` is written only on success.
bool ParseVulkanLine(const std::string& line, TGpuDevice& device) {
  static const std::string kPrefix = "ggml_vulkan:";
  // Statics are initialised once even if two probe threads arrive together, and Match creates its
  // own match data, so the threads can share the compiled pattern.
  static const TPattern kUma("uma:\\s*1");
  if (line.rfind(kPrefix, 0) != 0) return false;
  const std::string rest = Trim(line.substr(kPrefix.size()));
  const auto eq = rest.find(" = ");
  int index = 0;
  if (eq == std::string::npos || !ParseIndex(rest.substr(0, eq), index)) return false;
  const std::string r = rest.substr(eq + 3);
  std::string name = Trim(r.substr(0, r.find('|')));
  // Cuts at the last bracket, so "GPU(R) X (driver)" keeps "GPU(R) X". A name that begins with its
  // only bracket is left whole rather than emptied.
  if (const auto paren = name.rfind('('); paren != std::string::npos && paren > 0) name = TrimRight(name.substr(0, paren));
  if (name.empty()) return false;
  device = TGpuDevice{index, name, cbVulkan, kUma.Match(r)};
  return true;
}

// "  Device 0: Some GPU, 12288 MiB" gives index 0 and "Some GPU"; the text from the first comma on
// is dropped.
bool ParseCudaLine(const std::string& line, TGpuDevice& device) {
  static const TPattern kDevice("^\\s*Device\\s+(\\d+):\\s*(.+)$");
  std::vector<std::string> groups;
  int index = 0;
  if (!kDevice.Match(line, &groups) || !ParseIndex(groups[1], index)) return false;
  const std::string name = Trim(groups[2].substr(0, groups[2].find(',')));
  if (name.empty()) return false;
  device = TGpuDevice{index, name, cbCuda, false};
  return true;
}

// Index and back end together are the key: CUDA device 0 and Vulkan device 0 are two entries.
void AddDevice(TGpuDevices& devices, const TGpuDevice& device) {
  for (const auto& d : devices)
    if (d.Index == device.Index && d.Backend == device.Backend) return;
  devices.push_back(device);
}

TGpuDevices ParseDeviceLines(const std::vector<std::string>& lines) {
  TGpuDevices devices;
  for (const auto& line : lines) {
    TGpuDevice device;
    if (ParseVulkanLine(line, device) || ParseCudaLine(line, device)) AddDevice(devices, device);
  }
  return devices;
}

// The text mixes two kinds of line. Tab-separated rows such as "0\tSome GPU" make the devices; the
// GPU library's own lines only supply Integrated for the same index and back end. Without rows the
// result is empty, whatever the library printed.
TGpuDevices ParseProbeOutput(const std::string& text, TComputeBackend backend) {
  const auto lines = SplitLines(text);
  const TGpuDevices diagnostics = ParseDeviceLines(lines);
  TGpuDevices devices;
  for (const auto& line : lines) {
    const auto parts = SplitText(line, '\t');
    int index = 0;
    if (parts.size() < 2 || !ParseIndex(parts[0], index)) continue;
    const std::string name = Trim(parts[1]);
    if (name.empty()) continue;
    TGpuDevice device{index, name, backend, false};
    for (const auto& d : diagnostics)
      if (d.Backend == backend && d.Index == index) device.Integrated = d.Integrated;
    AddDevice(devices, device);
  }
  return devices;
}

TGpuDevices DevicesFromLog(TComputeBackend backend) {
  const std::string path = TAppConfig::LogsDir() + "s2-engine.log";
  if (!FileExists(path)) return {};
  const TBytes bytes = ReadFileBytes(path);
  TGpuDevices devices;
  for (const auto& d : ParseDeviceLines(SplitLines(std::string(bytes.begin(), bytes.end()))))
    if (d.Backend == backend) devices.push_back(d);
  return devices;
}

namespace {

// What a program prints (stdout and stderr) before it ends or the deadline passes; "" when it
// cannot start. A program past its deadline is killed, and the log says so under `name`.
std::string RunForOutput(const std::vector<std::string>& argv, const std::string& workDir, int limitMs,
                         const std::string& name) {
  // One deadline covers the start, the reading and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int fds[2];
  // O_CLOEXEC keeps both ends out of processes that other threads start meanwhile; a stray copy of
  // the write end would hold back the end of file until the deadline.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  TChildProcess child;
  TSpawnSpec spec;
  spec.Argv = argv;
  spec.WorkDir = workDir;
  spec.OutputFd = fds[1];
  int error = 0;
  // The parent's write end is closed right after this, started or not: while it is open, reading
  // fds[0] can never reach the end of file.
  const bool started = child.Start(spec, error);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return "";
  }
  bool timedOut = false;
  std::string text = ReadUntil(fds[0], deadline, timedOut);
  ::close(fds[0]);
  // A program may close its output and still run, so the time left is spent waiting for its exit.
  while (!timedOut && child.Alive()) {
    if (std::chrono::steady_clock::now() >= deadline) timedOut = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The text read before the deadline is still returned after the kill.
  if (timedOut) {
    child.Kill();
    TAppLog::Warn(kSource, name + " timed out, killed");
  }
  return text;
}

}  // namespace

std::string RunProbe(TComputeBackend backend, int limitMs) {
  const std::string program = ProgramFile("KAVRO.GpuProbe");
  if (!FileExists(program)) return "";
  std::string engine = TAppConfig::EngineDir() + BackendName(backend);
  // A build in its own cuda/ or vulkan/ folder is preferred to the common engine folder.
  if (!DirectoryExists(engine)) engine = TAppConfig::EngineDir();
  if (engine.size() > 1 && engine.back() == '/') engine.pop_back();
  return RunForOutput({program, BackendName(backend), engine}, TAppConfig::ExeDir(), limitMs, "gpu probe");
}

// A back end goes from neither container to InFlight and then to Cache. An entry in Cache means
// "probed" even when its list is empty.
struct TGpuProbe::TState {
  // Guards Cache and InFlight; held only for lookups and updates.
  std::mutex Lock;
  std::map<TComputeBackend, TGpuDevices> Cache;  // guarded by Lock
  std::set<TComputeBackend> InFlight;            // guarded by Lock
};

namespace {

// Holds its own reference to the state. After an exception an empty list is cached all the same,
// so the back end is not probed again.
void ProbeThread(const std::shared_ptr<TGpuProbe::TState>& state, TComputeBackend backend, int limitMs,
                 const std::function<void()>& onDone) {
  TGpuDevices devices;
  try {
    if (const std::string text = RunProbe(backend, limitMs); !text.empty()) devices = ParseProbeOutput(text, backend);
    if (devices.empty()) devices = DevicesFromLog(backend);
    TAppLog::InfoFmt(kSource, "probed %s: %d device(s)", BackendName(backend), devices.size());
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "gpu probe failed (%s): %s", BackendName(backend), e.what());
  }
  {
    // Both changes happen under one lock, so Request finds no gap between "in flight" and "cached"
    // in which it would start a second probe.
    std::lock_guard guard(state->Lock);
    state->Cache[backend] = devices;
    state->InFlight.erase(backend);
  }
  // Comes after the lock is released and the result stored, so the callback can call Cached or
  // Request.
  if (onDone) TAppLog::Post(onDone);
}

}  // namespace

TGpuProbe::TGpuProbe() : FState(std::make_shared<TState>()) {}

TGpuProbe& TGpuProbe::Shared() {
  static TGpuProbe probe;
  return probe;
}

bool TGpuProbe::Request(TComputeBackend backend, std::function<void()> onDone) {
  if (backend != cbCuda && backend != cbVulkan) return false;
  {
    std::lock_guard guard(FState->Lock);
    // Check and insert share one lock, so of two callers at once only one starts a probe. The
    // callback of a refused request is dropped, not queued.
    if (FState->Cache.count(backend) || FState->InFlight.count(backend)) return false;
    FState->InFlight.insert(backend);
  }
  // LimitMs is copied here; a later change does not reach a running probe.
  std::thread(ProbeThread, FState, backend, LimitMs, std::move(onDone)).detach();
  return true;
}

// An empty list means either "not probed yet" or "no device found"; Probed tells the two apart.
TGpuDevices TGpuProbe::Cached(TComputeBackend backend) const {
  std::lock_guard guard(FState->Lock);
  const auto it = FState->Cache.find(backend);
  return it == FState->Cache.end() ? TGpuDevices{} : it->second;
}

bool TGpuProbe::Probed(TComputeBackend backend) const {
  std::lock_guard guard(FState->Lock);
  return FState->Cache.count(backend) > 0;
}

bool RequestProbe(TComputeBackend backend, std::function<void()> onDone) {
  return TGpuProbe::Shared().Request(backend, std::move(onDone));
}

TGpuDevices CachedDevices(TComputeBackend backend) { return TGpuProbe::Shared().Cached(backend); }

bool HasProbed(TComputeBackend backend) { return TGpuProbe::Shared().Probed(backend); }

std::int64_t AmdGpuMemoryBytes(const std::string& sysRoot) {
  std::int64_t largest = 0;
  std::error_code error;
  // With the error code a missing or unreadable folder gives an empty walk instead of an
  // exception. Entries without the memory file fail the read below and are passed over.
  for (const auto& card : std::filesystem::directory_iterator(sysRoot + "/class/drm", error)) {
    std::ifstream total(card.path() / "device" / "mem_info_vram_total");
    std::int64_t bytes = 0;
    if (total >> bytes) largest = std::max(largest, bytes);
  }
  return largest;
}

std::int64_t NvidiaGpuMemoryBytes(const std::string& nvidiaSmi) {
  if (nvidiaSmi.empty() || !FileExists(nvidiaSmi)) return 0;
  // One line of MiB per device.
  std::istringstream lines(
      RunForOutput({nvidiaSmi, "--query-gpu=memory.total", "--format=csv,noheader,nounits"}, "/", 5000, "nvidia-smi"));
  std::int64_t largest = 0;
  for (std::string line; std::getline(lines, line);) {
    char* end = nullptr;
    const long long mib = std::strtoll(line.c_str(), &end, 10);
    // The text includes stderr, and a line that does not start with a number leaves `end` at its
    // beginning and is ignored. "12288" becomes 12288 * 1048576 = 12884901888 bytes.
    if (end != line.c_str() && mib > 0) largest = std::max<std::int64_t>(largest, mib * 1048576LL);
  }
  return largest;
}

std::int64_t GpuMemoryBytes(const std::string& sysRoot, const std::string& nvidiaSmi) {
  return std::max(AmdGpuMemoryBytes(sysRoot), NvidiaGpuMemoryBytes(nvidiaSmi));
}

bool NvidiaDevicePresent(const std::string& sysRoot) {
  std::error_code error;
  for (const auto& device : std::filesystem::directory_iterator(sysRoot + "/bus/pci/devices", error)) {
    std::ifstream vendor(device.path() / "vendor");
    std::string id;
    // Extraction stops at white space, so the newline that ends the sysfs file does not upset the
    // comparison.
    if (vendor >> id && LowerAscii(id) == "0x10de") return true;
  }
  return false;
}

}  // namespace kavro
