#pragma once
// Asks for the names of one airport or airline per language, for places.json. OK stays
// disabled until the code and at least one name hold more than blanks.
#include <map>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "templates/place_names.h"

namespace kavro {

class TPlaceForm : public QDialog {
 public:
  TPlaceForm(QWidget* owner, const TPlaceEntry& entry);
  // The code and the names as typed, trimmed.
  TPlaceEntry Entry() const;

  QLabel* LblKind;
  QLineEdit* EdCode;
  std::map<std::string, QLineEdit*> EdNames;  // by language: zh, ja, en
  QPushButton* BtnOk;  // of the dialog's standard buttons

 private:
  void OnTextChanged();
  bool FAirport;
};

// True with the entry filled in on OK, false on cancel.
bool AskPlaceNames(QWidget* owner, TPlaceEntry& entry);

}  // namespace kavro
