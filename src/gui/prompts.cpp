#include "prompts.h"

#include "dialogs/clip_text_dialog.h"
#include "dialogs/share_dialog.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace kavro {

TPrompts TPrompts::Dialogs(QWidget* parent) {
  TPrompts p;
  p.Notice = [parent](const QString& text) { QMessageBox::warning(parent, "KAVRO", text); };
  p.Question = [parent](const QString& text) {
    return QMessageBox::question(parent, "KAVRO", text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  p.Information = [parent](const QString& text) { QMessageBox::information(parent, "KAVRO", text); };
  p.OpenFiles = [parent](const QString& filter, bool many) {
    if (many) return QFileDialog::getOpenFileNames(parent, "KAVRO", QString(), filter);
    const QString one = QFileDialog::getOpenFileName(parent, "KAVRO", QString(), filter);
    return one.isEmpty() ? QStringList() : QStringList{one};
  };
  p.SaveFile = [parent](const QString& filter, const QString& suggestedName) {
    return QFileDialog::getSaveFileName(parent, "KAVRO", suggestedName, filter);
  };
  p.ClipText = [parent](const QString& fileName, QString& text) { return AskClipText(parent, fileName, text); };
  p.Open = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  p.Share = [parent](THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices, TShareChoice& choice) {
    return RunShareDialog(parent, kind, config, voices, choice);
  };
  return p;
}

}  // namespace kavro
