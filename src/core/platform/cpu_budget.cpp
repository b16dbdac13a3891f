/*
 * Combines the scheduler's affinity mask, the hardware thread count and the cgroup quota into one
 * core count. Each source answers 0 or empty text when it knows nothing, so UsableCores and
 * QuotaCores simply fall through to the next. Nothing is cached: the sources are read again on
 * each call.
 */
#include "platform/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavro {
namespace {

// A file that cannot be opened gives empty text, which CoresOfQuota turns into 0.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be a number: "max" fails here, while "-1" parses and is left to the caller.
bool ParseCount(std::string_view text, long long& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

int AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The quota of the process's cgroup: v2 first, then v1's cfs files.
int QuotaCores() {
  const std::string group = CgroupOf(ReadSmallFile("/proc/self/cgroup"));
  if (!group.empty())
    if (const int cores = CoresOfQuota(ReadSmallFile("/sys/fs/cgroup" + group + "/cpu.max")); cores > 0) return cores;
  if (const int cores = CoresOfQuota(ReadSmallFile("/sys/fs/cgroup/cpu.max")); cores > 0) return cores;
  std::string quota = ReadSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::string period = ReadSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  // On empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase stays valid.
  for (std::string* text : {&quota, &period}) text->erase(text->find_last_not_of(" \n") + 1);
  return CoresOfQuota(quota + " " + period);
}

}  // namespace

int CoresOfQuota(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!ParseCount(cpuMax.substr(0, space), quota) || !ParseCount(cpuMax.substr(space + 1), period)) return 0;
  if (quota <= 0 || period <= 0) return 0;  // "max", or v1's -1: no quota
  // Rounds up: 150000 over 100000 is 249999 / 100000 = 2. The cap keeps the cast within int.
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 16));
}

std::string CgroupOf(std::string_view procSelfCgroup) {
  std::size_t from = 0;
  while (from < procSelfCgroup.size()) {
    const std::size_t end = std::min(procSelfCgroup.find('\n', from), procSelfCgroup.size());
    const std::string_view line = procSelfCgroup.substr(from, end - from);
    // The root group "/" becomes empty, so QuotaCores goes straight to the top-level cpu.max.
    if (line.rfind("0::", 0) == 0 && line.size() > 3 && line[3] == '/') return std::string(line.substr(3) == "/" ? "" : line.substr(3));
    from = end + 1;
  }
  return "";
}

int UsableCores() {
  int cores = AffinityCores();
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may also give 0; then the quota alone decides, or the final max gives 1.
  if (const int quota = QuotaCores(); quota > 0) cores = cores > 0 ? std::min(cores, quota) : quota;
  return std::max(cores, 1);
}

}  // namespace kavro
