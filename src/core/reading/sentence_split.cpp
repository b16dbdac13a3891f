#include "reading/sentence_split.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "types/text.h"

namespace kavro {
namespace {

// Words that end in "." without ending a sentence, compared without case.
constexpr std::array<std::string_view, 24> kAbbreviations = {
    "mr", "mrs", "ms", "dr", "st", "no", "nos", "approx", "etc", "e.g", "i.e", "vs", "jr", "sr",
    "capt", "flt", "gen", "lt", "col", "sgt", "prof", "dept", "est", "min"};

bool Ends(char32_t c) {
  return c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U'!' || c == U'?' || c == U';' || c == U'．';
}
bool Closes(char32_t c) {
  return c == U'」' || c == U'』' || c == U'”' || c == U'’' || c == U'"' || c == U'\'' || c == U')' || c == U'）' ||
         c == U'】' || c == U'》';
}
bool Pauses(char32_t c) { return c == U'，' || c == U'、' || c == U',' || c == U'：' || c == U'—'; }
bool Space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'　'; }

struct TPoint {
  char32_t Code;
  std::size_t Begin, End;  // bytes
};

std::vector<TPoint> Points(std::string_view text) {
  std::vector<TPoint> points;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = NextCodePoint(text, pos);
    points.push_back({c, begin, pos});
  }
  return points;
}

// Whether the "." at `i` ends a sentence.
bool FullStop(const std::vector<TPoint>& p, std::size_t i, std::string_view text) {
  if (i + 1 < p.size() && !Space(p[i + 1].Code) && !Closes(p[i + 1].Code)) return false;  // 3.5, a.m., example.com
  std::size_t start = i;
  while (start > 0 && p[start - 1].Code < 128 && (std::isalpha(static_cast<int>(p[start - 1].Code)) || p[start - 1].Code == '.'))
    --start;
  std::string word = LowerAscii(text.substr(p[start].Begin, p[i].Begin - p[start].Begin));
  if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) return false;  // an initial: "J. Smith"
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), word) == kAbbreviations.end();
}

void Add(std::vector<std::string>& out, std::string_view text) {
  if (std::string sentence = Trim(text); !sentence.empty()) out.push_back(std::move(sentence));
}

// The last code point at or before `limit` (and after half of it) that `fits`, or 0.
template <typename Fits>
std::size_t LastWithin(const std::vector<TPoint>& p, std::size_t limit, Fits fits) {
  for (std::size_t i = limit; i > limit / 2; --i)
    if (fits(p[i - 1].Code)) return i;
  return 0;
}

// Adds a sentence, cut into pieces of at most `maxChars` code points: after a comma, else
// before a space, else where the length ends.
void AddCut(std::vector<std::string>& out, std::string_view sentence, std::size_t maxChars) {
  std::string rest = Trim(sentence);
  while (!rest.empty()) {
    const std::vector<TPoint> p = Points(rest);
    if (p.size() <= maxChars) return Add(out, rest);
    std::size_t keep = LastWithin(p, maxChars, Pauses);
    if (const std::size_t space = LastWithin(p, maxChars, Space); keep == 0 && space > 1)
      keep = space - 1;  // the space itself goes
    if (keep == 0) keep = maxChars;
    Add(out, std::string_view(rest).substr(0, p[keep - 1].End));
    rest = Trim(std::string_view(rest).substr(p[keep - 1].End));
  }
}

}  // namespace

std::vector<std::string> SplitSentences(std::string_view text, std::size_t maxChars) {
  const std::vector<TPoint> p = Points(text);
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const bool end = Ends(p[i].Code) || (p[i].Code == U'.' && FullStop(p, i, text));
    if (!end) continue;
    std::size_t last = i;
    while (last + 1 < p.size() && (Ends(p[last + 1].Code) || p[last + 1].Code == U'.' || Closes(p[last + 1].Code)))
      ++last;
    AddCut(out, text.substr(begin, p[last].End - begin), maxChars);
    begin = p[last].End;
    i = last;
  }
  AddCut(out, text.substr(begin), maxChars);
  return out;
}

}  // namespace kavro
