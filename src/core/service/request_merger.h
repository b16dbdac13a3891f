#pragma once
// Lines being made right now, by their storage key: the first request for a line leads
// and has it made once; every identical request that arrives meanwhile waits for the same
// clip, each under its own time limit, and holds no thread while it waits.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "types/answer.h"
#include "platform/work_pool.h"

namespace kavro {

struct TMergeWaiter {
  std::string ETag;  // the answer this waiter wants
  float Speed = 1.0f;
  TAudioFormat Format = afWav;
  double Loudness = 0;  // target in LUFS; 0 = none
  TAnswerDone Done;
};

class TRequestMerger {
 public:
  explicit TRequestMerger(TWorkPool& pool) : FPool(pool) {}

  // Adds the waiter to the line `key`; true when it is the first and must lead, that
  // is, have the line made and then call Finish. A waiter still waiting after `timeoutMs`
  // leaves with `timeout`.
  bool Join(const std::string& key, TMergeWaiter waiter, int timeoutMs, std::function<std::exception_ptr()> timeout);
  // Ends the line being made and hands over everyone still waiting.
  std::vector<TMergeWaiter> Finish(const std::string& key);
  int Count() const;

 private:
  struct TEntry {
    TMergeWaiter Waiter;
    std::shared_ptr<TWorkPool::TTimer> Timer;
    int Id = 0;
  };
  void Expire(const std::string& key, int id, const std::function<std::exception_ptr()>& timeout);

  TWorkPool& FPool;
  mutable std::mutex FLock;  // guards FLines and FNextId
  std::map<std::string, std::vector<TEntry>> FLines;
  int FNextId = 0;
};

}  // namespace kavro
