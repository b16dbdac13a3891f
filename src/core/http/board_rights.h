#pragma once
// Who may put announcements on the terminal's screens and take them off: a key with the
// publish scope (within its zones and highest priority), or without keys an address in
// server.publishFrom or server.adminFrom. Plain functions of the caller and the settings.
#include <optional>
#include <string>

#include "board/board_entry.h"
#include "config/api_keys.h"
#include "config/settings.h"

namespace kavro {

struct TPublisher {
  std::string Who;     // as the board and the audit name it: "key NAME", "address A", "this process"
  bool May = false;    // may publish (and take its own off again)
  bool Admin = false;  // may take anyone's off
  TKeyLimits Limits;
  std::string Why;     // when it may not publish: why not, for the caller
};

// The caller as a publisher: `key` is the key it presented when keys are required, `peer`
// its address ("" within the process).
TPublisher PublisherOf(const std::optional<TApiKey>& key, bool keysRequired, const std::string& peer,
                       const TSettings& settings);
// "" when the publisher may put an announcement with that display block on the board; else why not.
std::string DisplayRefusal(const TPublisher& publisher, const TDisplayRequest& display);
// True when the publisher may take the entry off the board.
bool MayWithdraw(const TPublisher& publisher, const TBoardEntry& entry);

}  // namespace kavro
