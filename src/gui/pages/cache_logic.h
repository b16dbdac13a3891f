#pragma once
// What the Cache and Log pages list and say, without widgets.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cache/wav_cache.h"
#include "log/app_log.h"
#include "pages/selector_logic.h"

namespace kavro {

using TCacheSnapshot = std::vector<std::pair<std::string, TCacheEntry>>;

// Voice names by id, for lists that show names; a voice missing here shows as its id.
using TVoiceNames = std::map<std::string, std::string>;
TVoiceNames VoiceNames(const std::vector<TVoiceInfo>& voices);

// Newest first; a voice filter (an id) keeps that voice only, a filter text keeps entries
// whose voice name, voice id, text or language holds it, ignoring case.
TCacheSnapshot CacheRowsShown(TCacheSnapshot entries, const std::string& filterText, const std::string& voiceId,
                              const TVoiceNames& names);
// Voice name, language, speed, duration, size and the text on one line.
std::vector<std::string> CacheRowTexts(const TCacheEntry& entry, const TVoiceNames& names);
// "(all voices)" and then each voice of the entries by name (sorted), carrying its id.
std::vector<TVoiceEntry> CacheVoiceChoices(const TCacheSnapshot& entries, const TVoiceNames& names);
std::string CacheStatsText(const TCacheStats& stats, int shown, int budgetMB, const std::string& folder);
// The question before clearing a cache that holds something.
std::string ClearCacheQuestion(int count, std::int64_t bytes, std::int64_t totalSynthMs);

// Time, peer, language, voice, status, elapsed, audio, cache and note.
// `voiceName`: the name of the voice that spoke; empty shows its id.
std::vector<std::string> RequestRowTexts(const TRequestLog& request, const std::string& voiceName);

}  // namespace kavro
