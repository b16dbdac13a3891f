#pragma once
// What the Cache and Log pages list and say, without widgets.
#include <string>
#include <utility>
#include <vector>

#include "cache/wav_cache.h"
#include "log/app_log.h"

namespace kavro {

using TCacheSnapshot = std::vector<std::pair<std::string, TCacheEntry>>;

// Newest first; a voice filter keeps that voice only, a filter text keeps entries whose
// voice id, text or language holds it, ignoring case.
TCacheSnapshot CacheRowsShown(TCacheSnapshot entries, const std::string& filterText, const std::string& voice);
// Voice, language, speed, duration, size and the text on one line.
std::vector<std::string> CacheRowTexts(const TCacheEntry& entry);
// "(all voices)" and then the distinct voice ids, sorted.
std::vector<std::string> CacheVoiceChoices(const TCacheSnapshot& entries);
std::string CacheStatsText(const TCacheStats& stats, int shown, int budgetMB, const std::string& folder);
// The question before clearing a cache that holds something.
std::string ClearCacheQuestion(int count, std::int64_t bytes, std::int64_t totalSynthMs);

// Time, peer, language, voice, status, elapsed, audio, cache and note.
std::vector<std::string> RequestRowTexts(const TRequestLog& request);

}  // namespace kavro
