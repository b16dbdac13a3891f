#pragma once
// The Models page: download a model variant from the mirror or the model host with
// progress, cancel and resume; choose which installed model the engine loads.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "online/model_downloader.h"
#include "pages/page.h"

namespace kavro {

class TModelsPage : public TPage {
 public:
  explicit TModelsPage(TPageContext& context);
  void Refresh() override { RefreshModelsPage(); }
  // The engine's state as it is now: every change of it shows within a second.
  void Tick() override;
  void Retranslate() override;

  void RefreshModelsPage();
  void ShowModelState(const std::vector<std::string>& installed);
  void OnDownloadClick();
  void OnCancelDownloadClick();
  void OnApplyModelClick();
  void OnDownloadProgress(const TDownloadProgress& progress);
  // Starts a batch with the buttons, bar and label showing it.
  void StartDownload(const std::vector<TModelVariant>& batch, const std::string& host, bool withTokenizer);

  QLabel* FLblDownloadHeading;
  QComboBox* FCbQuant;
  QComboBox* FCbSource;
  QPushButton* FBtnDownload;
  QPushButton* FBtnCancelDownload;
  QPushButton* FBtnOpenModels;
  QProgressBar* FPbDownload;
  QLabel* FLblProgress;
  QComboBox* FCbInstalled;
  QPushButton* FBtnApplyModel;
  QLabel* FLblModelState;

 private:
  void FillVariantChoices();
  std::string SelectedHost() const;
};

// Creates the models folder when missing and opens it with the desktop.
void OpenModelsFolder(TPageContext& context);

}  // namespace kavro
