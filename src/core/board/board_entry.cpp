/*
 * Checks the display block of a request and turns announcements into JSON and back. Requests are
 * read strictly: an unknown member or a wrong value is refused with a message that says what is
 * allowed. Stored entries are read more leniently, with defaults for members that may be absent.
 * EntryJson is the common form, StoredEntryJson adds the publisher to it, and EntryFromJson reads
 * the result, so a member renamed in one must be renamed in the other.
 */
#include "board/board_entry.h"

#include <sys/random.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "types/text.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

[[noreturn]] void Refuse(const std::string& message) { ETtsError::Raise_(ecBadRequest, message); }

// The limit counts the names as sent, before repeats are dropped: [a, b, a] counts as three and
// gives a, b.
std::vector<std::string> ZonesOf(const json& zones) {
  if (!zones.is_array() || zones.empty())
    Refuse(TrFormat("display.zones 要是 1 到 %d 个区域名的数组", kMaxZones));
  if (static_cast<int>(zones.size()) > kMaxZones)
    Refuse(TrFormat("display.zones 有 %d 个区域,超过了 %d 个的上限", static_cast<int>(zones.size()), kMaxZones));
  std::vector<std::string> out;
  for (const json& zone : zones) {
    // A value that is no string is dumped so the message can quote it. The type is tested again
    // below, because the number 5 dumps to text that could pass for a name.
    const std::string name = zone.is_string() ? zone.get<std::string>() : zone.dump();
    if (!zone.is_string() || !ValidZone(name))
      Refuse(TrFormat("区域名“%s”不对:要 1 到 32 个字母、数字、-、_ 或 .,以字母或数字开头", Utf16Prefix(ValidUtf8(name), 40)));
    bool seen = false;
    for (const std::string& kept : out) seen = seen || kept == name;
    if (!seen) out.push_back(name);
  }
  return out;
}

}  // namespace

// An empty zone stands for all of them and matches every entry.
bool TBoardEntry::Shows(std::string_view zone) const {
  if (zone.empty()) return true;
  for (const std::string& z : Zones)
    if (z == zone) return true;
  return false;
}

// No block means nothing to display, while a block of null is refused as not being an object.
std::optional<TDisplayRequest> DisplayFromJson(const json& request) {
  const auto found = request.find("display");
  if (found == request.end()) return std::nullopt;
  const json& display = *found;
  if (!display.is_object())
    Refuse(Tr("display 要是一个对象,包含 zones(区域名的数组)、priority(normal 或 urgent)和 expires_s(秒)"));
  // Refusing unknown names keeps a misspelt member from being dropped without a word and its
  // default used instead.
  for (const auto& [name, value] : display.items())
    if (name != "zones" && name != "priority" && name != "expires_s" && name != "follow")
      Refuse(TrFormat("display 里没有“%s”这一项:可以有 zones、priority、expires_s 和 follow", Utf16Prefix(ValidUtf8(name), 40)));
  TDisplayRequest out;
  // Missing zones are passed on as null, which ZonesOf refuses with the same message as any other
  // non-array.
  out.Zones = ZonesOf(display.contains("zones") ? display["zones"] : json());
  if (const auto priority = display.find("priority"); priority != display.end()) {
    // Needs no type check of its own: the dump of a number, a boolean, null, an array or an object
    // never equals one of the accepted words.
    const std::string text = priority->is_string() ? priority->get<std::string>() : priority->dump();
    if (text == "urgent")
      out.Priority = bpUrgent;
    else if (text != "normal")
      Refuse(TrFormat("display.priority 只能是 normal 或 urgent,不是“%s”", Utf16Prefix(ValidUtf8(text), 40)));
  }
  if (const auto follow = display.find("follow"); follow != display.end()) {
    const std::string text = follow->is_string() ? follow->get<std::string>() : follow->dump();
    if (text == "playing")
      out.Follow = bfPlaying;
    else if (text != "publication")
      Refuse(TrFormat("display.follow 只能是 publication 或 playing,不是“%s”", Utf16Prefix(ValidUtf8(text), 40)));
  }
  if (const auto expires = display.find("expires_s"); expires != display.end()) {
    const double seconds = expires->is_number() ? expires->get<double>() : -1;
    // Whole numbers written as 30.0 pass and 30.5 does not. The range is checked before the cast,
    // which is undefined for a double that does not fit an int.
    if (seconds != std::floor(seconds) || seconds < kMinExpiresS || seconds > kMaxExpiresS)
      Refuse(TrFormat("display.expires_s 要是 %d 到 %d 之间的整数(秒)", kMinExpiresS, kMaxExpiresS));
    out.ExpiresS = static_cast<int>(seconds);
  }
  return out;
}

