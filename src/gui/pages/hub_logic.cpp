/*
 * Holds the hub page's decisions that need no widget: what to filter by, how a share reads as a
 * row, where its download goes and how an upload is labelled. Input that cannot be used gives
 * empty strings or labels, which callers can test or show as they are.
 */
#include "pages/hub_logic.h"
#include "i18n/value_texts.h"

#include <algorithm>
#include <cctype>

#include "config/app_config.h"
#include "i18n/catalogue.h"
#include "pages/selector_logic.h"
#include "platform/clock.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

THubFilter HubFilterOf(const THubSelection& selection) {
  THubFilter filter;
  filter.Text = Trim(selection.Search);
  filter.Language = selection.Language;
  filter.UserId = selection.UserId;
  // A value other than 1 or 2 gives an empty gender, the same as "all".
  filter.Gender = selection.Gender == 1 ? "female" : selection.Gender == 2 ? "male" : "";
  return filter;
}

std::vector<std::string> HubRowTexts(const THubItem& item) {
  return {item.Title,
          item.UserId,
          LanguageNativeName(item.Language),
          item.Gender,
          std::to_string(item.Voices),
          std::to_string(item.Downloads),
          item.CreatedAt > 0 ? FormatIso8601(item.CreatedAt).substr(0, 10) : "",
          item.Note};
}

std::string HubStatusText(std::size_t shown, std::size_t all) {
  return all == 0 ? "" : TrFormat("%d / %d", static_cast<int>(shown), static_cast<int>(all));
}

// An id "a/b..c" gives "hub-abc.cln": separators and dots are dropped, so the id cannot lead to
// another folder. The folder is joined as is and must end in a separator.
std::string HubDownloadPath(const std::string& folder, const std::string& id) {
  std::string safe;
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') safe += c;
  return safe.empty() ? "" : folder + "hub-" + safe + ".cln";
}

THubLabels ShareLabels(const TShareChoice& choice, const std::vector<TVoiceInfo>& voices) {
  if (choice.Picked.empty()) return {};
  if (choice.Kind == hkBroadcasts) {
    const auto parts = TAppConfig::SplitKey(choice.Picked.front());
    return parts.size() >= 3 ? THubLabels{parts[1], parts[2]} : THubLabels{};
  }
  const TVoiceInfo* voice = FindVoice(voices, choice.Picked.front());
  return voice ? THubLabels{voice->Language, GenderName(voice->Gender)} : THubLabels{};
}

std::string DuplicateMessage(const THubUploadResult& result) {
  if (result.DupMine)
    return TrFormat("你已经分享过这份内容:“%s”", result.DupTitle) + "\n" + Tr("不用再传了——社区里的那份就是它。");
  return TrFormat("已经有人分享过这份内容:“%s”(@%s)", result.DupTitle, result.DupUser) + "\n" +
         Tr("内容逐字节相同,所以不会存两份。");
}

}  // namespace kavro
