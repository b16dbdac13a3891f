#pragma once
// Shows a secret once (a new API key): the text around it, the secret selected in a
// read-only box, a button that copies it and one that closes.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kavro {

class TSecretForm : public QDialog {
 public:
  TSecretForm(QWidget* owner, const QString& text, const QString& secret);

  QLabel* LblText;
  QLineEdit* EdSecret;
  QPushButton* BtnCopy;
  QPushButton* BtnClose;
};

void ShowSecret(QWidget* owner, const QString& text, const QString& secret);

}  // namespace kavro
