#pragma once
// Which CUDA or Vulkan devices the installed engine build can see. The GPU libraries are
// loaded only in the separate probe program, so a faulty driver cannot take the service
// down; its output (or, failing that, the engine's own log) gives the device list, which
// is kept per back end for the rest of the program's life.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

struct TGpuDevice {
  int Index = 0;
  std::string Name;
  TComputeBackend Backend = cbCuda;
  bool Integrated = false;

  // "1 — Intel(R) UHD Graphics  (iGPU)"
  std::string Display() const;
};

using TGpuDevices = std::vector<TGpuDevice>;

std::string BackendName(TComputeBackend backend);

bool ParseVulkanLine(const std::string& line, TGpuDevice& device);
bool ParseCudaLine(const std::string& line, TGpuDevice& device);
// The first device with an index and back end wins.
void AddDevice(TGpuDevices& devices, const TGpuDevice& device);
TGpuDevices ParseDeviceLines(const std::vector<std::string>& lines);
TGpuDevices ParseProbeOutput(const std::string& text, TComputeBackend backend);
// The devices of that back end that the engine's log names.
TGpuDevices DevicesFromLog(TComputeBackend backend);
// The probe program's output, or "" when it is missing, cannot start or says nothing.
std::string RunProbe(TComputeBackend backend, int limitMs);

class TGpuProbe {
 public:
  static TGpuProbe& Shared();

  // False, doing nothing, for a back end that is not a GPU one, already probed or being
  // probed. The callback goes through the host's dispatcher when the probe has ended.
  bool Request(TComputeBackend backend, std::function<void()> onDone);
  TGpuDevices Cached(TComputeBackend backend) const;
  bool Probed(TComputeBackend backend) const;
  int LimitMs = 20000;  // the probe program's whole run, reading included; set before Request

  TGpuProbe();
  struct TState;

 private:
  // Shared with running probe threads, which may outlive this object.
  std::shared_ptr<TState> FState;
};

// The memory of the largest GPU in bytes, 0 when none tells: amdgpu's from its sysfs files under
// `sysRoot` (read at once), NVIDIA's from its driver's tool (a process, up to 5 s), and the
// larger of both.
std::int64_t AmdGpuMemoryBytes(const std::string& sysRoot = "/sys");
std::int64_t NvidiaGpuMemoryBytes(const std::string& nvidiaSmi = "/usr/bin/nvidia-smi");
std::int64_t GpuMemoryBytes(const std::string& sysRoot, const std::string& nvidiaSmi);

// Whether a PCI device of NVIDIA's (vendor 0x10de) shows under `sysRoot`/bus/pci/devices,
// driver or not: a CUDA engine has nothing to run on without one.
bool NvidiaDevicePresent(const std::string& sysRoot = "/sys");

// The process-wide probe.
bool RequestProbe(TComputeBackend backend, std::function<void()> onDone);
TGpuDevices CachedDevices(TComputeBackend backend);
bool HasProbed(TComputeBackend backend);

}  // namespace kavro
