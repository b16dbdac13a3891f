/*
 * Turns stored bytes into JSON documents, reads single values out of them leniently, and builds
 * the text that goes back to disk. Loading strips a byte order mark, replaces bad UTF-8 and parses
 * without exceptions, so callers branch on a result instead of catching. The value readers share
 * JsonMember and JsonText: a null counts as absent, and a number may also arrive as text. The
 * writers are split so that list entries can be rendered once, kept, and joined later into the
 * layout a full dump would give. The functions keep no state between calls.
 */
#include "config/json_file.h"

#include <algorithm>
#include <limits>

#include <filesystem>

#include "log/app_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "types/text.h"

namespace kavro {

namespace {
constexpr std::string_view kBom = kUtf8Bom;
}

// Blank text returns before `doc` is touched; a syntax error instead leaves `doc` holding a
// discarded value, so use it only after true.
bool ParseJsonText(std::string_view text, nlohmann::json& doc) {
  if (StartsWith(text, kBom)) text.remove_prefix(kBom.size());
  if (Trim(text).empty()) return false;
  doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !doc.is_discarded();
}

// Parses again, this time with exceptions, because only the exception carries the position. The
// mark is removed first so that it does not count as a column.
bool JsonSyntaxPlace(std::string_view text, int& line, int& column) {
  if (StartsWith(text, kBom)) text.remove_prefix(kBom.size());
  std::size_t failed = 0;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    (void)parsed;
    return false;
  } catch (const nlohmann::json::parse_error& e) {
    failed = e.byte;  // 1-based position of the last byte read
  }
  const std::size_t end = std::min(failed > 0 ? failed - 1 : 0, text.size());
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // UTF-8 continuation bytes do not start a character
      ++column;
    }
  }
  return true;
}

TJsonFileState LoadJsonFile(const std::string& path, nlohmann::json& doc, const char* source, const char* instead) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (!PathExists(path)) return jfMissing;
  TBytes bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(source, "cannot read %s: %s", name, e.what());
    // The file stays under its own name here, since a failed read says nothing about its contents.
    return jfUnreadable;
  }
  const std::string_view raw = BytesView(bytes);
  const bool wellFormed = IsValidUtf8(raw);
  // A valid array or bare number fails the object test and is set aside just like broken JSON; so
  // is an empty file.
  if (ParseJsonText(wellFormed ? std::string(raw) : ValidUtf8(raw), doc) && doc.is_object()) {
    if (wellFormed) return jfRead;
    TAppLog::WarnFmt(source, "%s holds bytes that are not UTF-8; they were read as U+FFFD and the rest kept", name);
    return jfRepaired;
  }
  // Parsing may have left a discarded or non-object value, so the caller gets an empty object even
  // if the rename below fails.
  doc = nlohmann::json::object();
  std::string stamp = FormatIso8601(NowLocal()).substr(0, 23);
  // Windows does not allow colons in file names.
  std::erase(stamp, ':');
  const std::string aside = path + ".bad-" + stamp;
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    TAppLog::ErrorFmt(source, "%s is not valid JSON and cannot be moved aside (%s)", name, ec.message());
    return jfUnreadable;
  }
  TAppLog::WarnFmt(source, "%s is not valid JSON; kept it as %s and %s", name,
                   std::filesystem::path(aside).filename().string(), instead);
  return jfSetAside;
}

// The pointer leads into `object` and holds only while that object lives and the member is not
// removed.
const nlohmann::json* JsonMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string JsonText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string JsonTextMember(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const nlohmann::json* v = JsonMember(object, key);
  return v ? JsonText(*v) : fallback;
}

bool JsonToInt(const nlohmann::json& value, int& out) {
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    // Clamped while still 64 bits wide, so 3000000000 becomes 2147483647 instead of wrapping.
    out = static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return true;
  }
  if (value.is_number()) {
    const double d = std::clamp(value.get<double>(), -2147483648.0, 2147483647.0);
    out = static_cast<int>(RoundEven(d));
    return true;
  }
  return ParseInt(Trim(JsonText(value)), out);
}

std::int64_t StoredNumber(const nlohmann::json& value, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    // Compared as unsigned, because a value above the signed 64-bit maximum would turn negative in
    // the cast. With a range of 1 to 100, 500 gives 100 and 0 gives 1.
    return n > static_cast<std::uint64_t>(std::max<std::int64_t>(hi, 0)) ? hi : std::max(lo, static_cast<std::int64_t>(n));
  }
  if (value.is_number_integer()) return std::clamp(value.get<std::int64_t>(), lo, hi);
  if (!value.is_number_float()) return fallback;
  const double d = value.get<double>();
  // NaN compares false with both bounds and would otherwise reach the integer cast.
  if (!std::isfinite(d)) return fallback;
  // Compared as doubles first: a double past the range cannot be converted at all.
  if (d <= static_cast<double>(lo)) return lo;
  // Equality must return here too: the largest 64-bit integer rounds up to 2^63 as a double, which
  // no longer fits the cast.
  if (d >= static_cast<double>(hi)) return hi;
  return std::clamp(static_cast<std::int64_t>(d), lo, hi);
}

std::int64_t StoredMember(const nlohmann::json& object, const char* key, std::int64_t lo, std::int64_t hi,
                          std::int64_t fallback) {
  const nlohmann::json* value = object.is_object() ? JsonMember(object, key) : nullptr;
  return value ? StoredNumber(*value, lo, hi, fallback) : fallback;
}

bool JsonToNumber(const nlohmann::json& value, double& out) {
  if (value.is_number()) {
    out = value.get<double>();
    return true;
  }
  return ParseFloat(Trim(JsonText(value)), out);
}

// Numbers are compared by their JSON text, so 1 is true while 1.0 and 2 are false.
bool JsonToBool(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const std::string t = LowerAscii(Trim(JsonText(value)));
  return t == "true" || t == "1" || t == "yes" || t == "on";
}

void AppendJsonString(std::string& out, std::string_view text) {
  // A stored file never carries bytes that its reader would refuse.
  if (!IsValidUtf8(text)) return AppendJsonString(out, ValidUtf8(text));
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    // Flushes the plain characters before the escape in one go: for a"b, "a" is copied here, the
    // quote is escaped, and "b" follows after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// The ordered document writes members in the order they were inserted.
std::string JsonFileText(const nlohmann::ordered_json& doc) {
  // Invalid UTF-8 in a stored string is replaced rather than failing the whole write.
  return std::string(kBom) + doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string JsonListEntryText(const nlohmann::ordered_json& entry) {
  // Two levels in: the file's object, then its list.
  std::string text = "    ";
  // Line breaks inside strings are already escaped by the dump, so each one seen here is layout
  // and can be indented without altering a value.
  for (const char c : entry.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
    text += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return text;
}

// The entries must be non-null and already indented, as they are copied in unchanged.
std::string JsonListFileText(std::string_view member, const std::vector<std::shared_ptr<const std::string>>& entries) {
  std::size_t size = 64;
  // The extra 2 is for the comma and line break between entries.
  for (const auto& entry : entries) size += entry->size() + 2;
  std::string text;
  text.reserve(size);
  text += kBom;
  text += "{\n  " + nlohmann::ordered_json(std::string(member)).dump() + ": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += *entries[i];
  }
  // An empty list closes on the same line, as the dump writes it: "[]".
  text += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return text;
}

}  // namespace kavro
