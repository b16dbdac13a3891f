/*
 * Shows a secret in a modal box and returns once it is closed, with no result to hand back.
 * Copying leaves the box open, so the user can still compare or copy again before closing.
 */
#include "dialogs/secret_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "qt_text.h"

namespace kavro {

TSecretForm::TSecretForm(QWidget* owner, const QString& text, const QString& secret) : QDialog(owner) {
  setObjectName("TSecretForm");
  setWindowTitle("KAVRO");
  setMinimumWidth(520);
  LblText = new QLabel(text);
  // Keeps Qt from reading markup into the message: a "<b>" in it appears as typed.
  LblText->setTextFormat(Qt::PlainText);
  LblText->setWordWrap(true);
  EdSecret = new QLineEdit(secret);
  EdSecret->setReadOnly(true);
  // Wide enough to show the secret whole: text 400 pixels wide asks for a box of at least 424.
  EdSecret->setMinimumWidth(EdSecret->fontMetrics().horizontalAdvance(secret) + 24);
  EdSecret->selectAll();
  BtnCopy = new QPushButton(Q(Tr("复制")));
  BtnClose = new QPushButton(Q(Tr("关闭")));
  BtnClose->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(BtnCopy);
  buttons->addWidget(BtnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LblText);
  layout->addWidget(EdSecret);
  layout->addLayout(buttons);
  connect(BtnCopy, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(EdSecret->text());
    // The changed caption is the only sign that the copy took place.
    BtnCopy->setText(Q(Tr("已复制")));
  });
  connect(BtnClose, &QPushButton::clicked, this, &QDialog::accept);
}

void ShowSecret(QWidget* owner, const QString& text, const QString& secret) {
  TSecretForm form(owner, text, secret);
  form.exec();
}

}  // namespace kavro
