// API keys: scopes as typed, the Authorization header, fresh keys, constant-time matching,
// and what config.json keeps of them.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/api_keys.h"
#include "config/app_config.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

TEST(ApiKeysTest, ScopesNamesAndHeaders) {
  const struct {
    const char* typed;
    bool ok;
    unsigned scopes;
    const char* bad;
  } scopes[] = {
      {"speak", true, ksSpeak, ""},
      {" Admin , speak,,", true, ksSpeak | ksAdmin, ""},
      {"metrics,metrics", true, ksMetrics, ""},
      {"speak,root", false, 0, "root"},
      {"", false, 0, ""},
  };
  for (const auto& c : scopes) {
    SCOPED_TRACE(c.typed);
    // A nonzero start value means that a parser which reports success without writing the result
    // is not mistaken for one that cleared it.
    unsigned parsed = 99;
    std::string bad;
    EXPECT_EQ(ParseScopes(c.typed, parsed, bad), c.ok);
    // The mask is compared on success only; a refused row pins the return value and the offending
    // word, which stays empty when nothing was typed. " Admin , speak,," passes because case,
    // blanks and empty items do not count.
    if (c.ok) { EXPECT_EQ(parsed, c.scopes); }
    EXPECT_EQ(bad, c.bad);
  }
  // A mask carries no order, so the names come out in one fixed order whichever way the flags were
  // joined.
  EXPECT_EQ(ScopeNames(ksMetrics | ksSpeak | ksAdmin), "speak,admin,metrics");

  // The 64-character name is the longest accepted; the list below holds the same letter 65 times
  // to pin the limit from the other side.
  for (const std::string& name : {std::string("desk"), std::string("gate-7.ops_1"), std::string(64, 'k')})
    EXPECT_TRUE(ValidKeyName(name)) << name;
  for (const std::string& name : {std::string(), std::string("two words"), std::string("a/b"), std::string("名前"),
                                 std::string("x\ny"), std::string(65, 'k')})
    EXPECT_FALSE(ValidKeyName(name)) << name;

  // An empty token stands for a header without a usable key: another scheme, a scheme with nothing
  // after it, or a bare key. The scheme word ignores case and the blanks around the key are
  // dropped.
  const struct {
    const char* header;
    const char* token;
  } headers[] = {{"Bearer kavro_abc", "kavro_abc"}, {"bearer   kavro_abc  ", "kavro_abc"},
                 {"Basic dXNlcjpwdw==", ""},      {"Bearer ", ""},
                 {"kavro_abc", ""},               {"", ""}};
  for (const auto& c : headers) EXPECT_EQ(BearerToken(c.header), c.token) << c.header;
}

TEST(ApiKeysTest, FreshKeysAreLongDistinctAndMatchOnlyThemselves) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string key = NewKeySecret();
    ASSERT_EQ(key.rfind("kavro_", 0), 0u);
    // 256 bits at six bits a character need 42.7 characters, so 43, with no "=" padding.
    EXPECT_EQ(key.size(), 6u + 43u);  // 32 bytes in URL-safe Base64
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6), std::string::npos);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
  const std::string desk = NewKeySecret(), gate = NewKeySecret();
  const std::vector<TApiKey> keys = {{"desk", ksSpeak, KeyDigest(desk)}, {"gate", ksAdmin, KeyDigest(gate)}};
  EXPECT_EQ(MatchKey(keys, desk)->Name, "desk");
  EXPECT_EQ(MatchKey(keys, gate)->Name, "gate");
  // The last wrong value is the stored digest itself: reading the config must not be enough to
  // present a key.
  for (const std::string& wrong : {std::string(), desk + "x", desk.substr(0, desk.size() - 1), KeyDigest(desk)})
    EXPECT_FALSE(MatchKey(keys, wrong)) << wrong;
}

