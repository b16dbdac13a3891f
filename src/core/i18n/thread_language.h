#pragma once
// A language for the texts made on one thread while a guard lives: an HTTP request's own
// language (its Accept-Language) over the process's.
#include <string_view>

#include "i18n/catalogue.h"

namespace kavro {

class TThreadLanguage {
 public:
  // ulAuto leaves the process's language in force.
  explicit TThreadLanguage(TUiLang lang);
  ~TThreadLanguage();
  TThreadLanguage(const TThreadLanguage&) = delete;
  TThreadLanguage& operator=(const TThreadLanguage&) = delete;

 private:
  TUiLang FBefore;
};

// The language of the first tag of an Accept-Language value ("ja-JP,ja;q=0.9" is ulJa) when
// the catalogue has it; else ulAuto.
TUiLang LanguageOfTag(std::string_view acceptLanguage);

}  // namespace kavro
