#pragma once
// Recently delivered answers in memory, keyed by their entity tag and bounded in bytes, so
// that a line asked for again at any speed goes out without the disk or the time-stretch.
// The disk cache stays the store of record. Every answer is stored under a stamp of what
// could make it stale (clearing the cache, settings, voices); a newer stamp empties the
// cache and an older one is never stored.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "types/answer.h"

namespace kavro {

class TAnswerCache {
 public:
  explicit TAnswerCache(std::int64_t budgetBytes) : FBudget(budgetBytes) {}

  TAnswer Get(const std::string& key, std::uint64_t stamp);
  void Put(const std::string& key, TAnswer answer, std::uint64_t stamp);
  void Clear();
  // 0 turns the cache off.
  void SetBudget(std::int64_t budgetBytes);
  std::int64_t Bytes() const;
  int Count() const;

 private:
  using TItem = std::pair<std::string, TAnswer>;
  // Empties the cache when `stamp` is newer; false when it is older than what is stored.
  bool AdoptLocked(std::uint64_t stamp);
  void EvictLocked();
  static std::int64_t Cost(const TItem& item);

  mutable std::mutex FLock;  // guards every field below
  std::list<TItem> FOrder;   // most recently used first
  std::unordered_map<std::string, std::list<TItem>::iterator> FIndex;
  std::int64_t FBudget = 0;
  std::int64_t FBytes = 0;
  std::uint64_t FStamp = 0;
};

}  // namespace kavro
