#pragma once
// What each voice last sent the engine as its reference audio, kept ready between lines so
// that a line does not read and decode the voice's clips again. Bounded in bytes (the least
// recently used go first) and keyed by the voice's reference as it stands, so a voice whose
// clips change is read afresh.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

class TReferenceMemory {
 public:
  explicit TReferenceMemory(std::int64_t budgetBytes) : FBudget(budgetBytes) {}

  // The key of a voice's reference as it stands: its id, reference mark and clip files.
  static std::string KeyOf(const TVoiceInfo& voice);
  std::shared_ptr<const TBytes> Find(const std::string& key);
  void Keep(const std::string& key, std::shared_ptr<const TBytes> audio);
  // Frees what these voices kept (their references changed or they are gone).
  void Forget(const std::vector<std::string>& voiceIds);
  std::int64_t Bytes() const;

 private:
  struct TKept {
    std::string Key;
    std::string VoiceId;
    std::shared_ptr<const TBytes> Audio;
  };
  void EvictLocked();

  const std::int64_t FBudget;
  mutable std::mutex FLock;  // guards FOrder, FIndex, FBytes
  std::list<TKept> FOrder;   // most recently used first
  std::unordered_map<std::string, std::list<TKept>::iterator> FIndex;
  std::int64_t FBytes = 0;
};

}  // namespace kavro
