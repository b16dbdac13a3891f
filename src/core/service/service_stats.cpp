/*
 * Derives a repeatable voice seed from a language code and gender, and picks percentiles out of
 * unsorted timings by sorting a copy.
 */
#include "service/service_stats.h"

#include <algorithm>

#include "types/text.h"

namespace kavro {

int DefaultVoiceSeed(const std::string& language, TTtsGender gender) {
  std::uint32_t h = 0;
  std::size_t pos = 0;
  while (pos < language.size()) {
    const char32_t c = NextCodePoint(language, pos);
    const auto unit = [&](std::uint32_t u) { h = RotateXor(h, u); };
    if (c > 0xFFFF) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return static_cast<int>((h & 65535) * 31 + static_cast<std::uint32_t>(gender) + 1);
}

int Percentile(std::vector<int> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 21 values and p = 0.95 this is 0.95 x 20 = 19, the second largest; the clamp covers a p
  // outside 0 to 1.
  const long long index = RoundEven(p * static_cast<double>(values.size() - 1));
  return values[static_cast<std::size_t>(std::clamp<long long>(index, 0, static_cast<long long>(values.size()) - 1))];
}

}  // namespace kavro
