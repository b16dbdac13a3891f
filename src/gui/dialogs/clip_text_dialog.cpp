/*
 * Runs a modal box in which the user types what a recording says. AskClipText builds the form on
 * the stack, waits in exec() and writes to the caller's string only after acceptance, so a cancel
 * leaves it untouched. Transcript() is the single reading of the box: the button state, the check
 * on OK and the returned text all go through it.
 */
#include "dialogs/clip_text_dialog.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "qt_text.h"

namespace kavro {

TClipTextForm::TClipTextForm(QWidget* owner, const QString& fileName, const QString& text) : QDialog(owner) {
  setObjectName("TClipTextForm");
  setWindowTitle(Q(Tr("这段音频说的是什么?")));
  setMinimumSize(420, 240);
  resize(620, 300);
  LblFile = Bold(new QLabel);
  // Long paths are shortened in the middle so that the file name stays readable.
  LblFile->setText(LblFile->fontMetrics().elidedText(fileName, Qt::ElideMiddle, 580));
  LblFile->setToolTip(fileName);
  LblHint = new QLabel(Q(Tr("可以写多行。加粗和字号只是方便你自己看——") + Tr("交给引擎的只有纯文字。")));
  LblHint->setWordWrap(true);
  Grey(LblHint);
  RichText = new QTextEdit;
  RichText->setAcceptRichText(true);
  RichText->setPlainText(text);
  BtnOk = new QPushButton(Q(Tr("确定")));
  BtnOk->setDefault(true);
  BtnCancel = new QPushButton(Q(Tr("取消")));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(BtnOk);
  buttons->addWidget(BtnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LblFile);
  layout->addWidget(LblHint);
  layout->addWidget(RichText, 1);
  layout->addLayout(buttons);
  connect(RichText, &QTextEdit::textChanged, this, [this] { OnTextChanged(); });
  // Tests the text once more, so the form cannot be accepted with a blank transcript whatever
  // state the button is in.
  connect(BtnOk, &QPushButton::clicked, this, [this] {
    if (!Transcript().isEmpty()) accept();
  });
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The start text was set before textChanged was connected, so the button's first state has to be
  // worked out here.
  OnTextChanged();
}

QString TClipTextForm::Transcript() const { return RichText->toPlainText().trimmed(); }

void TClipTextForm::OnTextChanged() { BtnOk->setEnabled(!Transcript().isEmpty()); }

bool AskClipText(QWidget* owner, const QString& fileName, QString& text) {
  // Only the last part of the path is shown: "/clips/a.wav" appears as "a.wav".
  TClipTextForm form(owner, QFileInfo(fileName).fileName(), text);
  if (form.exec() != QDialog::Accepted) return false;
  text = form.Transcript();
  return true;
}

}  // namespace kavro
