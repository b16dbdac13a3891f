#pragma once
// Every synthesized line as a WAV file on disk under a content key, with an index file,
// an optional size budget (least recently used entries go first) and hit/miss counters.
// Survives crashes: the index is replaced atomically, keeps a backup, and clips the index
// never heard of are adopted when the cache opens. Clips are not flushed one by one: each
// carries its checksum in the index, and one torn by a crash is a miss, never served.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

struct TCacheEntry {
  std::string FileName;
  std::string VoiceId;
  std::string Text;  // at most 200 characters of the line
  std::string Language;
  float Speed = 1.0f;
  int SampleRate = 0;
  int DurationMs = 0;
  int Bytes = 0;
  // The clip's CRC-32, when it was stored with one: clips are not flushed one by one, so one
  // that a crash of the machine tore is told by its checksum the first time it is read.
  std::optional<std::uint32_t> Crc;
  std::int64_t Stamp = 0;  // recency, larger is newer; never written to disk
};

struct TCacheStats {
  int Count = 0;
  std::int64_t Bytes = 0;
  std::int64_t BudgetBytes = 0;
  std::int64_t Hits = 0;
  std::int64_t Misses = 0;
  std::int64_t Evictions = 0;

  double HitRate() const { return Hits + Misses == 0 ? 0.0 : static_cast<double>(Hits) / (Hits + Misses); }
};

// One page of the entries, newest first, and how many matched.
struct TCacheRows {
  std::vector<std::pair<std::string, TCacheEntry>> Rows;
  std::size_t Matched = 0;
};

// 64 hex digits identifying one output: engine tag, voice, speed, rate, seed, style and text.
std::string CacheKey(const std::string& engineTag, const TVoiceInfo& voice, const TTtsRequest& request, int sampleRate,
                     bool nativeSpeed);

// The warning for a cache without a budget (0) whose disk has less than a tenth or 1 GiB free;
// "" while there is room, or while a budget bounds the cache.
std::string CacheDiskWarning(std::int64_t budgetBytes, std::uint64_t freeBytes, std::uint64_t totalBytes);

class TWavCache {
 public:
  // The index is read on a thread of its own, so a large cache does not hold back whoever
  // opens it (the server listens at once); every call that needs the entries waits for it.
  TWavCache(const std::string& folder, std::int64_t budgetBytes);
  ~TWavCache();  // writes the index if it is behind; the files stay
  TWavCache(const TWavCache&) = delete;
  TWavCache& operator=(const TWavCache&) = delete;

  // False for a line the cache does not have (a file gone behind it drops its entry); raises
  // ETtsError when the file is there but cannot be read now, and keeps the entry.
  bool TryGet(const std::string& key, TTtsResult& result);
  bool ReadAudio(const std::string& key, TBytes& wav);
  bool Contains(const std::string& key) const;
  bool Remove(const std::string& key);
  // Every line spoken with these voices (ids in any case) goes: it was made from a reference
  // they no longer have. Returns how many went.
  int RemoveVoices(const std::vector<std::string>& voiceIds);
  void Put(const std::string& key, const TTtsResult& result, const std::string& text);
  // With no budget, and little room left on the cache's disk: a warning saying so; "" otherwise.
  std::string DiskWarning() const;
  void Clear();
  TCacheStats Stats() const;
  void SetBudget(std::int64_t budgetBytes);
  std::vector<std::pair<std::string, TCacheEntry>> Snapshot() const;
  // The entries `keep` accepts (all without it), newest first, from `offset`, at most `limit`.
  TCacheRows Page(std::size_t offset, std::size_t limit, const std::function<bool(const TCacheEntry&)>& keep = {}) const;
  void Flush() { WriteIndex(true); }
  // Waits until the index has been read.
  void WaitLoaded() const;

  // Counts a hit served from the memory cache in front of this one.
  void NoteHit() { ++FHits; }
  // Goes up whenever an entry is removed or the cache cleared, so that copies kept
  // elsewhere know they may be stale; eviction under the budget leaves it alone.
  std::uint64_t Generation() const { return FGeneration; }

  const std::string& Dir() const { return FDir; }
  void SetEnabled(bool enabled) { FEnabled = enabled; }
  bool Enabled() const { return FEnabled; }

  // Writes the index now, or unless the 2-second throttle holds it back.
  void WriteIndex(bool force);

 private:
  void Load();
  void RemoveLeftovers();
  bool ReadIndex(const std::string& path);
  void AdoptOrphans();
  // Drops the oldest entries over the budget and returns their files, to be deleted unlocked.
  std::vector<std::string> EvictLocked();
  void RemoveFiles(const std::vector<std::string>& files) const;
  void DropEntryLocked(const std::string& key);

  // What the map holds per key: the entry is shared and never changed once stored, so the
  // index writer copies pointers under the lock, not strings; the recency stamp lives beside it.
  // Readers (lookups, listings, counts) share the lock; what they note of an entry as they
  // pass (its recency, that its clip was found whole) is atomic.
  struct TStoredEntry {
    std::shared_ptr<const std::pair<std::string, TCacheEntry>> Item;
    std::atomic<std::int64_t> Stamp{0};
    std::atomic<bool> Checked{true};  // false until a clip from an earlier run was read back whole
  };
  void StoreLocked(const std::string& key, TCacheEntry entry, bool checked = true);
  // The clip of `key` as read from disk: true when it may be served; a torn one is dropped.
  bool Accept(const std::string& key, const TCacheEntry& entry, bool checked, const TBytes& wav);

  const std::string FDir;
  std::atomic<bool> FEnabled{true};
  std::atomic<std::int64_t> FHits{0};
  std::atomic<std::int64_t> FMisses{0};
  std::atomic<std::uint64_t> FGeneration{0};
  std::atomic<std::uint64_t> FPuts{0};
  std::atomic<std::int64_t> FDiskWarnedAt{0};  // steady seconds of the last disk warning logged

  mutable std::mutex FLoadLock;  // guards FLoaded
  mutable std::condition_variable FLoadedChanged;
  bool FLoaded = false;             // guarded by FLoadLock
  std::atomic<bool> FLoadedNow{false};
  std::thread FLoader;

  mutable std::shared_mutex FLock;  // guards every field below; shared by those that only read them
  std::unordered_map<std::string, TStoredEntry> FItems;  // guarded by FLock
  std::int64_t FBudget = 0;                             // guarded by FLock
  std::int64_t FBytes = 0;                              // guarded by FLock
  std::atomic<std::int64_t> FClock{0};                  // recency stamps handed out
  std::int64_t FEvictions = 0;                          // guarded by FLock
  bool FDirty = false;                                  // guarded by FLock
  std::int64_t FLastSaveTick = 0;                       // guarded by FLock; 0 = never written
};

}  // namespace kavro
