/*
 * Checks how SplitSentences cuts mixed English, Chinese and Japanese text, first at sentence ends
 * and then, for a sentence over the given limit, at a comma, a space or the limit itself. Pieces
 * come back in text order without the blanks between them, and the limit counts code points, not
 * bytes.
 */
#include <gtest/gtest.h>

#include "reading/sentence_split.h"
#include "types/text.h"

namespace kavro {
namespace {

using TSentences = std::vector<std::string>;

// Dots inside numbers, after "approx." or "Mr." and after an initial end nothing, while "Wait..."
// ends a sentence even before a small letter. Full-width stops need no blank after them, a closing
// quote stays with its sentence, and blank text gives an empty list.
TEST(SentenceSplitTest, SentencesOfEachLanguageAndTheirMixture) {
  const struct {
    const char* text;
    TSentences sentences;
  } cases[] = {
      {"Flight CA981 to Frankfurt is now boarding. Please proceed to gate B12.",
       {"Flight CA981 to Frankfurt is now boarding.", "Please proceed to gate B12."}},
      {"The delay is approx. 1.5 hours. Mr. Smith, please come to the desk.",
       {"The delay is approx. 1.5 hours.", "Mr. Smith, please come to the desk."}},
      {"Departure is at 14:05. Boarding starts at 13:35!", {"Departure is at 14:05.", "Boarding starts at 13:35!"}},
      {"J. Smith is paged. Really?! Wait... then go.", {"J. Smith is paged.", "Really?!", "Wait...", "then go."}},
      {"各位旅客请注意：CA981 航班现在开始登机。请到 B12 号登机口。",
       {"各位旅客请注意：CA981 航班现在开始登机。", "请到 B12 号登机口。"}},
      {"ご案内いたします。CA981便はただいまより搭乗を開始いたします！",
       {"ご案内いたします。", "CA981便はただいまより搭乗を開始いたします！"}},
      {"请注意。Attention please? 搭乗を開始します；最後", {"请注意。", "Attention please?", "搭乗を開始します；", "最後"}},
      {"他说：“现在登机。”然后走了。", {"他说：“现在登机。”", "然后走了。"}},
      {"Flight CA981 boarding now", {"Flight CA981 boarding now"}},
      {"Gate 3.5 and 14.05 stay whole.", {"Gate 3.5 and 14.05 stay whole."}},
      {"  \n ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSentences(c.text), c.sentences) << c.text;
}

TEST(SentenceSplitTest, AnOverLongSentenceIsCutAtACommaOrASpace) {
  // The last comma that fits wins: the cut comes after 9 code points, not after the first comma at
  // 5.
  EXPECT_EQ(SplitSentences("各位旅客，请注意，航班现在开始登机了", 10),
            (TSentences{"各位旅客，请注意，", "航班现在开始登机了"}));
  EXPECT_EQ(SplitSentences("one two three four five six seven eight", 20),
            (TSentences{"one two three four", "five six seven eight"}));
  EXPECT_EQ(SplitSentences("abcdefghijklmnopqrstuvwxyz", 10), (TSentences{"abcdefghij", "klmnopqrst", "uvwxyz"}));
  for (const std::string& piece : SplitSentences(std::string(1000, 'x') + " tail. 航班", 64)) {
    // Counts code points, since each Chinese character takes three bytes and a byte count would
    // overstate the length.
    std::size_t pos = 0, points = 0;
    while (pos < piece.size()) NextCodePoint(piece, pos), ++points;
    EXPECT_LE(points, 64u);
  }
}

}  // namespace
}  // namespace kavro
