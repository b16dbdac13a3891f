#pragma once
// The Service page: state and engine lines, endpoint, start/stop, model buttons, quit, and
// the usage memo. Widgets only; the texts come from service_texts.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

namespace kavro {

class TServicePage : public QWidget {
 public:
  explicit TServicePage(QWidget* parent = nullptr);

  QLabel* FLblState;
  QLabel* FLblEngine;
  QLabel* FLblEndpoint;
  QLineEdit* FEdEndpoint;
  QPushButton* FBtnStart;
  QPushButton* FBtnStop;
  QPushButton* FBtnUnload;
  QPushButton* FBtnQuickModel;
  QPushButton* FBtnQuit;
  QLabel* FLblDownload;
  QLabel* FLblUsage;
  QPlainTextEdit* FMemoUsage;
};

}  // namespace kavro
