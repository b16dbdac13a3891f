#pragma once
// Bakes lists of lines in the background ("KAVRO prewarm") so that they are later served
// from the cache. Lines already cached are skipped.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "types/tts_types.h"

namespace kavro {

class TTtsService;

class TPrewarmWorker {
 public:
  explicit TPrewarmWorker(TTtsService& service);
  // Stops after the line in progress; lines still waiting are dropped.
  ~TPrewarmWorker();
  TPrewarmWorker(const TPrewarmWorker&) = delete;
  TPrewarmWorker& operator=(const TPrewarmWorker&) = delete;

  // Ends the thread after the line in progress; later pushes are kept but never baked.
  void Stop();
  void Push(TTtsRequest request);
  int Pending() const;

 private:
  void Loop(std::stop_token stop);
  void Bake(const TTtsRequest& request);

  TTtsService& FService;
  mutable std::mutex FLock;  // guards FItems
  std::condition_variable_any FEvent;
  std::deque<TTtsRequest> FItems;  // guarded by FLock
  std::jthread FThread;
};

}  // namespace kavro
