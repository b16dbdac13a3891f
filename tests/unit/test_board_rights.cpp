// Who may put announcements on the screens and take them off, as plain functions of the caller.
#include <gtest/gtest.h>

#include "http/board_rights.h"
#include "i18n/catalogue.h"

namespace kavro {
namespace {

// Builds a key by position: name, scopes, an empty string, then limits. Scopes are bits, so
// ksPublish | ksSpeak makes one key with both. The default limits leave the key free to publish to
// the zones tried here, urgent included, as the plain desk-b row shows.
TApiKey KeyOf(const std::string& name, unsigned scopes, TKeyLimits limits = {}) { return {name, scopes, "", limits}; }

TDisplayRequest To(std::vector<std::string> zones, TBoardPriority priority = bpNormal) {
  TDisplayRequest display;
  display.Zones = std::move(zones);
  display.Priority = priority;
  return display;
}

TEST(BoardRights, WhoMayPublishAndWithdraw) {
  SetUiLanguage(ulEn);
  TSettings settings;
  settings.AdminFrom = {"127.0.0.0/8", "192.0.2.0/24"};
  settings.PublishFrom = {"127.0.0.0/8", "10.1.0.0/16"};
  const TBoardEntry mine = [] {
    TBoardEntry e;
    e.Publisher = "key desk-b";
    return e;
  }();
  // With an empty Publisher no key can match it, so only callers with admin standing may withdraw
  // it.
  const TBoardEntry unowned;  // published before publishers were kept
  const struct {
    const char* name;
    std::optional<TApiKey> key;
    bool keys;
    std::string peer;
    TDisplayRequest display;
    // The two withdraw columns refer to the entries above, not to the row's display. That is why
    // desk-b limited to B1 and B2 is refused for B1 with C1, yet still withdraws its own entry:
    // zone and priority limits apply to publishing only.
    bool publishes, withdrawsMine, withdrawsUnowned;
    std::string who;
  } cases[] = {
      {"no keys, loopback", std::nullopt, false, "127.0.0.1", To({"B1"}, bpUrgent), true, true, true, "address 127.0.0.1"},
      {"no keys, a publishFrom network", std::nullopt, false, "10.1.4.4", To({"B1"}), true, false, false, "address 10.1.4.4"},
      {"no keys, an adminFrom network", std::nullopt, false, "192.0.2.7", To({"B1"}), true, true, true, "address 192.0.2.7"},
      {"no keys, any other address", std::nullopt, false, "203.0.113.9", To({"B1"}), false, false, false, "address 203.0.113.9"},
      {"within the process", std::nullopt, false, "", To({"B1"}, bpUrgent), true, true, true, "this process"},
      {"a speak key", KeyOf("desk", ksSpeak), true, "127.0.0.1", To({"B1"}), false, false, false, "key desk"},
      {"a display key", KeyOf("kiosk", ksDisplay), true, "127.0.0.1", To({"B1"}), false, false, false, "key kiosk"},
      {"a publish key", KeyOf("desk-b", ksPublish), true, "203.0.113.9", To({"B1", "B2"}, bpUrgent), true, true, false, "key desk-b"},
      {"another publish key", KeyOf("desk-c", ksPublish | ksSpeak), true, "127.0.0.1", To({"B1"}), true, false, false, "key desk-c"},
      {"a zone-limited key, its zones", KeyOf("desk-b", ksPublish, {{"B1", "B2"}, false}), true, "127.0.0.1", To({"B2", "B1"}), true, true, false, "key desk-b"},
      {"a zone-limited key, another zone", KeyOf("desk-b", ksPublish, {{"B1", "B2"}, false}), true, "127.0.0.1", To({"B1", "C1"}), false, true, false, "key desk-b"},
      {"a normal-only key, normal", KeyOf("desk-b", ksPublish, {{}, true}), true, "127.0.0.1", To({"B1"}), true, true, false, "key desk-b"},
      {"a normal-only key, urgent", KeyOf("desk-b", ksPublish, {{}, true}), true, "127.0.0.1", To({"B1"}, bpUrgent), false, true, false, "key desk-b"},
      {"an admin key from adminFrom", KeyOf("ops", ksAdmin), true, "192.0.2.7", To({"B1"}), false, true, true, "key ops"},
      {"an admin key from elsewhere", KeyOf("ops", ksAdmin), true, "203.0.113.9", To({"B1"}), false, false, false, "key ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPublisher publisher = PublisherOf(c.key, c.keys, c.peer, settings);
    EXPECT_EQ(publisher.Who, c.who);
    // An empty string means permission; otherwise it is the reason shown to the caller. One
    // forbidden zone among several is enough to refuse the whole request.
    const std::string refused = DisplayRefusal(publisher, c.display);
    EXPECT_EQ(refused.empty(), c.publishes) << refused;
    EXPECT_EQ(MayWithdraw(publisher, mine), c.withdrawsMine);
    EXPECT_EQ(MayWithdraw(publisher, unowned), c.withdrawsUnowned);
  }
  // The refusals say what is missing.
  EXPECT_NE(DisplayRefusal(PublisherOf(KeyOf("desk", ksSpeak), true, "127.0.0.1", settings), To({"B1"})).find("publish"),
            std::string::npos);
  EXPECT_NE(DisplayRefusal(PublisherOf(std::nullopt, false, "203.0.113.9", settings), To({"B1"})).find("server.publishFrom"),
            std::string::npos);
  EXPECT_NE(DisplayRefusal(PublisherOf(KeyOf("d", ksPublish, {{"B1"}, false}), true, "127.0.0.1", settings), To({"C1"})).find("C1"),
            std::string::npos);
  // The language is shared by the whole process, so it goes back to automatic for the tests that
  // follow.
  SetUiLanguage(ulAuto);
}

}  // namespace
}  // namespace kavro
