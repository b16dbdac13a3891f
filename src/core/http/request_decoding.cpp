/*
 * Turns JSON bodies and raw query strings into TTtsRequest and TAnnouncement values. Both sources
 * share the checks for language, speed, format, loudness and switches, so a word means the same
 * whichever way it arrives. A value that fails its check is raised as ETtsError, which ends the
 * reading at the first bad member. AnnouncementFromJson reads its spoken parts with
 * RequestFromJson and adds the part's index to such an error. No state is kept between calls.
 */
#include "http/request_decoding.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/audio_encoder.h"
#include "config/json_file.h"
#include "http/http_message.h"
#include "i18n/catalogue.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

TQuery::TQuery(std::string_view raw) {
  std::size_t start = 0;
  // Once no "&" is left, end is the full size and start goes one past it, which ends the loop. A
  // trailing "&" gives one last empty piece, skipped below for want of a "=".
  while (!raw.empty() && start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    // A bare name is not stored, so Get answers its fallback. "q=" is stored, and Get answers the
    // empty value instead.
    if (eq == std::string_view::npos) continue;
    // Only the first "=" divides: "text=a=b" has the value "a=b".
    std::string value(piece.substr(eq + 1));
    // Must come before the percent-decoding. A real plus arrives as "%2B", and turned into "+"
    // first it would become a blank here.
    std::replace(value.begin(), value.end(), '+', ' ');
    FPairs.emplace_back(PercentDecode(piece.substr(0, eq)), PercentDecode(value));
  }
}

std::string TQuery::Get(std::string_view name, const std::string& fallback) const {
  for (const auto& [key, value] : FPairs)
    if (SameTextIgnoreCase(key, name)) return value;
  return fallback;
}

std::string QueryParam(const std::string& query, const std::string& name, const std::string& fallback) {
  return TQuery(query).Get(name, fallback);
}

namespace {

using json = nlohmann::json;

// Marked noreturn so that NumberMember can end with this call without returning a value.
[[noreturn]] void RaiseNotANumber(const char* key, const std::string& text) {
  ETtsError::Raise_(ecBadRequest, TrFormat("“%s”要是一个数,不能是“%s”", key, text));
}

// Number members: absent, null or empty gives the default; anything else must be a number.
template <typename T>
T NumberMember(const json& o, const char* key, T fallback, bool (*read)(const json&, T&)) {
  T value = fallback;
  const json* v = JsonMember(o, key);
  // An absent member leaves through here with the fallback still in value, a readable one with its
  // number.
  if (!v || read(*v, value)) return value;
  // Returns fallback rather than value, which a failed read may have changed. A text of blanks
  // counts as not given; "abc" goes on to the error.
  if (Trim(JsonText(*v)).empty()) return fallback;
  RaiseNotANumber(key, JsonText(*v));
}

int IntMember(const json& o, const char* key, int fallback) { return NumberMember(o, key, fallback, JsonToInt); }

// Shares its name with the template. The fourth argument, the reader, selects the template, so
// this does not call itself.
double NumberMember(const json& o, const char* key, double fallback) { return NumberMember(o, key, fallback, JsonToNumber); }

// The query's counterpart of IntMember: blank or absent gives the fallback, any other text must
// parse.
int QueryInt(const TQuery& q, const char* key, int fallback) {
  const std::string text = Trim(q.Get(key));
  int value = fallback;
  if (!text.empty() && !ParseInt(text, value)) RaiseNotANumber(key, text);
  return value;
}

double QueryNumber(const TQuery& q, const char* key, double fallback) {
  const std::string text = Trim(q.Get(key));
  double value = fallback;
  if (!text.empty() && !ParseFloat(text, value)) RaiseNotANumber(key, text);
  return value;
}

// A speed factor above 0 (factors outside 0.5-2 are brought to the nearer end when spoken);
// 0, a negative factor or one that is not finite is refused rather than read as normal speed.
float CheckedSpeed(double factor) {
  // The finite test is needed for NaN, which compares false with everything and would pass "factor
  // <= 0".
  if (!std::isfinite(factor) || factor <= 0)
    ETtsError::Raise_(ecBadRequest, TrFormat("speed 要大于 0(0.5 到 2 之间),不能是 %s", fmt::format("{}", factor)));
  return static_cast<float>(factor);
}

// Any word but "high" is read as normal; unlike the other members, an unknown priority is not
// refused.
TTtsPriority ParsePriority(const std::string& text) { return SameTextIgnoreCase(Trim(text), "high") ? tpHigh : tpNormal; }

}  // namespace

