#pragma once
// The language a text's script shows: Japanese by its kana (kanji alone reads as Chinese),
// Chinese by Han characters, Korean by Hangul, Russian by Cyrillic.
#include <string>

namespace kavro {

// "ja", "zh", "ko", "ru", or "" for Latin and any other script.
std::string ScriptLanguage(const std::string& text);
// As ScriptLanguage, and "en" for a text whose letters are Latin only.
std::string LanguageByScript(const std::string& text);

}  // namespace kavro
