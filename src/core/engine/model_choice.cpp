#include "engine/model_choice.h"

#include <unistd.h>

#include "engine/gpu_probe.h"

namespace kavro {
namespace {

constexpr std::int64_t kGiB = 1073741824;

struct TFit {
  const char* Id;
  std::int64_t LeastMemory;
};

// Only the variants the model repository publishes (f16, q8_0, q6_k), best first; a variant
// needs its file size in memory and room for the context beside it.
constexpr TFit kGpuFits[] = {{"f16", 12 * kGiB}, {"q8_0", 8 * kGiB}, {"q6_k", 0}};
// On a CPU speed goes with the file's size, so the unquantised model is never the choice.
constexpr TFit kCpuFits[] = {{"q8_0", 16 * kGiB}, {"q6_k", 0}};

template <std::size_t N>
std::string BestFit(const TFit (&fits)[N], std::int64_t memory) {
  for (const TFit& fit : fits)
    if (memory >= fit.LeastMemory) return fit.Id;
  return fits[N - 1].Id;
}

}  // namespace

std::string ModelForMemory(std::int64_t gpuBytes, std::int64_t systemBytes) {
  return gpuBytes > 0 ? BestFit(kGpuFits, gpuBytes) : BestFit(kCpuFits, systemBytes);
}

std::int64_t SystemMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<std::int64_t>(pages) * size : 0;
}

std::string ModelForThisMachine() {
  static const std::string choice = ModelForMemory(GpuMemoryBytes(), SystemMemoryBytes());
  return choice;
}

}  // namespace kavro
