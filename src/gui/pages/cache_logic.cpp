/*
 * Turns cache entries and request log records into the rows, choices and sentences shown to the
 * user, without touching a widget. Cache rows are filtered and ordered first and then formatted
 * one by one, with voice names looked up in a map built once by VoiceNames. Numbers are scaled to
 * display units here, so callers pass raw bytes and milliseconds.
 */
#include "pages/cache_logic.h"
#include "i18n/value_texts.h"

#include <algorithm>
#include <set>

#include <fmt/printf.h>

#include "i18n/catalogue.h"
#include "platform/clock.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

TVoiceNames VoiceNames(const std::vector<TVoiceInfo>& voices) {
  TVoiceNames names;
  for (const TVoiceInfo& voice : voices) names[voice.Id] = voice.Display;
  return names;
}

namespace {

// Falls back to the id when the voice is missing or its name is empty, so a cell or choice is not
// left blank.
std::string NameOf(const TVoiceNames& names, const std::string& id) {
  const auto it = names.find(id);
  return it == names.end() || it->second.empty() ? id : it->second;
}

}  // namespace

TCacheSnapshot CacheRowsShown(TCacheSnapshot entries, const std::string& filterText, const std::string& voiceId,
                              const TVoiceNames& names) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second.Stamp > b.second.Stamp; });
  const std::string needle = LowerAscii(Trim(filterText));
  std::erase_if(entries, [&](const auto& item) {
    const TCacheEntry& e = item.second;
    if (!voiceId.empty() && e.VoiceId != voiceId) return true;
    // The spaces keep one field's end from joining the next field's start. Both name and id are
    // searched, so an id still matches while the row shows a name.
    const std::string haystack = LowerAscii(NameOf(names, e.VoiceId) + " " + e.VoiceId + " " + e.Text + " " + e.Language);
    return !needle.empty() && haystack.find(needle) == std::string::npos;
  });
  return entries;
}

std::vector<std::string> CacheRowTexts(const TCacheEntry& entry, const TVoiceNames& names) {
  std::string text = entry.Text;
  // Each CR LF pair becomes one space. A replacement cannot form a new pair, so the loop ends.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  return {NameOf(names, entry.VoiceId),
          LanguageNativeName(entry.Language),
          fmt::sprintf("%.2f x", entry.Speed),
          fmt::sprintf("%.2f s", entry.DurationMs / 1000.0),
          fmt::sprintf("%.0f KB", entry.Bytes / 1024.0),
          text};
}

std::vector<TVoiceEntry> CacheVoiceChoices(const TCacheSnapshot& entries, const TVoiceNames& names) {
  std::set<std::string> ids;
  for (const auto& [key, entry] : entries)
    if (!entry.VoiceId.empty()) ids.insert(entry.VoiceId);
  std::vector<TVoiceEntry> voices;
  for (const std::string& id : ids) voices.push_back({NameOf(names, id), id});
  // The set yields ids in order and the sort is stable, so voices sharing a name stay in id order.
  std::stable_sort(voices.begin(), voices.end(), [](const TVoiceEntry& a, const TVoiceEntry& b) { return a.Text < b.Text; });
  // Added after sorting to stay first. Its empty id is what CacheRowsShown takes as no voice
  // filter.
  voices.insert(voices.begin(), TVoiceEntry{Tr("(全部音色)"), ""});
  return voices;
}

std::string CacheStatsText(const TCacheStats& stats, int shown, int budgetMB, const std::string& folder) {
  // A budget below 1 means no limit.
  const std::string cap = budgetMB < 1 ? Tr("不限大小") : TrFormat("上限 %d MB", budgetMB);
  return TrFormat("%d 条(显示 %d 条)· %.1f MB / %s · 命中 %d / 未命中 %d(%.0f%%)", stats.Count, shown,
                  stats.Bytes / 1048576.0, cap, stats.Hits, stats.Misses, stats.HitRate() * 100) +
         " · " + folder;
}

std::string ClearCacheQuestion(int count, std::int64_t bytes, std::int64_t totalSynthMs) {
  std::string text = TrFormat("清空缓存吗?共有 %d 条,占 %.1f MB。", count, bytes / 1048576.0);
  if (totalSynthMs > 0)
    text += "\n" + TrFormat("它们一共花了大约 %.0f 分钟合成——清空就意味着全部重做。", totalSynthMs / 60000.0);
  return text + "\n\n" + Tr("音色和广播绑定不受影响——只删除合成好的音频。");
}

std::vector<std::string> RequestRowTexts(const TRequestLog& r, const std::string& voiceName) {
  return {FormatTimeOfDay(r.Time).substr(0, 8),
          r.Peer,
          r.Language,
          voiceName.empty() ? r.Voice : voiceName,
          std::to_string(r.Status),
          std::to_string(r.ElapsedMs) + " ms",
          fmt::sprintf("%.1f s", r.AudioMs / 1000.0),
          r.CacheHit ? Tr("命中") : "—",
          r.Note};
}

}  // namespace kavro
