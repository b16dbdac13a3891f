/*
 * Fills the shared combo boxes and reads or sets their selection by value instead of by visible
 * text where an entry carries one. The fill functions follow one order: read the current choice,
 * clear the box, add the new entries, then select the old choice again or a substitute. Reading
 * must come first because clearing drops the selection. Language boxes are the exception to stored
 * values: their code is parsed out of the text, since the user may type it.
 */
#include "pages/selectors.h"
#include "i18n/value_texts.h"

#include "pages/selector_logic.h"
#include "qt_text.h"
#include "types/names.h"

namespace kavro {

void FillLanguageCombo(QComboBox* box) {
  const QString typed = box->currentText();
  box->clear();
  box->setEditable(true);
  box->addItem(Q(LanguageLabel("")));
  for (const auto& code : LanguageCodes()) box->addItem(Q(LanguageLabel(code)));
  // The typed text is reduced to its code before the search, so "EN" typed by hand ends on the
  // entry for en.
  SelectLanguage(box, LanguageCodeOf(typed.toStdString()));
}

std::string ComboLanguageCode(const QComboBox* box) { return LanguageCodeOf(box->currentText().toStdString()); }

void SelectLanguage(QComboBox* box, const std::string& code) {
  const std::string wanted = NormalizeLanguage(code);
  // Both sides are normalised codes, so a label in another interface language still matches. Auto
  // is found through the empty code.
  for (int i = 0; i < box->count(); ++i)
    if (LanguageCodeOf(box->itemText(i).toStdString()) == wanted) {
      box->setCurrentIndex(i);
      return;
    }
  box->setCurrentText(Q(LanguageLabel(wanted)));
}

void RefillCombo(QComboBox* box, const std::vector<std::string>& entries) {
  const QString current = box->currentText();
  box->clear();
  for (const auto& entry : entries) box->addItem(Q(entry));
  const int again = box->findText(current);
  // findText gives -1 when the old text is gone, and the first entry takes over.
  box->setCurrentIndex(again >= 0 ? again : 0);
}

void FillGenderCombo(QComboBox* box, const std::vector<TTtsGender>& genders) {
  // An empty box has no choice to keep, so it starts from automatic.
  const TTtsGender before = box->count() > 0 ? ComboGender(box) : tgAuto;
  box->clear();
  for (TTtsGender g : genders) box->addItem(Q(GenderLabel(g)), int(g));
  SelectGender(box, before);
}

TTtsGender ComboGender(const QComboBox* box) {
  return box->currentIndex() < 0 ? tgAuto : static_cast<TTtsGender>(box->currentData().toInt());
}

void SelectGender(QComboBox* box, TTtsGender gender) {
  const int index = box->findData(int(gender));
  // If male was chosen and the new list holds automatic and female, automatic is selected; a list
  // without automatic falls back to its first entry.
  box->setCurrentIndex(index >= 0 ? index : (box->findData(int(tgAuto)) >= 0 ? box->findData(int(tgAuto)) : 0));
}

void FillVoiceCombo(QComboBox* box, const std::vector<TVoiceEntry>& given) {
  const std::string selected = ComboVoiceId(box);
  // A lost voice is put back as the first entry with its old id, so the selection below finds it
  // again.
  const std::vector<TVoiceEntry> entries = KeepingGoneVoice(given, selected);
  box->clear();
  for (const auto& entry : entries) box->addItem(Q(entry.Text), Q(entry.Id));
  // An empty id matches the automatic entry if there is one. Otherwise the first entry is taken,
  // or -1 for an empty list.
  if (!SelectVoiceById(box, selected)) box->setCurrentIndex(entries.empty() ? -1 : 0);
}

void FillValueCombo(QComboBox* box, const std::vector<TValueEntry>& entries, int fallback) {
  const int selected = box->currentIndex() < 0 ? fallback : ComboValue(box);
  box->clear();
  for (const TValueEntry& entry : entries) box->addItem(Q(entry.Text), entry.Value);
  if (!SelectValue(box, selected)) box->setCurrentIndex(entries.empty() ? -1 : 0);
}

int ComboValue(const QComboBox* box, int none) { return box->currentIndex() < 0 ? none : box->currentData().toInt(); }

bool SelectValue(QComboBox* box, int value) {
  const int index = box->findData(value);
  if (index >= 0) box->setCurrentIndex(index);
  return index >= 0;
}

std::string ComboVoiceId(const QComboBox* box) {
  return box->currentIndex() < 0 ? "" : box->currentData().toString().toStdString();
}

bool SelectVoiceById(QComboBox* box, const std::string& id) {
  for (int i = 0; i < box->count(); ++i)
    if (SameTextIgnoreCase(box->itemData(i).toString().toStdString(), id)) {
      box->setCurrentIndex(i);
      return true;
    }
  return false;
}

}  // namespace kavro
