#pragma once
// Which published model variant suits this machine: by the GPU's memory when there is a GPU
// that tells, else by system memory (the model then runs on the CPU).
#include <cstdint>
#include <string>

namespace kavro {

// The variant id for a GPU with `gpuBytes` of memory (0: none known), else for a CPU machine
// with `systemBytes` of memory.
std::string ModelForMemory(std::int64_t gpuBytes, std::int64_t systemBytes);
// ModelForMemory of this machine. Never waits: NVIDIA's memory is asked for once in the
// background, and counts once it has answered.
std::string ModelForThisMachine();
std::int64_t SystemMemoryBytes();

}  // namespace kavro
