#pragma once
// The language and gender selectors the pages share.
#include <functional>

#include <QComboBox>

#include "pages/selector_logic.h"
#include "types/tts_types.h"

namespace kavro {

// A selector that says when its list is about to open, so that it can be refilled first.
class TDropDownCombo : public QComboBox {
 public:
  std::function<void()> OnDropDown;
  void showPopup() override {
    if (OnDropDown) OnDropDown();
    QComboBox::showPopup();
  }
};

// Editable: the Auto entry, then every language of the table; the user may also type a code.
void FillLanguageCombo(QComboBox* box);
std::string ComboLanguageCode(const QComboBox* box);
// The entry of the code, or the code's label as typed text when no entry has it.
void SelectLanguage(QComboBox* box, const std::string& code);

// Replaces the entries and selects the entry whose text was selected before, else the first.
void RefillCombo(QComboBox* box, const std::vector<std::string>& entries);

// Replaces the entries, each carrying its voice id, and keeps the voice that was selected
// (marked as deleted when it is gone; with nothing selected, the first entry).
void FillVoiceCombo(QComboBox* box, const std::vector<TVoiceEntry>& entries);
// The selected entry's voice id; empty for automatic routing or no selection.
std::string ComboVoiceId(const QComboBox* box);
// Selects the entry of that voice; false, changing nothing, when no entry has it.
bool SelectVoiceById(QComboBox* box, const std::string& id);

// Entries standing for values: replaces them and keeps the value selected before, else
// selects `fallback`'s entry, else the first.
void FillValueCombo(QComboBox* box, const std::vector<TValueEntry>& entries, int fallback = 0);
// The selected entry's value; `none` without a selection.
int ComboValue(const QComboBox* box, int none = 0);
// Selects the entry of that value; false, changing nothing, when no entry has it.
bool SelectValue(QComboBox* box, int value);

void FillGenderCombo(QComboBox* box, const std::vector<TTtsGender>& genders = {tgAuto, tgFemale, tgMale});
TTtsGender ComboGender(const QComboBox* box);
void SelectGender(QComboBox* box, TTtsGender gender);

}  // namespace kavro