// The request's language as one of ours ("" for auto). A name we do not speak is refused, so
// that no voice or binding is ever made for it.
std::string RequestLanguage(const std::string& text) {
  const std::string asked = Trim(text);
  const std::string language = NormalizeLanguage(asked);
  const auto& known = LanguageCodes();
  // An empty result from NormalizeLanguage is accepted only if the client sent nothing or "auto".
  // Otherwise an unknown name would quietly be treated as auto.
  const bool ours = language.empty() ? asked.empty() || SameTextIgnoreCase(asked, "auto")
                                     : std::find(known.begin(), known.end(), language) != known.end();
  if (!ours) {
    std::string codes;
    for (const std::string& code : known) codes += (codes.empty() ? "" : ", ") + code;
    ETtsError::Raise_(ecBadRequest, TrFormat("不认识的语言“%s”:可以用 %s(或 auto)", Utf16Prefix(ValidUtf8(asked), 40), codes));
  }
  return language;
}

// Keeps three answers apart: no value when nothing was asked, 0 for "off", and a target. A literal
// "0" lies outside -70 to -5 and is refused, so 0 can only mean off.
std::optional<double> ParseLoudnessMember(const std::string& text) {
  const std::string value = Trim(text);
  if (value.empty()) return std::nullopt;
  if (SameTextIgnoreCase(value, "off")) return 0.0;
  double lufs = 0;
  // Written as a negated "within range" so that NaN, for which both comparisons are false, is
  // refused too.
  if (!ParseFloat(value, lufs) || !(lufs >= kMinLoudnessLufs && lufs <= kMaxLoudnessLufs))
    ETtsError::Raise_(ecBadRequest, TrFormat("响度目标“%s”不受支持:请用 %d 到 %d LUFS 之间的数,或 off", value,
                                             static_cast<int>(kMinLoudnessLufs), static_cast<int>(kMaxLoudnessLufs)));
  return lufs;
}

// No value means the request did not say, which callers can tell from an explicit off.
std::optional<bool> ParseSwitchMember(const std::string& name, const std::string& text) {
  const std::string value = LowerAscii(Trim(text));
  if (value.empty()) return std::nullopt;
  if (value == "on" || value == "true" || value == "1" || value == "yes") return true;
  if (value == "off" || value == "false" || value == "0" || value == "no") return false;
  ETtsError::Raise_(ecBadRequest, TrFormat("“%s”只能是 on 或 off,不能是“%s”", name, Trim(text)));
}

std::optional<bool> SwitchMember(const json& o, const char* key) {
  const json* v = JsonMember(o, key);
  // A JSON true or false is taken directly; strings and numbers go through the same word list as
  // the query.
  if (v && v->is_boolean()) return v->get<bool>();
  return ParseSwitchMember(key, JsonTextMember(o, key));
}

TAudioFormat ParseFormatMember(const std::string& name) {
  TAudioFormat format = afWav;
  if (!ParseAudioFormat(name, format))
    ETtsError::Raise_(ecBadRequest, TrFormat("不支持的音频格式“%s”:请用 wav、mp3、opus、flac 或 pcm", name));
  return format;
}

std::optional<double> LoudnessMember(const json& o) {
  const json* v = JsonMember(o, "loudness");
  // A number is written as text and read back, which keeps the range check in one place: -23.5
  // becomes "-23.5" and then -23.5 again.
  if (v && v->is_number()) return ParseLoudnessMember(fmt::format("{}", v->get<double>()));
  return ParseLoudnessMember(JsonTextMember(o, "loudness"));
}


TTtsRequest RequestFromJson(const json& o) {
  // The board shows whole announcements only; a line or a part cannot publish one.
  if (o.contains("display"))
    ETtsError::Raise_(ecBadRequest, Tr("display 只能用在 /v1/announce 和 /v1/announce/template 的最外层:这里不接受"));
  TTtsRequest r;
  r.Text = JsonTextMember(o, "text");
  r.VoiceId = JsonTextMember(o, "voice");
  // "reference_id" counts only when "voice" is absent or empty; with both given, "voice" wins.
  if (r.VoiceId.empty()) r.VoiceId = JsonTextMember(o, "reference_id");
  r.Airline = NormalizeAirline(JsonTextMember(o, "airline"));
  r.Language = RequestLanguage(JsonTextMember(o, "language", "auto"));
  r.Gender = ParseGender(JsonTextMember(o, "gender", "default"));
  r.Style = JsonTextMember(o, "style");
  r.Speed = CheckedSpeed(NumberMember(o, "speed", 1.0));
  r.SampleRate = IntMember(o, "sample_rate", 0);
  r.Seed = IntMember(o, "seed", 0);
  r.Priority = ParsePriority(JsonTextMember(o, "priority", "normal"));
  r.Format = ParseFormatMember(JsonTextMember(o, "format"));
  r.Loudness = LoudnessMember(o);
  r.AviationReading = SwitchMember(o, "normalize");
  r.DeadlineMs = IntMember(o, "deadline_ms", 0);
  return r;
}

