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
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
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

std::string JsonFileText(const nlohmann::ordered_json& doc) {
  // Invalid UTF-8 in a stored string is replaced rather than failing the whole write.
  return std::string(kBom) + doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kavro
