#pragma once
// The Cache page: the lines already synthesized, newest first, filtered by text and voice;
// play, delete several, clear all, open the folder.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "pages/page.h"

namespace kavro {

class TCachePage : public TPage {
 public:
  explicit TCachePage(TPageContext& context);
  void Refresh() override { RefreshCachePage(); }
  void Retranslate() override;

  void RefreshCachePage();
  void OnCachePlayClick();
  void OnCacheDeleteClick();
  void OnCacheClearClick();
  // True when the cache is empty or the user agrees to clear it.
  bool ConfirmClearCache();

  QLineEdit* FEdCacheFilter;
  QComboBox* FCbCacheVoice;
  QPushButton* FBtnCacheRefresh;
  QPushButton* FBtnCachePlay;
  QPushButton* FBtnCacheDelete;
  QPushButton* FBtnCacheClear;
  QPushButton* FBtnCacheOpenDir;
  QPushButton* FBtnCacheStop;
  QLabel* FLblCacheStats;
  QTreeWidget* FLvCache;
  std::vector<std::string> SelectedKeys() const;

 private:
  void SetHeaders();
};

}  // namespace kavro
