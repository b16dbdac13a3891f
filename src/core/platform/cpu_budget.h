#pragma once
// How many cores this process may use: those of its CPU affinity (taskset, systemd's
// CPUAffinity=, a container's cpuset), held to its cgroup's CPU quota (cpu.max, or the older
// cfs quota), never fewer than one. The machine's own count is only the last resort.
#include <string>
#include <string_view>

namespace kavro {

// The cores the process may use now.
int UsableCores();
// A cgroup v2 cpu.max text ("max 100000", "150000 100000") as whole cores, rounded up; 0 for
// no quota or text that is none.
int CoresOfQuota(std::string_view cpuMax);
// The cgroup v2 folder of this process from the text of /proc/self/cgroup ("0::/system.slice/x");
// empty when it has none.
std::string CgroupOf(std::string_view procSelfCgroup);

}  // namespace kavro