// Mirrors RequestFromJson member by member, with the same defaults. A member added to one has to
// be added to the other to work for both kinds of request.
TTtsRequest RequestFromQuery(const std::string& raw) {
  const TQuery q(raw);
  TTtsRequest r;
  r.Text = q.Get("text");
  r.VoiceId = q.Get("voice");
  r.Airline = NormalizeAirline(q.Get("airline"));
  r.Language = RequestLanguage(q.Get("language", "auto"));
  r.Gender = ParseGender(q.Get("gender", "default"));
  r.Style = q.Get("style");
  r.Speed = CheckedSpeed(QueryNumber(q, "speed", 1.0));
  r.SampleRate = QueryInt(q, "sample_rate", 0);
  r.Seed = QueryInt(q, "seed", 0);
  r.Priority = ParsePriority(q.Get("priority", "normal"));
  r.Format = ParseFormatMember(q.Get("format"));
  r.Loudness = ParseLoudnessMember(q.Get("loudness"));
  r.AviationReading = ParseSwitchMember("normalize", q.Get("normalize"));
  r.DeadlineMs = QueryInt(q, "deadline_ms", 0);
  return r;
}

// {"parts": [{"chime": name} | {"pause_ms": ms} | {line members as /v1/tts}], "format",
// "loudness", "sample_rate"}. A part that cannot be read is named by its index.
TAnnouncement AnnouncementFromJson(const json& o) {
  TAnnouncement announcement;
  // These three are read outside the loop's try, so an error in them carries no part index.
  announcement.Format = ParseFormatMember(JsonTextMember(o, "format"));
  announcement.Loudness = LoudnessMember(o);
  announcement.SampleRate = IntMember(o, "sample_rate", 0);
  const auto parts = o.find("parts");
  if (parts == o.end() || !parts->is_array())
    ETtsError::Raise_(ecBadRequest, Tr("请求里要有 parts 数组:每段是提示音、停顿或一句话"));
  // Counted before any part is read: a long list costs nothing but its refusal.
  if (const auto count = static_cast<int>(parts->size()); count > kMaxAnnouncementParts)
    ETtsError::Raise_(ecBadRequest, TrFormat("广播词有 %d 段,超过了 %d 段的上限", count, kMaxAnnouncementParts));
  for (const json& item : *parts) {
    // Each pass adds exactly one part or throws, so the number of parts so far is the item's
    // position, counted from 0: a bad third item is reported as 2.
    const int index = static_cast<int>(announcement.Parts.size());
    try {
      // Each test adds 0 or 1. {"chime", "text"} makes 2 and {} makes 0, both refused, as is an
      // item that is not an object. A member set to null still counts.
      const int kinds = item.is_object() ? static_cast<int>(item.contains("chime")) + item.contains("pause_ms") +
                                               item.contains("text")
                                         : 0;
      if (kinds != 1)
        ETtsError::Raise_(ecBadRequest, Tr("每段只能是下面之一:chime(提示音名)、pause_ms(停顿毫秒数)或 text(一句话)"));
      if (item.contains("chime")) {
        announcement.Parts.push_back(TAnnouncementPart::MakeChime(JsonTextMember(item, "chime")));
      } else if (item.contains("pause_ms")) {
        int ms = -1;
        // Sets -1 again in case the failed read changed ms, so MakePause gets -1 for every
        // unreadable value.
        if (!JsonToInt(item["pause_ms"], ms)) ms = -1;
        announcement.Parts.push_back(TAnnouncementPart::MakePause(ms));
      } else {
        // A spoken part obeys the same rules as a single line, including the refusal of "display".
        announcement.Parts.push_back(TAnnouncementPart::MakeLine(RequestFromJson(item)));
      }
    } catch (const EPartError&) {
      // Passes on an error that already has its index; the handler below would wrap it a second
      // time.
      throw;
    } catch (const ETtsError& e) {
      throw EPartError(index, e);
    }
  }
  return announcement;
}


}  // namespace kavro
