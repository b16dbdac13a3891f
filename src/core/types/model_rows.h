#pragma once
// The model variants that exist, as plain rows: the download catalogue lists them, and the
// choice of the variant for a machine reads which are published and what each needs.
#include <cstdint>

namespace kavro {

struct TModelRow {
  const char* Id;
  std::int64_t SizeBytes;
  const char* Note;  // catalogue key
  bool Published;    // in the default model repository; the others only where a mirror has them
  // The least memory it is advised for, on a GPU and (run on the CPU) in system memory; -1:
  // not advised there. A variant needs its file in memory and room for the context beside it.
  std::int64_t LeastGpuMemory;
  std::int64_t LeastCpuMemory;
};

inline constexpr std::int64_t kRowGiB = 1073741824;

// In the catalogue's order. On a CPU speed goes with the file's size, so the unquantised model
// is never advised there.
inline constexpr TModelRow kModelRows[] = {
    {"q4_k_m", 3833258312LL, "3-4 GB 显存 / CPU 运行首选", false, -1, -1},
    {"q5_k_m", 4327179551LL, "4-6 GB 显存", false, -1, -1},
    {"q6_k", 4864050463LL, "6-8 GB 显存 · 推荐", true, 0, 0},
    {"q8_0", 6045166469LL, "8 GB 以上显存", true, 8 * kRowGiB, 16 * kRowGiB},
    {"q3_k", 3253437727LL, "显存紧张时使用，音质下降", false, -1, -1},
    {"q2_k", 2770253906LL, "体积最小，音质明显下降", false, -1, -1},
    {"f16", 10640781476LL, "未量化，音质最佳，需要 10 GB 以上显存", true, 12 * kRowGiB, -1},
};

}  // namespace kavro
