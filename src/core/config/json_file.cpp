#include "config/json_file.h"

#include "platform/files.h"
#include "types/text.h"

namespace kavro {

namespace {
constexpr std::string_view kBom = kUtf8Bom;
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

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string JsonFileText(const nlohmann::ordered_json& doc) {
  // Invalid UTF-8 in a stored string is replaced rather than failing the whole write.
  return std::string(kBom) + doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kavro
