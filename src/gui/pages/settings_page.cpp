#include "pages/settings_page.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "i18n/catalogue.h"

namespace kavro {

TSettingsPage::TSettingsPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageSettings");
  auto* box = Named(new QGroupBox("界面"), "FGbInterface");
  auto* form = new QFormLayout(box);
  FCbUiLang = Named(new QComboBox, "FCbUiLang");
  form->addRow(Named(new QLabel("界面语言"), "FLblUiLang"), FCbUiLang);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(box);
  layout->addStretch(1);
  FillChoiceLists();
  connect(FCbUiLang, &QComboBox::activated, this, [this](int index) { OnUiLanguageChosen(index); });
}

void TSettingsPage::FillChoiceLists() {
  FCbUiLang->clear();
  for (TUiLang lang : {ulAuto, ulZh, ulJa, ulEn}) FCbUiLang->addItem(Q(UiLangDisplayName(lang)), int(lang));
  FCbUiLang->setCurrentIndex(FCbUiLang->findData(int(FContext.Config.UiLanguage)));
}

void TSettingsPage::OnUiLanguageChosen(int index) {
  const auto lang = static_cast<TUiLang>(FCbUiLang->itemData(index).toInt());
  if (lang == FContext.Config.UiLanguage) return;
  FContext.Config.UiLanguage = lang;
  FContext.Config.Save();
  SetUiLanguage(lang);
  FContext.LanguageChanged();
}

}  // namespace kavro
