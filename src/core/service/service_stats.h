#pragma once
// What the service reports about itself: counters, cache and queue figures, engine times.
#include <cstdint>
#include <string>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

struct TServiceStats {
  std::int64_t Total = 0;
  std::int64_t Failed = 0;
  std::int64_t CacheHits = 0;
  double CacheHitRate = 0;
  std::int64_t CacheBytes = 0;
  int CacheCount = 0;
  int QueueDepth = 0;
  int PrewarmPending = 0;
  bool Busy = false;
  int P50Ms = 0;
  int P95Ms = 0;
  std::int64_t TotalAudioMs = 0;
  std::int64_t TotalSynthMs = 0;
  std::string EngineName;
  std::string EngineDetail;
  bool EngineReady = false;
  bool Placeholder = false;

  // Engine time over audio time; below 1 is faster than real time.
  double RealTimeFactor() const { return TotalAudioMs <= 0 ? 0.0 : static_cast<double>(TotalSynthMs) / TotalAudioMs; }
};

struct TCheckResult {
  std::string Name;
  bool Ok = false;
  std::string Detail;
};

// The seed of a generated default voice: stable per language code (its UTF-16 units) and gender.
int DefaultVoiceSeed(const std::string& language, TTtsGender gender);

// The element at round(p x (n - 1)) of the sorted values; 0 when there are none.
int Percentile(std::vector<int> values, double p);

}  // namespace kavro
