#pragma once
// Qt's own texts (dialog buttons, file dialogs) in the operator's language, from the
// translations that come with Qt (Debian: qt6-translations-l10n).
#include <memory>
#include <string>

#include <QTranslator>

#include "i18n/catalogue.h"

namespace kavro {

// "qtbase_zh_CN", "qtbase_ja", or "" for English, which Qt speaks without a translation.
std::string QtTranslationName(TUiLang lang);

class TQtLanguage {
 public:
  // Replaces the installed translation; false when the language's file is missing.
  bool Apply(TUiLang lang);

 private:
  std::unique_ptr<QTranslator> FTranslator;
};

}  // namespace kavro
