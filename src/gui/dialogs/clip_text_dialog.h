#pragma once
// Asks for the words spoken in one reference clip. OK stays disabled until the text holds
// more than blanks; the plain text, trimmed, is what comes back.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

namespace kavro {

class TClipTextForm : public QDialog {
 public:
  TClipTextForm(QWidget* owner, const QString& fileName, const QString& text);
  // The plain text, trimmed; inner line breaks are kept.
  QString Transcript() const;

  QLabel* LblFile;
  QLabel* LblHint;
  QTextEdit* RichText;
  QPushButton* BtnOk;
  QPushButton* BtnCancel;

 private:
  void OnTextChanged();
};

// True with the transcript in `text` on OK, false on cancel.
bool AskClipText(QWidget* owner, const QString& fileName, QString& text);

}  // namespace kavro
