#pragma once
// The supervisor's heartbeat, sent only while the service proves healthy: twice per
// interval the check runs, and a passing check sends one beat. A stuck service stops
// beating, and the supervisor restarts it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kavro {

class THealthWatchdog {
 public:
  THealthWatchdog(int intervalMs, std::function<bool()> healthy, std::function<void()> beat);
  ~THealthWatchdog();
  THealthWatchdog(const THealthWatchdog&) = delete;
  THealthWatchdog& operator=(const THealthWatchdog&) = delete;

 private:
  void Run(int intervalMs);

  std::function<bool()> FHealthy;
  std::function<void()> FBeat;
  std::mutex FLock;  // guards FStopping
  std::condition_variable FWake;
  bool FStopping = false;  // guarded by FLock
  std::thread FThread;
};

}  // namespace kavro
