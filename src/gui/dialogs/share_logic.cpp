/*
 * Turns bindings or voices into list lines with their keys, and judges whether a filled-in form
 * may be uploaded. ShareEntries sends each item through BindingText or VoiceText for display and
 * keeps the raw key or id beside it, so the shown text never has to be parsed back.
 */
#include "dialogs/share_logic.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "pages/selector_logic.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

namespace {

// Reads parts[0] to parts[2] unchecked, so the caller must pass at least three. A binding whose
// voice is gone still gets a line, with a placeholder for the name.
std::string BindingText(const std::vector<std::string>& parts, const std::string& id,
                        const std::vector<TVoiceInfo>& voices) {
  const TVoiceInfo* known = FindVoice(voices, id);
  return parts[0] + "   " + LanguageNativeName(parts[1]) + " / " + GenderLabel(ParseGender(parts[2])) + "   → " +
         (known ? known->Display : Tr("(音色已不存在)"));
}

std::string VoiceText(const TVoiceInfo& voice) {
  return TrFormat("%s   [%s / %s]   %s", voice.Display, LanguageNativeName(voice.Language), GenderLabel(voice.Gender),
                  TrFormat("%d 段", static_cast<int>(voice.Clips.size())));
}

}  // namespace

std::vector<TShareEntry> ShareEntries(THubKind kind, const TBindingList& bindings, const std::vector<TVoiceInfo>& voices) {
  std::vector<TShareEntry> entries;
  if (kind == hkBroadcasts) {
    for (const auto& [key, id] : bindings) {
      const auto parts = TAppConfig::SplitKey(key);
      // A key that splits into fewer than three parts is left out, because BindingText could not
      // read it.
      if (parts.size() >= 3) entries.push_back({BindingText(parts, id, voices), key});
    }
  } else {
    for (const TVoiceInfo& voice : voices) entries.push_back({VoiceText(voice), voice.Id});
  }
  return entries;
}

std::string ShareListCaption(THubKind kind, bool listEmpty) {
  if (kind == hkBroadcasts)
    return listEmpty ? Tr("还没有广播绑定——先到“广播”页设置一个。")
                     : Tr("选一个广播绑定来分享(它用的音色会一起带上——每次上传一个):");
  return listEmpty ? Tr("音色库是空的——先克隆一个。") : Tr("选一个音色来分享(它的参考音频会一起带上——每次上传一个):");
}

TShareProblem CheckShare(THubKind kind, int selected, std::size_t entries, const std::string& userId,
                         const std::string& title) {
  // With three entries, rows 0 to 2 pass and -1 or 3 fail; with an empty list every row fails.
  if (selected < 0 || static_cast<std::size_t>(selected) >= entries)
    return {sfList, kind == hkBroadcasts ? Tr("先选一个广播绑定——每次上传一个。") : Tr("先选一个音色——每次上传一个。")};
  if (Trim(userId).empty()) return {sfUser, Tr("用户 ID 不能为空——别人靠它看到是谁分享的。")};
  if (Trim(title).empty()) return {sfTitle, Tr("标题不能为空。")};
  return {};
}

}  // namespace kavro
