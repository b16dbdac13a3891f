/*
 * Keeps answers in a list ordered by use, with a hash index of iterators into it, all under one
 * mutex. Get and Put first bring the cache to the caller's stamp and then place the answer at the
 * front; Put and a changed budget drop items from the back until the byte total fits. That total
 * is adjusted by recomputing an item's cost, so the cost must stay the same while the item is
 * stored.
 */
#include "cache/answer_cache.h"

namespace kavro {

std::int64_t TAnswerCache::Cost(const TItem& item) {
  constexpr std::int64_t kOverhead = 256;  // the result's other members, list and map nodes
  // What the answer holds, not what it says: a buffer may be larger than its bytes.
  const std::size_t file = item.second->AudioFile ? item.second->Audio.size() : 0;  // its in-memory copy
  return static_cast<std::int64_t>(item.first.capacity() + item.second->Audio.capacity() + file +
                                   item.second->Spoken.capacity() + item.second->VoiceId.capacity()) +
         kOverhead;
}

bool TAnswerCache::AdoptLocked(std::uint64_t stamp) {
  if (stamp < FStamp) return false;
  if (stamp > FStamp) {
    FOrder.clear();
    FIndex.clear();
    FBytes = 0;
    FStamp = stamp;
  }
  return true;
}

TAnswer TAnswerCache::Get(const std::string& key, std::uint64_t stamp) {
  std::lock_guard lock(FLock);
  if (!AdoptLocked(stamp)) return nullptr;
  const auto it = FIndex.find(key);
  if (it == FIndex.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator held in FIndex stays valid.
  FOrder.splice(FOrder.begin(), FOrder, it->second);
  return it->second->second;
}

void TAnswerCache::Put(const std::string& key, TAnswer answer, std::uint64_t stamp) {
  if (!answer) return;
  std::lock_guard lock(FLock);
  if (FBudget <= 0 || !AdoptLocked(stamp)) return;
  if (const auto it = FIndex.find(key); it != FIndex.end()) {
    FBytes -= Cost(*it->second);
    FOrder.erase(it->second);
    FIndex.erase(it);
  }
  FOrder.emplace_front(key, std::move(answer));
  FIndex[key] = FOrder.begin();
  FBytes += Cost(FOrder.front());
  EvictLocked();
}

void TAnswerCache::EvictLocked() {
  // An item larger than the whole budget pushes out everything, itself included.
  while (FBytes > FBudget && !FOrder.empty()) {
    FBytes -= Cost(FOrder.back());
    // The key lives in the list node, so the index entry has to go before the node does.
    FIndex.erase(FOrder.back().first);
    FOrder.pop_back();
  }
}

void TAnswerCache::Clear() {
  std::list<TItem> dropped;  // freed after the lock is released
  std::lock_guard lock(FLock);
  dropped.swap(FOrder);
  FIndex.clear();
  FBytes = 0;
}

void TAnswerCache::SetBudget(std::int64_t budgetBytes) {
  std::lock_guard lock(FLock);
  FBudget = std::max<std::int64_t>(0, budgetBytes);
  EvictLocked();
}

std::int64_t TAnswerCache::Bytes() const {
  std::lock_guard lock(FLock);
  return FBytes;
}

int TAnswerCache::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FOrder.size());
}

}  // namespace kavro
