/*
 * Lets the user pick one library entry and sign it for upload; the upload itself is left to the
 * caller. The constructor fills the list and FKeys side by side, OnUploadClick asks CheckShare
 * whether the form may close, and Choice() then turns the selected row back into its key.
 * RunShareDialog ties these together.
 */
#include "dialogs/share_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "prompts.h"
#include "qt_text.h"
#include "types/text.h"
#include "voices/voice_library.h"

namespace kavro {

TShareForm::TShareForm(QWidget* owner, THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices)
    : QDialog(owner), FKind(kind) {
  setObjectName("TShareForm");
  setWindowTitle(Q(TrFormat("把%s分享到社区", HubKindDisplay(kind))));
  resize(460, 400);
  FLblWhat = new QLabel;
  FLblWhat->setWordWrap(true);
  FList = new QListWidget;
  FList->setSelectionMode(QAbstractItemView::SingleSelection);
  FList->setMinimumHeight(160);
  FEdtUser = new QLineEdit(Q(config.Settings().HubUserId));
  FEdtUser->setPlaceholderText(Q(Tr("随便写——只是个署名")));
  FEdtTitle = new QLineEdit;
  FEdtNote = new QLineEdit;
  FEdtNote->setPlaceholderText(Q(Tr("一行就够(可不填)")));
  FBtnOk = new QPushButton(Q(Tr("上传")));
  FBtnOk->setDefault(true);
  FBtnCancel = new QPushButton(Q(Tr("取消")));

  auto* fields = new QFormLayout;
  fields->addRow(Q(Tr("你的用户 ID")), FEdtUser);
  fields->addRow(Q(Tr("标题")), FEdtTitle);
  fields->addRow(Q(Tr("备注")), FEdtNote);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(FBtnOk);
  buttons->addWidget(FBtnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLblWhat);
  layout->addWidget(FList, 1);
  layout->addLayout(fields);
  layout->addLayout(buttons);

  // Row n of the list belongs to FKeys[n], so both grow in the same loop. Sorting or filtering the
  // list on its own would make Choice() return another entry's key.
  for (const TShareEntry& entry : ShareEntries(kind, config.AirlinesSnapshot(), voices.All())) {
    FList->addItem(Q(entry.Text));
    FKeys.push_back(entry.Key);
  }
  FLblWhat->setText(Q(ShareListCaption(kind, FKeys.empty())));
  FBtnOk->setEnabled(!FKeys.empty());

  // Has to be set before a click can arrive, since OnUploadClick calls it without testing for an
  // empty function.
  Notice = TPrompts::Dialogs(this).Notice;
  connect(FBtnOk, &QPushButton::clicked, this, [this] { OnUploadClick(); });
  connect(FBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(FList, &QListWidget::itemDoubleClicked, this, [this] { OnUploadClick(); });
}

int TShareForm::SelectedRow() const {
  // The list makes its first row current when it takes the focus; only a selected row counts.
  const auto rows = FList->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

void TShareForm::OnUploadClick() {
  const TShareProblem problem =
      CheckShare(FKind, SelectedRow(), FKeys.size(), FEdtUser->text().toStdString(), FEdtTitle->text().toStdString());
  if (problem.Field == sfNone) {
    accept();
    return;
  }
  Notice(Q(problem.Text));
  // The casts give the three branches one common pointer type, which the conditional operator
  // needs. The focus moves after the notice, so it lands on the control to be corrected.
  QWidget* target = problem.Field == sfList ? static_cast<QWidget*>(FList)
                    : problem.Field == sfUser ? static_cast<QWidget*>(FEdtUser)
                                              : static_cast<QWidget*>(FEdtTitle);
  target->setFocus();
}

bool TShareForm::Choice(TShareChoice& choice) const {
  // Starts from an empty choice, so nothing picked earlier survives in the caller's object.
  choice = TShareChoice{};
  choice.Kind = FKind;
  choice.UserId = Trim(FEdtUser->text().toStdString());
  choice.Title = Trim(FEdtTitle->text().toStdString());
  choice.Note = Trim(FEdtNote->text().toStdString());
  const int row = SelectedRow();
  // The texts are already filled in at this point; on false only Picked stays empty.
  if (row < 0 || static_cast<std::size_t>(row) >= FKeys.size()) return false;
  choice.Picked = {FKeys[static_cast<std::size_t>(row)]};
  return true;
}

bool RunShareDialog(QWidget* owner, THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices,
                    TShareChoice& choice) {
  // Set before the dialog runs, so that after a cancel the caller holds an empty choice of the
  // right kind, not an old one.
  choice = TShareChoice{};
  choice.Kind = kind;
  TShareForm form(owner, kind, config, voices);
  if (form.exec() != QDialog::Accepted) return false;
  return form.Choice(choice);
}

}  // namespace kavro
