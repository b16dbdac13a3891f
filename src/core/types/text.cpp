/*
 * Trims, folds, measures, cuts, checks and parses UTF-8 text without using the locale for case or
 * numbers. The UTF-16 functions walk the text through NextCodePoint, which moves forward on
 * malformed bytes too, so their loops end. Strict checking and repair use ICU's U8_NEXT instead.
 */
#include "types/text.h"

#include <charconv>
#include <cmath>

#include <unicode/utf8.h>

namespace kavro {

// The casts matter where char is signed: bytes of non-ASCII characters would be negative there,
// count as 32 or below and be trimmed away.
std::string Trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

int Utf16Length(std::string_view text) {
  int units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) units += NextCodePoint(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

std::string Utf16Prefix(std::string_view text, int units) {
  int used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes with a copy of the position, so a character that does not fit stays out whole. With
    // 2 units, "a😀" gives "a", because the emoji needs two more.
    std::size_t next = pos;
    const int width = NextCodePoint(text, next) > 0xFFFF ? 2 : 1;
    if (used + width > units) break;
    used += width;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

// `pos` must be inside the text. The lead byte tells how many bytes follow, and each adds six
// bits: E4 B8 AD gives 4, then 0x138, then U+4E2D.
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) { ++pos; return lead; }
  if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; }
  else { ++pos; return 0xFFFD; }
  // A sequence cut off by the end of the text uses up one byte, as the other malformed cases do,
  // so decoding resumes at the very next byte.
  if (pos + extra >= text.size()) { ++pos; return 0xFFFD; }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) { ++pos; return 0xFFFD; }
    cp = (cp << 6) | (c & 0x3F);
  }
  pos += extra + 1;
  return cp;
}

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size() + 8);
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT has already moved `i` past the ill-formed bytes; well-formed ones are copied
    // unchanged from `start`.
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

bool ParseInt(std::string_view text, int& value) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters ("12x") and numbers too large for an int fail as well, and `value` then
  // keeps what it had.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return false;
  value = v;
  return true;
}

bool ParseFloat(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return false;
  value = v;
  return true;
}

// In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
long long RoundEven(double value) { return std::llrint(std::nearbyint(value)); }

std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // The last part runs to the end of the text, so empty text gives one empty part and "a:" gives
    // "a" and "".
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace kavro
