#pragma once
// What the share dialog lists and when its Upload may close it, without widgets.
#include <string>
#include <vector>

#include "config/app_config.h"
#include "online/hub_client.h"
#include "types/tts_types.h"

namespace kavro {

// The share dialog's result: the one binding key or voice id picked, and how to sign it.
struct TShareChoice {
  THubKind Kind = hkVoices;
  std::string UserId;
  std::string Title;
  std::string Note;
  std::vector<std::string> Picked;
};

struct TShareEntry {
  std::string Text;
  std::string Key;  // the binding key or the voice id
};

// Bindings with at least three key parts in key order, or voices in library order.
std::vector<TShareEntry> ShareEntries(THubKind kind, const TBindingList& bindings, const std::vector<TVoiceInfo>& voices);

// The line above the list: what to pick, or why there is nothing to pick.
std::string ShareListCaption(THubKind kind, bool listEmpty);

enum TShareField : std::uint8_t { sfNone, sfList, sfUser, sfTitle };
struct TShareProblem {
  TShareField Field = sfNone;  // where the focus goes; sfNone when Upload may close
  std::string Text;
};
// Checks in the order list, user id, title; `selected` is -1 without a selection.
TShareProblem CheckShare(THubKind kind, int selected, std::size_t entries, const std::string& userId,
                         const std::string& title);

}  // namespace kavro
