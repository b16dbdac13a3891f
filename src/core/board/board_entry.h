#pragma once
// What the terminal's display screens show of an announcement: its text in each language as
// written, where each language is heard in the audio, the zones whose screens show it, how
// urgent it is and when it leaves the screens.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/names.h"

namespace kavro {

enum TBoardPriority : std::uint8_t { bpNormal, bpUrgent };
// What the screens time the languages from: the publication (the audio plays as it is
// answered), or the report of the client that plays it.
enum TBoardFollow : std::uint8_t { bfPublication, bfPlaying };

struct TBoardText {
  std::string Language;
  std::string Text;  // as written ("CA981"), not as spoken
  int StartMs = -1;  // where the language is heard in the audio; -1 when not spoken
  int EndMs = -1;
};

struct TBoardEntry {
  std::string Id;
  std::int64_t TimeMs = 0;  // when it was published, milliseconds since 1970 (UTC)
  std::vector<std::string> Zones;
  TBoardPriority Priority = bpNormal;
  int ExpiresS = 600;
  bool Spoken = true;  // false: shown only
  bool Expired = false;
  std::vector<TBoardText> Texts;
  TBoardFollow Follow = bfPublication;
  // When the audio began playing, milliseconds since 1970 (server time); -1 until known.
  std::int64_t StartedAtMs = -1;
  // Who put it on the board ("key NAME", "address A", "this process"); kept with the board,
  // never shown on the screens.
  std::string Publisher;

  std::int64_t ExpiresAtMs() const { return TimeMs + std::int64_t{ExpiresS} * 1000; }
  // Whether screens of `zone` show it; an empty zone stands for every zone.
  bool Shows(std::string_view zone) const;
};

// The "display" member of a request: where and how long to show it.
struct TDisplayRequest {
  std::vector<std::string> Zones;
  TBoardPriority Priority = bpNormal;
  int ExpiresS = 600;
  TBoardFollow Follow = bfPublication;
};

constexpr int kMaxZones = 32;
constexpr int kMinExpiresS = 10;
constexpr int kMaxExpiresS = 86400;

// The request's "display" member, or nothing when it has none; raises ETtsError (bad request)
// naming what is wrong with it.
std::optional<TDisplayRequest> DisplayFromJson(const nlohmann::json& request);
// A fresh entry id ("d-" and 16 hex digits).
std::string NewBoardId();

// The entry as screens are sent it.
nlohmann::ordered_json EntryJson(const TBoardEntry& entry);
// The entry as the board keeps it: with its publisher.
nlohmann::ordered_json StoredEntryJson(const TBoardEntry& entry);
// Bytes the entry takes on a screen's stream, near enough to bound what the board holds.
std::size_t EntryBytes(const TBoardEntry& entry);
// Raises std::exception for a document that is not an entry.
TBoardEntry EntryFromJson(const nlohmann::json& doc);
// Milliseconds since 1970 as "2026-12-18T13:45:07.120Z".
std::string UtcText(std::int64_t ms);

}  // namespace kavro
