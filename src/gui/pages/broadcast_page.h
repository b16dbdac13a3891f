#pragma once
// The Broadcast page: the airline bindings as a list; add or replace, delete, copy into a
// free slot, preview, and move them in and out of clone packs. Below them the language x
// gender defaults that speak every line no airline binding claims.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "pages/page.h"

namespace kavro {

class TBroadcastPage : public TPage {
 public:
  explicit TBroadcastPage(TPageContext& context);
  void Refresh() override { RefreshBroadcastList(); }
  void Retranslate() override;

  void RefreshBroadcastList();
  void OnAirlineSelected();
  void OnBindAirlineClick();
  void OnUnbindAirlineClick();
  void OnCopyBindingClick();
  void OnPreviewAirlineClick();
  void OnExportClnClick();
  void OnImportClnClick();
  void OnDefaultSelected();
  void OnBindDefaultClick();
  void OnUnbindDefaultClick();
  // The binding key of the selected row, empty without a selection.
  std::string SelectedKey() const;
  void SelectKey(const std::string& key);

  QLabel* FLblAirlines;
  QTreeWidget* FLvAirlines;
  QLabel* FLblAirline;
  QComboBox* FCbAirline;
  QLabel* FLblLang;
  QComboBox* FCbLang;
  QLabel* FLblGender;
  QComboBox* FCbGender;
  QLabel* FLblVoice;
  QComboBox* FCbVoice;
  QPushButton* FBtnBind;
  QPushButton* FBtnUnbind;
  QPushButton* FBtnPreviewAirline;
  QPushButton* FBtnCopyBinding;
  QPushButton* FBtnExportCln;
  QPushButton* FBtnImportCln;
  QLabel* FLblDefaults;
  QTreeWidget* FLvDefaults;
  QPushButton* FBtnBindDefault;
  QPushButton* FBtnUnbindDefault;

 private:
  void SetHeaders();
  void FillVoices();
  // The selected row's key split in parts; false, with the notice shown, without one.
  bool NeedRow(std::vector<std::string>& parts);
  void LoadEditor(const std::string& airline, const std::string& language, TTtsGender gender);
  // The selected default's key, empty without a selection.
  std::string SelectedDefaultKey() const;
  void Saved();
};

}  // namespace kavro
