#pragma once
// The Community hub page: voices and broadcast setups others shared, filtered and sorted;
// download and import one, share one of ours, take one of ours down.
#include <atomic>
#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "online/hub_client.h"
#include "pages/page.h"

namespace kavro {

class THubPage : public TPage {
 public:
  explicit THubPage(TPageContext& context);
  void Retranslate() override;

  void FillHubFilters();
  void RefreshHubList();
  void OnHubKindChange();
  // Fetches the list off the window's thread; one request at a time.
  void OnHubRefreshClick();
  void OnHubDownloadClick();
  void OnHubShareClick();
  void OnHubUnshareClick();
  // The shown item of the selected row; false without one.
  bool SelectedHubItem(THubItem& item) const;
  // A list, a transfer or a take-down is under way (one at a time).
  bool Busy() const { return FHubBusy; }
  // Stops a running download or upload; what arrived is thrown away.
  void OnHubCancelClick();

  QComboBox* FCbHubKind;
  QComboBox* FCbHubLang;
  QComboBox* FCbHubGender;
  QComboBox* FCbHubUser;
  QComboBox* FCbHubSort;
  QLineEdit* FEdHubSearch;
  QTreeWidget* FLvHub;
  QPushButton* FBtnHubRefresh;
  QPushButton* FBtnHubDownload;
  QPushButton* FBtnHubShare;
  QPushButton* FBtnHubUnshare;
  QPushButton* FBtnHubCancel;
  QLabel* FLblHubStatus;

 private:
  void SetHeaders();
  // The kind, gender and sort entries (each carrying its value) and the two "all" texts, in
  // the current language; a selection stays.
  void FillFixedChoices();
  void ShowListResult(const THubResult& result);
  // Disables the actions while one runs; Cancel only for a transfer.
  void SetBusy(bool busy, bool cancellable = false);
  // Runs `work` on a thread of its own and `then` with its result back on the window's
  // thread, unless the page is gone by then.
  template <typename TWork, typename TThen>
  void OffThread(TWork work, TThen then);
  void FinishDownload(const THubItem& item, const std::string& pack, bool ok, const std::string& error);
  // A failure stands out from the grey progress texts.
  void SetStatus(const std::string& text, bool failure = false);
  std::string HubUrl() const { return FContext.Config.Settings().Online.HubUrl; }

  std::vector<THubItem> FHubAll;
  std::vector<THubItem> FHubShown;
  bool FHubBusy = false;
  bool FHubListed = false;  // a list has arrived since the page was made
  std::shared_ptr<std::atomic<bool>> FCancel;  // the running transfer's stop flag
  THubKind FHubKind = hkVoices;
};

}  // namespace kavro
