/*
 * Walks the text by code point and decides by Unicode block, letting the first known script stand
 * unless kana turns up.
 */
#include "reading/text_script.h"

#include <algorithm>

#include "types/text.h"

namespace kavro {

std::string ScriptLanguage(const std::string& text) {
  std::string found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = NextCodePoint(text, pos);
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF)) return "ja";  // kana wins over kanji
    // The scan goes on after a find because kana may still follow: in 東京へ the first character sets
    // zh, then へ returns ja.
    if (!found.empty()) continue;
    if (c >= 0x4E00 && c <= 0x9FFF)
      found = "zh";
    else if (c >= 0xAC00 && c <= 0xD7AF)
      found = "ko";
    else if (c >= 0x0400 && c <= 0x04FF)
      found = "ru";
  }
  return found;
}

std::string LanguageByScript(const std::string& text) {
  if (std::string shown = ScriptLanguage(text); !shown.empty()) return shown;
  const bool latin = std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  // Digits or punctuation alone give "".
  return latin ? "en" : "";
}

}  // namespace kavro
