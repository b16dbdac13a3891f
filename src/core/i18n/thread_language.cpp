/*
 * Holds one language per thread, which a guard sets and later puts back, and maps an
 * Accept-Language value to a language.
 */
#include "i18n/thread_language.h"

#include "types/text.h"

namespace kavro {

thread_local TUiLang tThreadLanguage = ulAuto;  // read by Tr

TThreadLanguage::TThreadLanguage(TUiLang lang) : FBefore(tThreadLanguage) {
  if (lang != ulAuto) tThreadLanguage = lang;
}

// Restoring the saved value rather than ulAuto lets guards nest.
TThreadLanguage::~TThreadLanguage() { tThreadLanguage = FBefore; }

TUiLang LanguageOfTag(std::string_view acceptLanguage) {
  const std::string first = LowerAscii(Trim(acceptLanguage.substr(0, acceptLanguage.find_first_of(",;"))));
  const std::string primary = first.substr(0, first.find('-'));
  if (primary == "zh") return ulZh;
  if (primary == "ja") return ulJa;
  if (primary == "en") return ulEn;
  return ulAuto;
}

}  // namespace kavro
