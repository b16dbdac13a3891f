#pragma once
// Flight information as announcers read it, before the text goes to the engine: flight
// numbers letter by letter and digit by digit, 24-hour times, gates and stands, rows and
// seats, counters and baggage belts, in Chinese, Japanese and English. Plain numbers, years
// and aircraft types ("A380") are left to the engine.
#include <string>

namespace kavro {

struct TAviationReadingOptions {
  // Chinese flight digits in the aviation forms: 1 幺, 2 两, 7 拐, 0 洞.
  bool ChineseDigitForms = true;
};

// The language whose rules apply: zh, ja or en from the request's language, or from the
// script of the text when that is "auto" or empty; "" for any other language.
std::string ReadingLanguage(const std::string& text, const std::string& language);
// The text as it is to be spoken; unchanged for a language without rules.
std::string AviationReading(const std::string& text, const std::string& language,
                            const TAviationReadingOptions& options = {});

}  // namespace kavro
