/*
 * Keeps audio in a list ordered by use, with a hash index of iterators into that list. Find moves
 * a hit to the front; Keep inserts at the front and drops entries from the back until the byte
 * total fits the budget. List, index and total change together under the lock.
 */
#include "voices/reference_memory.h"

#include <algorithm>
#include <unordered_set>

namespace kavro {

std::string TReferenceMemory::KeyOf(const TVoiceInfo& voice) {
  std::string key = voice.Id + "|" + voice.ReferenceMark;
  for (const TVoiceClip& clip : voice.Clips) key += "|" + clip.FileName;
  return key;
}

std::shared_ptr<const TBytes> TReferenceMemory::Find(const std::string& key) {
  std::lock_guard lock(FLock);
  const auto it = FIndex.find(key);
  if (it == FIndex.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator held in FIndex stays valid.
  FOrder.splice(FOrder.begin(), FOrder, it->second);
  return it->second->Audio;
}

void TReferenceMemory::Keep(const std::string& key, std::shared_ptr<const TBytes> audio) {
  // Audio above the whole budget is turned away here; kept, it would push out every other entry
  // and then itself.
  if (!audio || static_cast<std::int64_t>(audio->size()) > FBudget) return;
  // KeyOf puts the id first, so the text before the first '|' says whose entry this is.
  const std::string voiceId = key.substr(0, key.find('|'));
  std::lock_guard lock(FLock);
  // One reference per voice: an older one of the same voice goes.
  for (auto it = FOrder.begin(); it != FOrder.end(); ++it) {
    if (it->VoiceId != voiceId) continue;
    FBytes -= static_cast<std::int64_t>(it->Audio->size());
    FIndex.erase(it->Key);
    FOrder.erase(it);
    break;
  }
  FBytes += static_cast<std::int64_t>(audio->size());
  FOrder.push_front({key, voiceId, std::move(audio)});
  FIndex[key] = FOrder.begin();
  EvictLocked();
}

void TReferenceMemory::Forget(const std::vector<std::string>& voiceIds) {
  const std::unordered_set<std::string> ids(voiceIds.begin(), voiceIds.end());
  std::lock_guard lock(FLock);
  for (auto it = FOrder.begin(); it != FOrder.end();) {
    if (!ids.count(it->VoiceId)) {
      ++it;
      continue;
    }
    FBytes -= static_cast<std::int64_t>(it->Audio->size());
    FIndex.erase(it->Key);
    it = FOrder.erase(it);
  }
}

std::int64_t TReferenceMemory::Bytes() const {
  std::lock_guard lock(FLock);
  return FBytes;
}

void TReferenceMemory::EvictLocked() {
  while (FBytes > FBudget && !FOrder.empty()) {
    FBytes -= static_cast<std::int64_t>(FOrder.back().Audio->size());
    FIndex.erase(FOrder.back().Key);
    FOrder.pop_back();
  }
}

}  // namespace kavro
