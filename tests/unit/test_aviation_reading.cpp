// Flight information read as announcers read it, in Chinese, Japanese and English, and what
// must stay as it is.
#include <gtest/gtest.h>

#include "reading/aviation_reading.h"

namespace kavro {
namespace {

TEST(AviationReadingTest, RuleTable) {
  const TAviationReadingOptions forms{true}, plain{false};
  const struct {
    const char* language;
    const char* text;
    const char* spoken;
    TAviationReadingOptions options;
  } cases[] = {
      // English: flights letter by letter and digit by digit, 24-hour times, gates digit by digit.
      {"en", "CA981 to Frankfurt departs 14:05 from gate B12, row 7",
       "C A nine eight one to Frankfurt departs fourteen oh five from gate B one two, row seven", forms},
      {"en", "Flight CCA1234 boards at 09:30, stand 204",
       "Flight C C A one two three four boards at oh nine thirty, stand two zero four", forms},
      {"en", "3U8633 and U2 are not the same: 3U8633",
       "three U eight six three three and U2 are not the same: three U eight six three three", forms},
      {"en", "Departure 23:00, arrival 0:45", "Departure twenty-three hundred, arrival zero forty-five", forms},
      {"en", "Rows 20-35 and seat 12A, then rows 1 to 9",
       "Rows twenty to thirty-five and seat twelve A, then rows one to nine", forms},
      {"en", "Check in at counters C12-C18, bags on belt 7",
       "Check in at counters C twelve to C eighteen, bags on belt seven", forms},
      {"en", "Gate 5 and Gate A3B", "Gate five and Gate A three B", forms},
      // Left to the model: aircraft types, years, plain numbers, clock-like text that is no time.
      {"en", "The A380 and B737 of 2026 carry 350 guests", "The A380 and B737 of 2026 carry 350 guests", forms},
      {"en", "An ATR72 and a CRJ900 at 25:61", "An ATR72 and a CRJ900 at 25:61", forms},
      // Chinese: 幺/两/拐/洞 for flight digits when the airport reads them so.
      {"zh", "CA981航班14:05从B12登机口出发,请7排乘客登机",
       "C A 九八幺航班十四点零五分从B十二号登机口出发,请七排乘客登机", forms},
      {"zh", "CA981航班14:05从B12登机口出发", "C A 九八一航班十四点零五分从B十二号登机口出发", plain},
      {"zh", "MU5270 于 02:00 起飞,登机口 A7", "M U 五两拐洞 于 两点整 起飞,登机口A七号", forms},
      {"zh", "请20-35排和12A座的旅客", "请二十至三十五排和十二A座的旅客", forms},
      {"zh", "在12至18号柜台办理,行李在7号转盘", "在十二至十八号柜台办理,行李在七号转盘", forms},
      {"zh", "2026年有350位旅客乘坐A380", "2026年有350位旅客乘坐A380", forms},
      // Japanese.
      {"ja", "CA981便は14:05に12番ゲートから出発します", "C A きゅうはちいち便は十四時五分に十二番ゲートから出発します",
       forms},
      {"ja", "NH1便 9:00 搭乗口 B3", "N H いち便 九時 搭乗口B三番", forms},
      {"ja", "20-35列と12A席のお客様、5番カウンター、3番ターンテーブル",
       "二十から三十五列と十二A席のお客様、五番カウンター、三番ターンテーブル", forms},
      {"ja", "2026年のA380", "2026年のA380", forms},
      // The script decides for "auto"; other languages are left alone.
      {"auto", "CA981 boards at 14:05", "C A nine eight one boards at fourteen oh five", forms},
      {"auto", "CA981航班14:05登机", "C A 九八幺航班十四点零五分登机", forms},
      {"", "CA981便は14:05", "C A きゅうはちいち便は十四時五分", forms},
      {"fr", "Vol CA981 porte B12 à 14:05", "Vol CA981 porte B12 à 14:05", forms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AviationReading(c.text, c.language, c.options), c.spoken);
  }
}

TEST(AviationReadingTest, ReadingLanguage) {
  EXPECT_EQ(ReadingLanguage("hello", "zh-CN"), "zh");
  EXPECT_EQ(ReadingLanguage("hello", "EN"), "en");
  EXPECT_EQ(ReadingLanguage("hello", "de"), "");
  EXPECT_EQ(ReadingLanguage("ゲート", "auto"), "ja");
  EXPECT_EQ(ReadingLanguage("搭乗口", "auto"), "zh");  // Han alone reads as Chinese
  EXPECT_EQ(ReadingLanguage("gate", ""), "en");
}

}  // namespace
}  // namespace kavro