// config.json holds a key's name, scopes and digest, never the key; a hand-edited entry that
// is not a whole key is left out, the others are kept.
TEST(ApiKeysTest, TheConfigKeepsDigestsOnly) {
  test::TTempHome home;
  TAppConfig config;
  std::string secret, fault;
  ASSERT_TRUE(config.AddApiKey("desk", ksSpeak | ksAdmin, secret, fault)) << fault;
  // The refused call gets the same variable, and the checks below still use it as the key of
  // "desk", so a refusal must leave the secret as it was.
  EXPECT_FALSE(config.AddApiKey("desk", ksSpeak, secret, fault));
  EXPECT_NE(fault.find("desk"), std::string::npos);
  std::string other;
  EXPECT_FALSE(config.AddApiKey("bad name", ksSpeak, other, fault));
  EXPECT_FALSE(config.AddApiKey("nothing", 0, other, fault));
  ASSERT_TRUE(config.Save());
  const std::string text = home.ReadText("data/config.json");
  EXPECT_EQ(text.find(secret), std::string::npos);
  // The saved file opens with a three-byte UTF-8 mark, which is cut off before parsing.
  const auto doc = nlohmann::json::parse(text.substr(3));
  EXPECT_EQ(doc["apiKeys"], nlohmann::json::parse(R"([{"name":"desk","scopes":["speak","admin"],"sha256":")" +
                                                   KeyDigest(secret) + "\"}]"));

  // Entries that fail their checks stop the load, each named; the file stays as it is.
  nlohmann::json edited = doc;
  // Entry 0 remains the valid "desk", so these four become entries 1 to 4: a short digest, an
  // unknown scope, a name already used, and one valid key.
  edited["apiKeys"].push_back({{"name", "short"}, {"scopes", {"speak"}}, {"sha256", "abc"}});
  edited["apiKeys"].push_back({{"name", "odd"}, {"scopes", {"root"}}, {"sha256", std::string(64, 'a')}});
  edited["apiKeys"].push_back({{"name", "desk"}, {"scopes", {"metrics"}}, {"sha256", std::string(64, 'b')}});
  edited["apiKeys"].push_back({{"name", "metrics-only"}, {"scopes", {"metrics"}}, {"sha256", std::string(64, 'c')}});
  home.WriteText("data/config.json", edited.dump());
  try {
    TAppConfig refused;
    refused.Load();
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    // One exception must name all three bad entries, so that an operator can mend them in one
    // pass.
    for (const char* named : {"apiKeys[1] (\"short\")", "apiKeys[2] (\"odd\")", "apiKeys[3] (\"desk\")"})
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("metrics-only"), std::string::npos);
  }
  EXPECT_EQ(home.ReadText("data/config.json"), edited.dump());
  // Erasing index 1 moves the later entries down, so three rounds remove old entries 1, 2 and 3
  // and leave "desk" and "metrics-only".
  for (int i = 0; i < 3; ++i) edited["apiKeys"].erase(1);  // mended by hand
  home.WriteText("data/config.json", edited.dump());
  TAppConfig loaded;
  loaded.Load();
  const std::vector<TApiKey> keys = loaded.ApiKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Name, "desk");
  EXPECT_EQ(keys[0].Scopes, ksSpeak | ksAdmin);
  EXPECT_EQ(keys[1].Name, "metrics-only");
  EXPECT_EQ(loaded.KeyFor(secret)->Name, "desk");
  EXPECT_TRUE(loaded.KeysRequired());

  // Replacing the settings keeps the keys; revoking one removes it at once.
  loaded.SetSettings(TSettings{});
  EXPECT_TRUE(loaded.RevokeApiKey("desk"));
  EXPECT_FALSE(loaded.RevokeApiKey("desk"));
  // Nothing was saved or loaded since the revocation, so the key list in memory is what refuses
  // the key.
  EXPECT_FALSE(loaded.KeyFor(secret));
  EXPECT_EQ(loaded.ApiKeys().size(), 1u);
}

}  // namespace
}  // namespace kavro
