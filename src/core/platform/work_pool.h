#pragma once
// A few threads for the service's blocking work (disk, decoding, retiming, configuration),
// so that the network threads never wait on it, and one-shot timers that run on them.
#include <functional>
#include <memory>

namespace kavro {

class TWorkPool {
 public:
  explicit TWorkPool(int threads);
  // Runs every task already posted, then stops the threads.
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  void Post(std::function<void()> task);

  // A timer that runs its task after a delay unless cancelled first.
  class TTimer {
   public:
    virtual ~TTimer() = default;
    virtual void Cancel() = 0;
  };
  std::shared_ptr<TTimer> After(int delayMs, std::function<void()> task);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

}  // namespace kavro
