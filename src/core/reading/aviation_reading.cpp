/*
 * Rewrites flight details as spoken words by running an ordered table of regex rules over the
 * text. AviationReading picks the table by language, and Apply runs one rule at a time over the
 * whole text, so a rule sees what the earlier ones wrote. The order therefore matters: times come
 * first, a range comes before the single-number rule that would take its first half, and flight
 * numbers come last. The tables are built once, shared by later calls and only read after that.
 */
#include "reading/aviation_reading.h"

#include <functional>
#include <regex>
#include <vector>

#include "reading/text_script.h"
#include "types/text.h"

namespace kavro {
namespace {

using TMatch = std::smatch;

// The group must have matched digits, as stoi throws on an empty string. The patterns pass at most
// three digits, so it cannot overflow.
int Number(const TMatch& m, int group) { return std::stoi(m.str(group)); }

// ---- numbers and digits in each language ------------------------------------------------

std::string EnglishNumber(int n) {
  static const char* const ones[] = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                                     "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                                     "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  // The first two entries are never read, as numbers below 20 come from ones.
  static const char* const tens[] = {"",      "",      "twenty",  "thirty", "forty",
                                     "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (n < 20) return ones[n];
  if (n < 100) return std::string(tens[n / 10]) + (n % 10 ? std::string("-") + ones[n % 10] : "");
  // 342 gives "three hundred" and recurses with 42 for "forty-two"; 300 ends after the hundreds.
  return std::string(ones[n / 100]) + " hundred" + (n % 100 ? " " + EnglishNumber(n % 100) : "");
}

const char* const kHanDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// 0 to 999 in Chinese numerals: 十二, 二十, 一百零五.
std::string ChineseNumber(int n) {
  if (n < 10) return kHanDigits[n];
  if (n < 20) return std::string("十") + (n % 10 ? kHanDigits[n % 10] : "");
  if (n < 100) return std::string(kHanDigits[n / 10]) + "十" + (n % 10 ? kHanDigits[n % 10] : "");
  const std::string hundreds = std::string(kHanDigits[n / 100]) + "百";
  const int rest = n % 100;
  if (rest == 0) return hundreds;
  // An empty tens place is spoken as 零: 105 gives 一百零五.
  if (rest < 10) return hundreds + "零" + kHanDigits[rest];
  // After a hundred the teens need a leading 一: 112 gives 一百一十二, while 12 alone gives 十二.
  return hundreds + (rest < 20 ? "一" : "") + ChineseNumber(rest);
}

// 0 to 999 in Japanese numerals: 十二, 二十, 百五.
std::string JapaneseNumber(int n) {
  if (n < 100) return ChineseNumber(n);
  const int rest = n % 100;
  // A single hundred takes no digit and an empty tens place is not spoken: 105 gives 百五, 312 gives
  // 三百十二.
  return (n / 100 > 1 ? std::string(kHanDigits[n / 100]) : "") + "百" + (rest ? JapaneseNumber(rest) : "");
}

// Like the other digit readers, takes '0' to '9' only; Spell checks this before it calls one.
std::string EnglishDigit(char d) { return EnglishNumber(d - '0'); }

std::string ChineseDigit(char d, const TAviationReadingOptions& options) {
  if (options.ChineseDigitForms) {
    if (d == '0') return "洞";
    if (d == '1') return "幺";
    if (d == '2') return "两";
    if (d == '7') return "拐";
  }
  // Reached by the remaining digits, and by all ten when the aviation forms are off.
  return kHanDigits[d - '0'];
}

std::string JapaneseDigit(char d) {
  static const char* const kana[] = {"ゼロ", "いち", "に", "さん", "よん", "ご", "ろく", "なな", "はち", "きゅう"};
  return kana[d - '0'];
}

// Letters one by one and digits by `digit`, separated by `gap`.
std::string Spell(const std::string& text, const std::function<std::string(char)>& digit, const char* gap) {
  std::string out;
  for (const char c : text) {
    if (!out.empty()) out += gap;
    out += (c >= '0' && c <= '9') ? digit(c) : std::string(1, c);
  }
  return out;
}

// ---- the rule tables -------------------------------------------------------------------------
// The patterns run on UTF-8 bytes: a Chinese or Japanese character under a quantifier is
// wrapped in (?:...), or the quantifier would take its last byte only.

using TReader = std::function<std::string(const TMatch&, const TAviationReadingOptions&)>;
// What Pattern matches is replaced whole by the result of Read, so Read must also give back the
// words it matched around the number, such as "Gate".
struct TRule {
  std::regex Pattern;
  TReader Read;
};

// A dash, a tilde or the language's word for "to" between the ends of a range.
const char* const kRange = R"(\s*(?:-|–|－|~|〜|至|到|to|から)\s*)";
// Groups 1 and 2 are hour and minute. The leading \b keeps a match from starting inside 24:10, and
// 9:5 is left alone because minutes need two digits.
const char* const kTime = R"(\b([01]?[0-9]|2[0-3])(?::|：)([0-5][0-9])\b)";
// Airline codes (IATA two characters, ICAO three letters) and the flight number; letter-digit
// codes need three or four digits, so that "A380" and gate "B12" are not flights.
const char* const kFlight =
    R"(\b(?!(?:ATR|CRJ|ERJ|ARJ|MD|DC)[0-9])(?:([A-Z]{2,3})([0-9]{1,4})|([A-Z][0-9]|[0-9][A-Z])([0-9]{3,4}))\b)";

// Each pattern is compiled once and then run on every text of its language, which is what optimize
// favours: slower construction for faster matching.
std::regex Rx(const std::string& pattern) { return std::regex(pattern, std::regex::ECMAScript | std::regex::optimize); }

// The airline code and the number of a kFlight match.
std::pair<std::string, std::string> FlightParts(const TMatch& m) {
  // The two alternatives of the pattern fill different groups: CA1234 fills 1 and 2, 3U8888 fills
  // 3 and 4.
  return m[1].matched ? std::pair{m.str(1), m.str(2)} : std::pair{m.str(3), m.str(4)};
}

// Without a letter the gap is left out too, so no stray space comes before the number.
std::string Prefixed(const std::string& letter, const std::string& rest, const char* gap = " ") {
  return letter.empty() ? rest : letter + gap + rest;
}

// Gates and flights are spelled digit by digit, while rows, seats and counters are read as
// numbers: "Gate B12" gives "Gate B one two", but "Row 12" gives "Row twelve".
std::vector<TRule> EnglishRules() {
  // Captured by value below, since the readers outlive this function.
  const auto spellDigits = [](const std::string& s) { return Spell(s, EnglishDigit, " "); };
  return {
      {Rx(kTime),
       [](const TMatch& m, const auto&) {
         // A leading zero is spoken only if it was written: 08:05 gives "oh eight oh five", 8:05
         // gives "eight oh five".
         const int h = Number(m, 1), min = Number(m, 2);
         const std::string hour =
             m.str(1).size() == 2 && h < 10 ? (h == 0 ? "zero" : "oh " + EnglishNumber(h)) : EnglishNumber(h);
         // A full hour ends in "hundred": 14:00 gives "fourteen hundred".
         return hour + " " + (min == 0 ? "hundred" : min < 10 ? "oh " + EnglishNumber(min) : EnglishNumber(min));
       }},
      {Rx(R"(\b([Gg]ates?|GATES?|[Ss]tands?|[Bb]ays?)\s+([A-Z]?)([0-9]{1,3})([A-Z]?)\b)"),
       [spellDigits](const TMatch& m, const auto&) {
         // Group 4 takes part in the match even when no letter follows, so its length is tested
         // and not matched. "Gate 12A" gives "Gate one two A".
         return m.str(1) + " " + Prefixed(m.str(2), spellDigits(m.str(3))) + (m[4].length() ? " " + m.str(4) : "");
       }},
      {Rx(std::string(R"(\b([Rr]ows?)\s+([0-9]{1,2}))") + kRange + R"(([0-9]{1,2})\b)"),
       [](const TMatch& m, const auto&) {
         // "Rows 10-15" gives "Rows ten to fifteen". Were the single-row rule to run first, it
         // would turn "Rows 10" into words and leave "-15" behind.
         return m.str(1) + " " + EnglishNumber(Number(m, 2)) + " to " + EnglishNumber(Number(m, 3));
       }},
      {Rx(R"(\b([Rr]ows?|[Bb]elts?|[Cc]arousels?|[Rr]eclaim)\s+([0-9]{1,2})\b)"),
       [](const TMatch& m, const auto&) { return m.str(1) + " " + EnglishNumber(Number(m, 2)); }},
      {Rx(R"(\b([Ss]eats?)\s+([0-9]{1,2})([A-K])\b)"),
       [](const TMatch& m, const auto&) { return m.str(1) + " " + EnglishNumber(Number(m, 2)) + " " + m.str(3); }},
      {Rx(std::string(R"(\b([Cc]ounters?|[Dd]esks?)\s+([A-Z]?)([0-9]{1,3})(?:)") + kRange +
          R"(([A-Z]?)([0-9]{1,3}))?\b)"),
       [](const TMatch& m, const auto&) {
         std::string out = m.str(1) + " " + Prefixed(m.str(2), EnglishNumber(Number(m, 3)));
         // Group 5 is set only when a range was written; Number would throw on it otherwise.
         // "Counters B1-B12" gives "Counters B one to B twelve".
         if (m[5].matched) out += " to " + Prefixed(m.str(4), EnglishNumber(Number(m, 5)));
         return out;
       }},
      {Rx(kFlight),
       [spellDigits](const TMatch& m, const auto&) {
         // The code goes through the digit reader as well, for codes with a digit in them: 3U8888
         // begins "three U".
         const auto [code, number] = FlightParts(m);
         return Spell(code, EnglishDigit, " ") + " " + spellDigits(number);
       }},
  };
}

// The keyword may stand before or after the number, so gates have a rule for each order. The first
// leaves numerals and no digits, so the second does not read the same gate again.
std::vector<TRule> ChineseRules() {
  return {
      {Rx(kTime),
       [](const TMatch& m, const auto&) {
         const int h = Number(m, 1), min = Number(m, 2);
         // Only the hour 2 itself takes 两: 2:05 gives 两点零五分, and 22:00 gives 二十二点整.
         const std::string hour = (h == 2 ? "两" : ChineseNumber(h)) + std::string("点");
         if (min == 0) return hour + "整";
         return hour + (min < 10 ? "零" : "") + ChineseNumber(min) + "分";
       }},
      {Rx(R"((登机口|停机位|机位)\s*([A-Z]?)([0-9]{1,3})([A-Z]?)\s*(?:号)?)"),
       [](const TMatch& m, const auto&) {
         // A 号 already in the text is part of the match, so 登机口12 and 登机口12号 both give 登机口十二号.
         return m.str(1) + m.str(2) + ChineseNumber(Number(m, 3)) + m.str(4) + "号";
       }},
      {Rx(R"(\b([A-Z]?)([0-9]{1,3})([A-Z]?)\s*(?:号)?\s*(登机口|停机位|机位))"),
       [](const TMatch& m, const auto&) {
         return m.str(1) + ChineseNumber(Number(m, 2)) + m.str(3) + "号" + m.str(4);
       }},
      {Rx(std::string(R"(\b([0-9]{1,2}))") + kRange + R"(([0-9]{1,2})\s*排)"),
       [](const TMatch& m, const auto&) {
         // Whatever sign the range had, it comes out as 至: 10-15排 gives 十至十五排.
         return ChineseNumber(Number(m, 1)) + "至" + ChineseNumber(Number(m, 2)) + "排";
       }},
      {Rx(R"(\b([0-9]{1,2})\s*排)"), [](const TMatch& m, const auto&) { return ChineseNumber(Number(m, 1)) + "排"; }},
      {Rx(R"(\b([0-9]{1,2})([A-K])\s*座)"),
       [](const TMatch& m, const auto&) { return ChineseNumber(Number(m, 1)) + m.str(2) + "座"; }},
      {Rx(std::string(R"(\b([A-Z]?)([0-9]{1,3}))") + kRange + R"(([A-Z]?)([0-9]{1,3})\s*(?:号)?\s*(值机柜台|柜台))"),
       [](const TMatch& m, const auto&) {
         // A1-A10柜台 gives A一至A十号柜台; each end keeps its own letter.
         return m.str(1) + ChineseNumber(Number(m, 2)) + "至" + m.str(3) + ChineseNumber(Number(m, 4)) + "号" +
                m.str(5);
       }},
      {Rx(R"(\b([A-Z]?)([0-9]{1,3})\s*(?:号)?\s*(值机柜台|柜台|行李转盘|转盘))"),
       [](const TMatch& m, const auto&) { return m.str(1) + ChineseNumber(Number(m, 2)) + "号" + m.str(3); }},
      {Rx(kFlight),
       [](const TMatch& m, const TAviationReadingOptions& options) {
         // Holding options by reference is enough, as the lambda is used only within this call.
         // With the aviation forms CA1234 gives "C A 幺两三四", without them "C A 一二三四".
         const auto digit = [&options](char d) { return ChineseDigit(d, options); };
         const auto [code, number] = FlightParts(m);
         return Spell(code, digit, " ") + " " + Spell(number, digit, "");
       }},
  };
}

std::vector<TRule> JapaneseRules() {
  return {
      {Rx(kTime),
       [](const TMatch& m, const auto&) {
         const int h = Number(m, 1), min = Number(m, 2);
         // A full hour has no minutes part, and a zero in the minutes is not spoken: 14:00 gives
         // 十四時, 9:05 gives 九時五分.
         return JapaneseNumber(h) + "時" + (min == 0 ? "" : JapaneseNumber(min) + "分");
       }},
      {Rx(R"(\b([A-Z]?)([0-9]{1,3})([A-Z]?)\s*(?:番)?\s*(ゲート|搭乗口|スポット))"),
       [](const TMatch& m, const auto&) {
         return m.str(1) + JapaneseNumber(Number(m, 2)) + m.str(3) + "番" + m.str(4);
       }},
      {Rx(R"((ゲート|搭乗口|スポット)\s*([A-Z]?)([0-9]{1,3})([A-Z]?)\s*(?:番)?)"),
       [](const TMatch& m, const auto&) {
         // As in Chinese, a counter word already written is taken in, so ゲート12番 does not end in
         // two 番.
         return m.str(1) + m.str(2) + JapaneseNumber(Number(m, 3)) + m.str(4) + "番";
       }},
      {Rx(std::string(R"(\b([0-9]{1,2}))") + kRange + R"(([0-9]{1,2})\s*列)"),
       [](const TMatch& m, const auto&) {
         return JapaneseNumber(Number(m, 1)) + "から" + JapaneseNumber(Number(m, 2)) + "列";
       }},
      {Rx(R"(\b([0-9]{1,2})\s*列)"), [](const TMatch& m, const auto&) { return JapaneseNumber(Number(m, 1)) + "列"; }},
      {Rx(R"(\b([0-9]{1,2})([A-K])\s*席)"),
       [](const TMatch& m, const auto&) { return JapaneseNumber(Number(m, 1)) + m.str(2) + "席"; }},
      {Rx(std::string(R"(\b([A-Z]?)([0-9]{1,3}))") + kRange + R"(([A-Z]?)([0-9]{1,3})\s*(?:番)?\s*カウンター)"),
       [](const TMatch& m, const auto&) {
         return m.str(1) + JapaneseNumber(Number(m, 2)) + "から" + m.str(3) + JapaneseNumber(Number(m, 4)) +
                "番カウンター";
       }},
      {Rx(R"(\b([A-Z]?)([0-9]{1,3})\s*(?:番)?\s*(カウンター|ターンテーブル))"),
       [](const TMatch& m, const auto&) { return m.str(1) + JapaneseNumber(Number(m, 2)) + "番" + m.str(3); }},
      {Rx(kFlight),
       [](const TMatch& m, const auto&) {
         const auto [code, number] = FlightParts(m);
         // Letters are spaced and digits run together: NH105 gives "N H いちゼロご".
         return Spell(code, JapaneseDigit, " ") + " " + Spell(number, JapaneseDigit, "");
       }},
  };
}

std::string Apply(const std::string& text, const TRule& rule, const TAviationReadingOptions& options) {
  std::string out;
  // Marks the end of the last match, so that the text between matches is copied as it is; without
  // a match the last append copies everything.
  auto rest = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), rule.Pattern), end; it != end; ++it) {
    out.append(rest, (*it)[0].first);
    out += rule.Read(*it, options);
    rest = (*it)[0].second;
  }
  out.append(rest, text.cend());
  return out;
}

}  // namespace

