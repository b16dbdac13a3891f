#pragma once
// Picks one voice or one broadcast binding to upload to the hub, with a user id, a title
// and a note. Upload (also Enter and a double click on the list) closes only when a row is
// picked and the user id and title are not blank.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "dialogs/share_logic.h"

namespace kavro {

class TVoiceLibrary;

class TShareForm : public QDialog {
 public:
  TShareForm(QWidget* owner, THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices);
  // The boxes' trimmed texts and the picked key; false when nothing is picked.
  bool Choice(TShareChoice& choice) const;
  // Runs the checks; a failure shows its notice and focuses the control it names.
  void OnUploadClick();

  QLabel* FLblWhat;
  QListWidget* FList;
  QLineEdit* FEdtUser;
  QLineEdit* FEdtTitle;
  QLineEdit* FEdtNote;
  QPushButton* FBtnOk;
  QPushButton* FBtnCancel;
  // Shows a failed check; a message box unless a test replaces it.
  std::function<void(const QString&)> Notice;

 private:
  int SelectedRow() const;  // -1 without a selection

  THubKind FKind;
  std::vector<std::string> FKeys;  // per list row, in list order
};

// True with the choice when the user uploads a picked row; false on cancel.
bool RunShareDialog(QWidget* owner, THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices,
                    TShareChoice& choice);

}  // namespace kavro
