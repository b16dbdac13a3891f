#pragma once
// The Voices page: the voice library as a list; clone from reference clips with their
// transcripts, add a clip, rename or re-label, delete.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "pages/page.h"

namespace kavro {

class TVoicesPage : public TPage {
 public:
  explicit TVoicesPage(TPageContext& context);
  void Refresh() override { RefreshVoiceList(); }
  void Retranslate() override;

  void RefreshVoiceList();
  void OnVoiceSelected();
  void OnCloneClick();
  void OnAddClipClick();
  void OnDeleteVoiceClick();
  void OnSaveVoiceClick();
  void OnPreviewVoiceClick();
  // The chosen files, each with its transcript; false when anything was cancelled.
  bool PickClips(std::vector<TVoiceClipInput>& clips);
  // The id of the selected row, empty without a selection.
  std::string SelectedId() const;

  QTreeWidget* FLvVoices;
  QLabel* FLblName;
  QLineEdit* FEdName;
  QLabel* FLblLang;
  QComboBox* FCbLang;
  QLabel* FLblGender;
  QComboBox* FCbGender;
  QPushButton* FBtnClone;
  QPushButton* FBtnAddClip;
  QPushButton* FBtnDeleteVoice;
  QPushButton* FBtnSaveVoice;
  QPushButton* FBtnPreviewVoice;
  QLabel* FLblVoiceHint;
  QLabel* FLblVoiceHint2;
  TVoiceInfo FShown;  // the voice as the form was filled with it

 private:
  void SetHeaders();
  // False, with the notice shown, when no row is selected.
  bool NeedSelection();
};

}  // namespace kavro
