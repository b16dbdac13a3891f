/*
 * Finds request headers and converts text to and from percent-encoding byte by byte, so decoding
 * what was encoded here restores the same bytes.
 */
#include "http/http_message.h"

#include <cctype>

#include "types/text.h"

namespace kavro {

std::string THttpRequest::Header(const std::string& name) const {
  // A header sent with an empty value looks the same to the caller as an absent one.
  for (const auto& [key, value] : Headers)
    if (SameTextIgnoreCase(key, name)) return value;
  return "";
}

std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A cut-off or non-hex escape ("%4", "%zz") stays as it is; "%41" gives 4 * 16 + 1 = 65, "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // A negative char would be invalid for isalnum and would index before kHex.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) && b < 0x80) {
      out += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace kavro
