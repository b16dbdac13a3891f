/*
 * Swaps the translation of Qt's own texts, holding at most one at a time. The old translator is
 * removed from the application before it is destroyed, and a new one is kept only once loaded.
 */
#include "qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "log/app_log.h"

namespace kavro {

std::string QtTranslationName(TUiLang lang) {
  switch (lang) {
    case ulZh: return "qtbase_zh_CN";
    case ulJa: return "qtbase_ja";
    default: return "";
  }
}

bool TQtLanguage::Apply(TUiLang lang) {
  if (FTranslator) QCoreApplication::removeTranslator(FTranslator.get());
  FTranslator.reset();
  const std::string name = QtTranslationName(lang);
  if (name.empty()) return true;
  auto translator = std::make_unique<QTranslator>();
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(QString::fromStdString(name), folder)) {
    TAppLog::WarnFmt("window", "Qt's own texts stay in English: %s not found in %s", name, folder.toStdString());
    return false;
  }
  // Qt stores just the pointer, so FTranslator must own the object while it is installed.
  QCoreApplication::installTranslator(translator.get());
  FTranslator = std::move(translator);
  return true;
}

}  // namespace kavro
