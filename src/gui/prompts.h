#pragma once
// The questions and messages the window puts to the operator, as replaceable calls: the
// window fills them with message boxes and file dialogs, widget tests script the answers.
#include <functional>
#include <memory>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "dialogs/share_logic.h"
#include "templates/place_names.h"

class QWidget;
class QMessageBox;

namespace kavro {

class TVoiceLibrary;

struct TPrompts {
  std::function<void(const QString& text)> Notice;
  std::function<bool(const QString& question)> Question;  // Yes/No; true for Yes
  std::function<void(const QString& text)> Information;
  // Files to open (several when `many`), or none when cancelled.
  std::function<QStringList(const QString& filter, bool many)> OpenFiles;
  // The file to save to, or empty when cancelled.
  std::function<QString(const QString& filter, const QString& suggestedName)> SaveFile;
  // The words spoken in one clip: true with them in `text`, false when cancelled.
  std::function<bool(const QString& fileName, QString& text)> ClipText;
  // The names of an airport or airline by language: true with them in `entry`, false when cancelled.
  std::function<bool(TPlaceEntry& entry)> PlaceNames;
  // Shows a secret once, with a button that copies it.
  std::function<void(const QString& text, const QString& secret)> Secret;
  // Opens a local file or folder, or a web page, with the desktop; failures are ignored.
  std::function<void(const QUrl& url)> Open;
  // One voice or binding to upload, with its signature: true with `choice`, false when cancelled.
  std::function<bool(THubKind kind, const TAppConfig& config, const TVoiceLibrary& voices, TShareChoice& choice)> Share;

  // Message boxes and file dialogs over `parent`.
  static TPrompts Dialogs(QWidget* parent);
};

// The box a question is asked in: plain text, Yes and No, No the default, so that Enter
// never confirms what destroys something.
std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& question);

}  // namespace kavro
