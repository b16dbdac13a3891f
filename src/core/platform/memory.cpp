#include "platform/memory.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>

namespace kavro {

namespace {

// Every few seconds the free memory of every allocator arena goes back to the kernel: within
// a burst freed blocks are reused warm, and what a burst left behind does not stay resident.
class TTrimmer {
 public:
  TTrimmer()
      : FThread([this](std::stop_token stop) {
          std::mutex lock;  // only for the wait
          std::unique_lock held(lock);
          for (;;) {
            FWake.wait_for(held, stop, kEvery, [] { return false; });
            if (stop.stop_requested()) return;
            malloc_trim(0);
          }
        }) {}

 private:
  static constexpr std::chrono::seconds kEvery{3};
  std::condition_variable_any FWake;
  std::jthread FThread;  // last: stopped and joined before the condition goes
};

}  // namespace

void TuneMemoryAllocator() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // A thread's arena keeps up to this much free space at its top, which no trim reaches; a
  // few arenas shared by all threads keep that bounded.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 8);
  static TTrimmer trimmer;
}

void ReturnFreeMemory() { malloc_trim(0); }

void RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace kavro
