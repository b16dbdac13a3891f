/*
 * Fills a TPrompts with real Qt dialogs. Every call except Open captures the parent as a bare
 * pointer, so the parent has to outlive the returned object and its copies. Message boxes run
 * modally, and the caller waits for the answer.
 */
#include "prompts.h"

#include "dialogs/clip_text_dialog.h"
#include "dialogs/place_dialog.h"
#include "dialogs/secret_dialog.h"
#include "dialogs/share_dialog.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace kavro {

namespace {

// Texts may carry words from outside (a hub title, an error message): never rich text.
int ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, "KAVRO", text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

// Returns the box unopened; the caller runs exec() and owns it through the pointer.
std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& question) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, "KAVRO", question,
                                           QMessageBox::Yes | QMessageBox::No, parent);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(QMessageBox::No);
  // Escape, or closing the box, counts as No, so Question yields true only for an explicit Yes.
  box->setEscapeButton(QMessageBox::No);
  return box;
}

TPrompts TPrompts::Dialogs(QWidget* parent) {
  TPrompts p;
  p.Notice = [parent](const QString& text) { ShowBox(parent, QMessageBox::Warning, text, QMessageBox::Ok); };
  p.Question = [parent](const QString& text) { return QuestionBox(parent, text)->exec() == QMessageBox::Yes; };
  p.Information = [parent](const QString& text) { ShowBox(parent, QMessageBox::Information, text, QMessageBox::Ok); };
  p.OpenFiles = [parent](const QString& filter, bool many) {
    if (many) return QFileDialog::getOpenFileNames(parent, "KAVRO", QString(), filter);
    const QString one = QFileDialog::getOpenFileName(parent, "KAVRO", QString(), filter);
    // A cancelled dialog gives an empty name; wrapping it unchecked would return a list with one
    // empty entry instead of none.
    return one.isEmpty() ? QStringList() : QStringList{one};
  };
  p.SaveFile = [parent](const QString& filter, const QString& suggestedName) {
    // The suggested name goes in as the starting path, so the dialog opens with it filled in.
    return QFileDialog::getSaveFileName(parent, "KAVRO", suggestedName, filter);
  };
  p.ClipText = [parent](const QString& fileName, QString& text) { return AskClipText(parent, fileName, text); };
  p.PlaceNames = [parent](TPlaceEntry& entry) { return AskPlaceNames(parent, entry); };
  p.Secret = [parent](const QString& text, const QString& secret) { ShowSecret(parent, text, secret); };
  p.Open = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  p.Share = [parent](THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices, TShareChoice& choice) {
    return RunShareDialog(parent, kind, config, voices, choice);
  };
  return p;
}

}  // namespace kavro
