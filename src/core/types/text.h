#pragma once
// Text helpers shared by every subsystem. Strings hold UTF-8; lengths that count
// characters count UTF-16 code units, as clients of the service count them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace kavro {

// One step of the rotate-xor hash that voice seeds are made with; seeds are stored, so it
// never changes.
constexpr std::uint32_t RotateXor(std::uint32_t hash, std::uint32_t unit) { return ((hash << 5) | (hash >> 27)) ^ unit; }

// Removes leading and trailing characters with a code of 32 or below.
std::string Trim(std::string_view text);
// Case changes touch ASCII letters only.
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool SameTextIgnoreCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);

// The parts between separators, empty ones included ("a::b" gives "a", "", "b").
std::vector<std::string> SplitText(std::string_view text, char separator);

// Number of UTF-16 code units the UTF-8 text would take.
int Utf16Length(std::string_view text);

// The longest prefix that takes at most `units` UTF-16 code units, cut between characters.
std::string Utf16Prefix(std::string_view text, int units);

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Decodes one code point at `pos` and advances it; malformed bytes give U+FFFD.
char32_t NextCodePoint(std::string_view text, std::size_t& pos);

// Decimal text read with "." whatever the locale; false when the whole text is not a number.
bool ParseInt(std::string_view text, int& value);
bool ParseFloat(std::string_view text, double& value);

// Rounds to the nearest integer, ties to even.
long long RoundEven(double value);

}  // namespace kavro
