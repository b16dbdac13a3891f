/*
 * Edits one place entry in a modal form with a code box and one name box per language. Entry()
 * rebuilds the whole entry from the boxes; OnTextChanged uses it to decide whether OK is enabled,
 * and AskPlaceNames copies it back only after acceptance. The airport flag has no control, so it
 * travels unchanged from the given entry to the result.
 */
#include "dialogs/place_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "qt_text.h"
#include "types/text.h"

namespace kavro {

TPlaceForm::TPlaceForm(QWidget* owner, const TPlaceEntry& entry) : QDialog(owner), FAirport(entry.Airport) {
  setWindowTitle(Q(Tr("添加地名")));
  LblKind = new QLabel(Q(entry.Airport ? Tr("机场(IATA 三字码)的名称,按语言:") : Tr("航空公司(ICAO 三字码)的名称,按语言:")));
  LblKind->setWordWrap(true);
  EdCode = new QLineEdit(Q(entry.Code));
  auto* form = new QFormLayout;
  form->addRow(Q(Tr("代码")), EdCode);
  for (const char* language : {"zh", "ja", "en"}) {
    // A language the entry has no name for starts as an empty box instead of failing the lookup.
    const auto given = entry.Names.find(language);
    auto* edit = new QLineEdit(given == entry.Names.end() ? QString() : Q(given->second));
    EdNames[language] = edit;
    form->addRow(Q(LanguageLabel(language)), edit);
    connect(edit, &QLineEdit::textChanged, this, [this] { OnTextChanged(); });
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  BtnOk = buttons->button(QDialogButtonBox::Ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LblKind);
  layout->addLayout(form);
  layout->addWidget(buttons);
  connect(EdCode, &QLineEdit::textChanged, this, [this] { OnTextChanged(); });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(420, sizeHint().height());
  // Covers the entry's initial texts, which were in the boxes before any signal was connected.
  OnTextChanged();
}

TPlaceEntry TPlaceForm::Entry() const {
  TPlaceEntry entry{FAirport, Trim(EdCode->text().toStdString()), {}};
  // The result has a key for each of the three boxes, with an empty string where nothing was
  // typed.
  for (const auto& [language, edit] : EdNames) entry.Names[language] = Trim(edit->text().toStdString());
  return entry;
}

void TPlaceForm::OnTextChanged() {
  const TPlaceEntry entry = Entry();
  bool named = false;
  // One name in any language is enough: a code with only the Japanese box filled enables OK, while
  // three blank names or a blank code disable it.
  for (const auto& [language, name] : entry.Names) named = named || !name.empty();
  BtnOk->setEnabled(!entry.Code.empty() && named);
}

bool AskPlaceNames(QWidget* owner, TPlaceEntry& entry) {
  TPlaceForm form(owner, entry);
  if (form.exec() != QDialog::Accepted) return false;
  entry = form.Entry();
  return true;
}

}  // namespace kavro
