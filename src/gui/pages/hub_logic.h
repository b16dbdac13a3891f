#pragma once
// What the Community hub page filters, lists and says, without widgets.
#include <string>
#include <vector>

#include "dialogs/share_logic.h"
#include "online/hub_client.h"

namespace kavro {

// The selectors' state: indices of the language, uploader and gender selectors (0 is "all")
// with the texts of the first two.
struct THubSelection {
  std::string Search;
  std::string Language;  // empty for all
  std::string UserId;    // empty for all
  int Gender = 0;        // 0 all, 1 female, 2 male
};
THubFilter HubFilterOf(const THubSelection& selection);

// Title, uploader, language, gender, voices, downloads, date and note: plain text.
std::vector<std::string> HubRowTexts(const THubItem& item);
// "%d of %d", or empty before anything was listed.
std::string HubStatusText(std::size_t shown, std::size_t all);

// Where a downloaded share is kept until it is imported: "hub-<id>.cln" in the folder, the id
// reduced to letters, digits, "-" and "_". Empty when nothing of the id is left.
std::string HubDownloadPath(const std::string& folder, const std::string& id);

// The language and gender a share is listed under: from the first binding key, or from
// the first voice.
struct THubLabels {
  std::string Language;
  std::string Gender;
};
THubLabels ShareLabels(const TShareChoice& choice, const std::vector<TVoiceInfo>& voices);

// The two lines shown when the hub already holds the same content.
std::string DuplicateMessage(const THubUploadResult& result);

}  // namespace kavro
