#pragma once
// What the window last showed of the library, the bindings and the cache, and which pages
// are behind once clients, another fleet node or the service itself changed them.
#include <cstdint>
#include <set>

#include "cache/wav_cache.h"
#include "config/app_config.h"
#include "page_table.h"

namespace kavro {

struct TChangeMarks {
  std::uint64_t VoicesRevision = 0;
  TBindingList Airlines;
  TBindingList Defaults;
  std::uint64_t CacheGeneration = 0;  // entries removed or cleared
  int CacheCount = 0;                 // with the bytes: entries added or evicted
  std::int64_t CacheBytes = 0;

  bool operator==(const TChangeMarks&) const = default;
};

// The marks as they stand now.
TChangeMarks TakeChangeMarks(std::uint64_t voicesRevision, const TAppConfig& config, const TWavCache& cache);

// The pages that show what differs between `shown` and `now`.
std::set<TPageId> PagesBehind(const TChangeMarks& shown, const TChangeMarks& now);

}  // namespace kavro
