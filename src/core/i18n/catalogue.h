#pragma once
// The zh/ja/en text catalogue. Code holds the Chinese text of a row and passes it
// through Tr, which answers in the current UI language; texts outside the catalogue
// come back unchanged.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

namespace kavro {

enum TUiLang : std::uint8_t { ulAuto = 0, ulZh = 1, ulJa = 2, ulEn = 3 };

struct TCatalogueRow {
  std::string Zh, Ja, En;
};

std::string Tr(std::string_view zh);
// Looks the text up first, then fills its printf-style placeholders.
template <typename... Args>
std::string TrFormat(std::string_view zh, const Args&... args) {
  return fmt::sprintf(Tr(zh), args...);
}

void SetUiLanguage(TUiLang lang);
// Never ulAuto: the stored choice, else the language detected from the locale.
TUiLang CurrentUiLanguage();
TUiLang DetectUiLanguage();
std::string UiLangCode(TUiLang lang);
TUiLang ParseUiLang(std::string_view text);
std::string UiLangDisplayName(TUiLang lang);
std::vector<std::string> UiFontCandidates(TUiLang lang);

// Every row of the catalogue in file order (for the window's checks and the tests).
const std::vector<TCatalogueRow>& CatalogueRows();

}  // namespace kavro
