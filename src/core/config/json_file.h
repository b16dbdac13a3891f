#pragma once
// The program's JSON files: UTF-8 with a byte order mark, indented by 2. Readers accept
// them with or without the mark.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro {

// How reading one of the program's own JSON files went.
enum TJsonFileState : std::uint8_t { jfMissing, jfRead, jfRepaired, jfSetAside, jfUnreadable };
// Reads a stored JSON file whose top level must be an object. Bytes that are not UTF-8 are
// read as U+FFFD and everything else is kept (jfRepaired). A file that is no JSON object at
// all is renamed to "<name>.bad-<time>" so that writing defaults loses nothing (jfSetAside).
// Every outcome but jfRead and jfMissing is logged under `source`.
// `instead` says in the log what the caller does when the file is set aside.
TJsonFileState LoadJsonFile(const std::string& path, nlohmann::json& doc, const char* source,
                            const char* instead = "started from defaults");
bool ParseJsonText(std::string_view text, nlohmann::json& doc);
// Where the parser found text that is no JSON: 1-based line and column (in characters, after
// a BOM); false for a text that parses.
bool JsonSyntaxPlace(std::string_view text, int& line, int& column);
// Reading members the same way in every file and request body. An absent or null member
// gives nothing, and the caller keeps its default or current value.
const nlohmann::json* JsonMember(const nlohmann::json& object, const char* key);
// Strings as they are; any other value as its JSON text.
std::string JsonText(const nlohmann::json& value);
std::string JsonTextMember(const nlohmann::json& object, const char* key, const std::string& fallback = "");
// A number (saturated to the int range), or decimal text; false when neither.
bool JsonToInt(const nlohmann::json& value, int& out);
// A number, or decimal text with "." whatever the locale; false when neither.
bool JsonToNumber(const nlohmann::json& value, double& out);
// A number read from a stored file, brought into [lo, hi] (a fraction rounded toward zero);
// `fallback` for anything that is no finite number. An edited or damaged file never gives
// a value the program cannot hold.
std::int64_t StoredNumber(const nlohmann::json& value, std::int64_t lo, std::int64_t hi, std::int64_t fallback);
// The same for a member of an object; `fallback` when it is absent.
std::int64_t StoredMember(const nlohmann::json& object, const char* key, std::int64_t lo, std::int64_t hi,
                          std::int64_t fallback);
// true/false, or the text "true", "1", "yes" or "on" (any case); anything else is false.
bool JsonToBool(const nlohmann::json& value);

// Appends the text as a JSON string literal (quotes included, control characters escaped).
void AppendJsonString(std::string& out, std::string_view text);

// BOM, the document indented by 2, and a final line break.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string JsonFileText(const nlohmann::ordered_json& doc);
// One entry of the list in a file JsonListFileText writes, laid out as JsonFileText would.
std::string JsonListEntryText(const nlohmann::ordered_json& entry);
// The text JsonFileText gives for {member: [entries...]}, from entries made by JsonListEntryText:
// a long list whose entries are kept made is written without making them again.
std::string JsonListFileText(std::string_view member, const std::vector<std::shared_ptr<const std::string>>& entries);

}  // namespace kavro
