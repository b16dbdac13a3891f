#pragma once
// What a request says, read from its JSON body or its query string: the members of a line
// and of an announcement, each checked, with a 400 for any value that is not accepted.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "announce/announcement.h"
#include "types/tts_types.h"

namespace kavro {

// A raw query string read once: names and values percent-decoded, "+" read as a blank.
class TQuery {
 public:
  explicit TQuery(std::string_view raw);
  // The first value of `name` (any letter case), or `fallback`.
  std::string Get(std::string_view name, const std::string& fallback = "") const;

 private:
  std::vector<std::pair<std::string, std::string>> FPairs;
};
// The first value of `name` in a raw query string, or `fallback`.
std::string QueryParam(const std::string& query, const std::string& name, const std::string& fallback = "");

// A loudness target: a number of LUFS within the accepted range, or "off" (0); none for "".
// Raises a 400 for anything else.
std::optional<double> ParseLoudnessMember(const std::string& text);
// A request's language as one of ours ("" for auto), from a code, an ISO 639-2/3 code or an
// English name; raises ETtsError (400) for one we do not speak.
std::string RequestLanguage(const std::string& text);
std::optional<double> LoudnessMember(const nlohmann::json& object);
constexpr double kMinLoudnessLufs = -70;
constexpr double kMaxLoudnessLufs = -5;
// An on/off request member ("on", "off", true, false, 1, 0); none for "". Raises a 400 otherwise.
std::optional<bool> ParseSwitchMember(const std::string& name, const std::string& text);
std::optional<bool> SwitchMember(const nlohmann::json& object, const char* key);
// The output format a request names ("" is WAV); raises a 400 for any other name.
TAudioFormat ParseFormatMember(const std::string& name);

// A line as /v1/tts takes it, from a JSON body or a query string.
TTtsRequest RequestFromJson(const nlohmann::json& object);
TTtsRequest RequestFromQuery(const std::string& raw);
// {"parts": [{"chime": name} | {"pause_ms": ms} | {line members as /v1/tts}], "format",
// "loudness", "sample_rate"}. A part that cannot be read raises EPartError with its index.
TAnnouncement AnnouncementFromJson(const nlohmann::json& object);

}  // namespace kavro
