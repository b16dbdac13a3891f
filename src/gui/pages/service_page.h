#pragma once
// The Service page: state and engine lines, endpoint, start/stop, model buttons, quit, and
// the usage memo. The texts come from service_texts.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "pages/page.h"

namespace kavro {

class TServicePage : public TPage {
 public:
  explicit TServicePage(TPageContext& context);

  void Refresh() override;
  void Retranslate() override { Refresh(); }
  void Tick() override;

  void OnStartClick();
  void OnStopClick();
  void OnUnloadClick();
  void OnQuickModelClick();
  void SetDownloadText(const std::string& text) { FLblDownload->setText(Q(text)); }
  const std::string& EndpointUrl() const { return FEndpointUrl; }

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

 private:
  void ShowButtons(bool running);
  // The engine line and the load/unload button, as the engine is now.
  void ShowEngine();

  std::string FEndpointUrl;
};

}  // namespace kavro
