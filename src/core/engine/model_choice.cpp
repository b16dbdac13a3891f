#include "engine/model_choice.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "engine/gpu_probe.h"
#include "types/model_rows.h"

namespace kavro {
namespace {

// The largest published variant advised for `memory` in that column; the smallest published one
// when none is.
std::string BestFit(std::int64_t TModelRow::*least, std::int64_t memory) {
  const TModelRow* best = nullptr;
  const TModelRow* smallest = nullptr;
  for (const TModelRow& row : kModelRows) {
    if (!row.Published) continue;
    if (!smallest || row.SizeBytes < smallest->SizeBytes) smallest = &row;
    if (row.*least >= 0 && memory >= row.*least && (!best || row.SizeBytes > best->SizeBytes)) best = &row;
  }
  return (best ? best : smallest)->Id;
}

// NVIDIA's memory comes from a process that may take seconds: it is asked once, on a thread of
// its own, so that nobody reading the advice waits for it. -1 until it has answered.
std::atomic<std::int64_t> gNvidiaBytes{-1};

std::int64_t NvidiaBytesSoFar() {
  static std::once_flag asked;
  std::call_once(asked, [] { std::thread([] { gNvidiaBytes = NvidiaGpuMemoryBytes(); }).detach(); });
  return std::max<std::int64_t>(gNvidiaBytes.load(), 0);
}

}  // namespace

std::string ModelForMemory(std::int64_t gpuBytes, std::int64_t systemBytes) {
  return gpuBytes > 0 ? BestFit(&TModelRow::LeastGpuMemory, gpuBytes) : BestFit(&TModelRow::LeastCpuMemory, systemBytes);
}

std::int64_t SystemMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<std::int64_t>(pages) * size : 0;
}

std::string ModelForThisMachine() {
  static const std::int64_t amd = AmdGpuMemoryBytes();
  static const std::int64_t system = SystemMemoryBytes();
  return ModelForMemory(std::max(amd, NvidiaBytesSoFar()), system);
}

}  // namespace kavro
