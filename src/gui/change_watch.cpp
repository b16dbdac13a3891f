#include "change_watch.h"

namespace kavro {

TChangeMarks TakeChangeMarks(std::uint64_t voicesRevision, const TAppConfig& config, const TWavCache& cache) {
  const TCacheStats stats = cache.Stats();
  return {voicesRevision, config.AirlinesSnapshot(), config.DefaultsSnapshot(), cache.Generation(), stats.Count, stats.Bytes};
}

std::set<TPageId> PagesBehind(const TChangeMarks& shown, const TChangeMarks& now) {
  std::set<TPageId> behind;
  // Voice names and bindings show on these; the cache page names the voices of its lines.
  if (shown.VoicesRevision != now.VoicesRevision || shown.Airlines != now.Airlines || shown.Defaults != now.Defaults)
    behind.insert({piVoices, piBroadcast, piPreview, piCache});
  if (shown.CacheGeneration != now.CacheGeneration || shown.CacheCount != now.CacheCount ||
      shown.CacheBytes != now.CacheBytes)
    behind.insert(piCache);
  return behind;
}

}  // namespace kavro
