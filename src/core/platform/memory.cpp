#include "platform/memory.h"

#include <malloc.h>

namespace kavro {

void TuneMemoryAllocator() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
}

}  // namespace kavro
