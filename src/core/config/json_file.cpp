#include "config/json_file.h"

#include "platform/files.h"
#include "types/text.h"

namespace kavro {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

bool ParseJsonText(std::string_view text, nlohmann::json& doc) {
  if (StartsWith(text, kBom)) text.remove_prefix(kBom.size());
  if (Trim(text).empty()) return false;
  doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !doc.is_discarded();
}

bool ReadJsonFile(const std::string& path, nlohmann::json& doc) {
  const TBytes bytes = ReadFileBytes(path);
  return ParseJsonText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), doc);
}

std::string JsonFileText(const nlohmann::ordered_json& doc) {
  // Invalid UTF-8 in a stored string is replaced rather than failing the whole write.
  return std::string(kBom) + doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kavro
