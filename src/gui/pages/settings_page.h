#pragma once
// The Settings page: for now the interface language.
#include <QComboBox>

#include "pages/page.h"

namespace kavro {

class TSettingsPage : public TPage {
 public:
  explicit TSettingsPage(TPageContext& context);
  void Retranslate() override { FillChoiceLists(); }

  QComboBox* FCbUiLang;

 private:
  void FillChoiceLists();
  void OnUiLanguageChosen(int index);
};

}  // namespace kavro