std::string NewBoardId() {
  std::array<unsigned char, 8> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // May return fewer bytes than asked for, or -1 when interrupted; the loop goes on from what is
    // filled so far.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string id = "d-";
  // Two digits per byte keep leading zeros, so 0x0a gives 0a and each id has 18 characters.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// 1500 gives 1970-01-01T00:00:01.500Z. Expects zero or more: for a negative time the remainder
// would be negative too. gmtime_r fills a local struct, where gmtime would share one between
// threads.
std::string UtcText(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
}

ojson EntryJson(const TBoardEntry& entry) {
  ojson texts = ojson::array();
  for (const TBoardText& text : entry.Texts) {
    ojson item{{"language", text.Language}, {"text", text.Text}};
    // Negative means unknown and becomes null, while 0 is a real start and stays a number.
    item["start_ms"] = text.StartMs >= 0 ? ojson(text.StartMs) : ojson();
    item["end_ms"] = text.EndMs >= 0 ? ojson(text.EndMs) : ojson();
    texts.push_back(std::move(item));
  }
  return ojson{{"id", entry.Id},
               {"time", UtcText(entry.TimeMs)},
               {"time_ms", entry.TimeMs},
               {"zones", entry.Zones},
               {"priority", entry.Priority == bpUrgent ? "urgent" : "normal"},
               {"expires_s", entry.ExpiresS},
               {"expires", UtcText(entry.ExpiresAtMs())},
               {"spoken", entry.Spoken},
               {"expired", entry.Expired},
               {"follow", entry.Follow == bfPlaying ? "playing" : "publication"},
               {"started_at_ms", entry.StartedAtMs >= 0 ? ojson(entry.StartedAtMs) : ojson()},
               {"texts", std::move(texts)}};
}

ojson StoredEntryJson(const TBoardEntry& entry) {
  ojson doc = EntryJson(entry);
  if (!entry.Publisher.empty()) doc["publisher"] = entry.Publisher;
  return doc;
}

// An estimate made without building the JSON: one zone of 4 bytes and one text of 100 bytes with a
// 2-byte language give 320 + 7 + 166 = 493. It must depend only on what stays the same in a stored
// event, because the board adds this figure when an event comes and subtracts it when the event is
// dropped.
std::size_t EntryBytes(const TBoardEntry& entry) {
  std::size_t bytes = 320;  // the members' names, the times and the numbers
  for (const std::string& zone : entry.Zones) bytes += zone.size() + 3;
  for (const TBoardText& text : entry.Texts) bytes += text.Language.size() + text.Text.size() + 64;
  return bytes;
}

// Members read with `at` are required and throw when absent; those read with `value` fall back to
// a default. Any priority other than urgent reads as normal.
TBoardEntry EntryFromJson(const json& doc) {
  TBoardEntry entry;
  entry.Id = doc.at("id").get<std::string>();
  constexpr std::int64_t kMaxMs = std::int64_t{1} << 53;  // far past any time a board keeps
  entry.TimeMs = StoredNumber(doc.at("time_ms"), 0, kMaxMs, 0);
  entry.Zones = doc.at("zones").get<std::vector<std::string>>();
  entry.Priority = doc.at("priority").get<std::string>() == "urgent" ? bpUrgent : bpNormal;
  entry.ExpiresS = static_cast<int>(StoredNumber(doc.at("expires_s"), 0, std::numeric_limits<int>::max(), 0));
  entry.Spoken = doc.value("spoken", true);
  entry.Expired = doc.value("expired", false);
  entry.Publisher = doc.value("publisher", "");
  entry.Follow = doc.value("follow", "publication") == "playing" ? bfPlaying : bfPublication;
  // An entry kept before screens followed the playing: its audio played as it was published.
  const json started = doc.value("started_at_ms", json(entry.TimeMs));
  // A null that EntryJson wrote for an unknown start is still a present member, so the publication
  // time does not take its place.
  entry.StartedAtMs = StoredNumber(started, -1, kMaxMs, -1);
  for (const json& item : doc.at("texts")) {
    TBoardText text;
    text.Language = item.at("language").get<std::string>();
    text.Text = item.at("text").get<std::string>();
    // Here -1 stands for unknown again, the counterpart of the null that EntryJson writes.
    text.StartMs = static_cast<int>(StoredMember(item, "start_ms", -1, std::numeric_limits<int>::max(), -1));
    text.EndMs = static_cast<int>(StoredMember(item, "end_ms", -1, std::numeric_limits<int>::max(), -1));
    entry.Texts.push_back(std::move(text));
  }
  return entry;
}

}  // namespace kavro
