#include "service/health_watchdog.h"

#include <chrono>

namespace kavro {

THealthWatchdog::THealthWatchdog(int intervalMs, std::function<bool()> healthy, std::function<void()> beat)
    : FHealthy(std::move(healthy)), FBeat(std::move(beat)) {
  // With an interval of 0 no thread starts and no beat is sent.
  if (intervalMs > 0) FThread = std::thread([this, intervalMs] { Run(intervalMs); });
}

THealthWatchdog::~THealthWatchdog() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void THealthWatchdog::Run(int intervalMs) {
  // 30000 gives a check every 15000 ms; the minimum of 1 keeps an interval of 1 from becoming a
  // wait of 0.
  const auto period = std::chrono::milliseconds(std::max(intervalMs / 2, 1));
  for (;;) {
    // Runs without the lock, so the destructor can set FStopping meanwhile, though its join waits
    // for the check to return.
    if (FHealthy()) FBeat();
    std::unique_lock lock(FLock);
    if (FWake.wait_for(lock, period, [this] { return FStopping; })) return;
  }
}

}  // namespace kavro