std::string ReadingLanguage(const std::string& text, const std::string& language) {
  // Two letters decide, in either case, so "zh-CN" and "ZH" both give zh.
  const std::string code = LowerAscii(language.substr(0, 2));
  if (code == "zh" || code == "ja" || code == "en") return code;
  // Another named language, such as "ko", ends here without a look at the text.
  if (!language.empty() && LowerAscii(language) != "auto") return "";
  const std::string script = ScriptLanguage(text);
  // No script found, as in Latin text or digits alone, reads as English; Korean and Cyrillic texts
  // get no rules.
  return script.empty() ? "en" : script == "zh" || script == "ja" ? script : "";
}

std::string AviationReading(const std::string& text, const std::string& language,
                            const TAviationReadingOptions& options) {
  // Built on the first call; the language makes concurrent first calls wait until that is done.
  static const std::vector<TRule> english = EnglishRules(), chinese = ChineseRules(), japanese = JapaneseRules();
  const std::string code = ReadingLanguage(text, language);
  const std::vector<TRule>* rules = code == "en"   ? &english
                                    : code == "zh" ? &chinese
                                    : code == "ja" ? &japanese
                                                   : nullptr;
  if (!rules) return text;
  std::string spoken = text;
  // Apply returns a new string before spoken is assigned, so its iterators into the old one stay
  // valid while it runs.
  for (const TRule& rule : *rules) spoken = Apply(spoken, rule, options);
  return spoken;
}

}  // namespace kavro
