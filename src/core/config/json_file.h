#pragma once
// The program's JSON files: UTF-8 with a byte order mark, indented by 2. Readers accept
// them with or without the mark.
#include <string>

#include <nlohmann/json.hpp>

namespace kavro {

// False when the text is blank or does not parse; read errors are raised.
bool ReadJsonFile(const std::string& path, nlohmann::json& doc);
bool ParseJsonText(std::string_view text, nlohmann::json& doc);
// Appends the text as a JSON string literal (quotes included, control characters escaped).
void AppendJsonString(std::string& out, std::string_view text);

// BOM, the document indented by 2, and a final line break.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string JsonFileText(const nlohmann::ordered_json& doc);

}  // namespace kavro
