// Operators' changes over HTTP that must not open the server or lock the operator out: the
// settings that decide who gets in and what runs, keys minted and revoked, values the next
// start or the engine would refuse, and the operator's own calls under a low rate limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/node.h"
#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

using json = nlohmann::json;

class OperatorChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    config.ChangeSettings([](TSettings& s) {
      s.Port = 0;
      s.BindAddress = "127.0.0.1";
    });
    ASSERT_TRUE(config.Save());
    node = std::make_unique<TNode>(config);
    node->Http().Start();
  }
  void TearDown() override {
    node.reset();
    SetUiLanguage(ulAuto);
  }
  THttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& key = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
    return HttpRequest(method, "http://127.0.0.1:" + std::to_string(node->Http().BoundPort()) + target, body, headers,
                       {2000, 30000});
  }
  std::string Key(const std::string& name, unsigned scopes) {
    std::string secret, fault;
    EXPECT_TRUE(config.AddApiKey(name, scopes, secret, fault)) << fault;
    return secret;
  }
  std::string ConfigText() const { return std::string(BytesView(ReadFileBytes(TAppConfig::DataDir() + "config.json"))); }

  test::TTempHome home;
  TAppConfig config;
  std::unique_ptr<TNode> node;
};

// Who may connect and what the node runs: shown as read-only, refused when sent, nothing saved.
TEST_F(OperatorChangesTest, SettingsThatDecideWhoGetsInAreReadOnlyOverHttp) {
  const std::string ops = Key("ops", ksSpeak | ksAdmin);
  ASSERT_TRUE(config.Save());
  const std::string saved = ConfigText();
  const struct {
    const char* name;
    json value;
  } cases[] = {
      {"server.adminFrom", json::array({"0.0.0.0/0"})},      {"server.trustedProxies", json::array({"0.0.0.0/0"})},
      {"server.publishFrom", json::array({"0.0.0.0/0"})},    {"server.hostNames", json::array({"evil.example"})},
      {"server.corsOrigins", json::array({"https://evil"})}, {"server.bind", "0.0.0.0"},
      {"server.port", 8080},                                 {"server.tlsCert", ""},
      {"server.tlsKey", ""},                                 {"library.postgres", "host=elsewhere dbname=x"},
      {"library.createIfMissing", true},                     {"engine.extraArgs", "--exec /bin/sh"},
      {"engine.modelFile", "/tmp/other.gguf"},               {"engine.packageBaseUrl", "http://evil.example/"},
      {"online.enginePackageBase", "http://evil.example/"},
  };
  const json listed = json::parse(Call("GET", "/v1/settings", "", ops).Body)["settings"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a harmless companion: the whole request is refused, the companion not taken either.
    const auto r = Call("PUT", "/v1/settings", json{{c.name, c.value}, {"synthesis.queueLimit", 7}}.dump(), ops);
    EXPECT_EQ(r.Status, 403) << r.Body;
    EXPECT_NE(r.Body.find("config.json"), std::string::npos) << r.Body;
    bool readOnly = false;
    for (const json& row : listed) readOnly |= row["name"] == c.name && row.value("read_only", false);
    EXPECT_TRUE(readOnly);
  }
  EXPECT_EQ(ConfigText(), saved);
  EXPECT_EQ(config.Settings().QueueLimit, TSettings().QueueLimit);
  // Everything else still changes.
  EXPECT_EQ(Call("PUT", "/v1/settings", R"({"synthesis.queueLimit": 7})", ops).Status, 200);
  EXPECT_EQ(config.Settings().QueueLimit, 7);
}

// Values the engine would refuse, or that would not survive a save and a load, are refused
// before anything is saved.
TEST_F(OperatorChangesTest, ValuesOutOfTheirRangeAreRefusedBeforeSaving) {
  const std::string saved = ConfigText();
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({"engine.temperature": -1e308})", 400}, {R"({"engine.temperature": -5})", 400},
      {R"({"engine.temperature": 1e39})", 400},   {R"({"engine.topP": -5})", 400},
      {R"({"engine.topP": 1.5})", 400},           {R"({"engine.repetitionPenalty": 0})", 400},
      {R"({"engine.temperature": "0.5"})", 400},  {R"({"server.bind": "127.0.0.300"})", 403},
      {R"({"server.tlsCert": "/nowhere.pem"})", 403},       {R"({"server.tlsKey": "/etc/shadow"})", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("PUT", "/v1/settings", c.body).Status, c.status);
  }
  EXPECT_EQ(ConfigText(), saved);
  const auto taken = Call("PUT", "/v1/settings", R"({"engine.temperature": 0.7, "engine.topP": 0.9})");
  EXPECT_EQ(taken.Status, 200) << taken.Body;
  EXPECT_FLOAT_EQ(config.Settings().Engine.Temperature, 0.7f);
  // The answer says what is in force now and what waits for the window.
  const json rows = json::parse(Call("PUT", "/v1/settings", R"({"synthesis.queueLimit": 5, "server.autoStart": false})").Body)["settings"];
  ASSERT_EQ(rows.size(), 2u);
  for (const json& row : rows) EXPECT_EQ(row["in_force"], row["name"] == "synthesis.queueLimit") << row.dump();
  // A file's value out of range is brought into it, never taken as it is.
  TSettings read;
  ReadSettings(json::parse(R"({"engine": {"temperature": -1e308, "topP": 7}})"), read);
  EXPECT_FLOAT_EQ(read.Engine.Temperature, 0.01f);
  EXPECT_FLOAT_EQ(read.Engine.TopP, 1.0f);
}

// A key makes keys only within its own scopes; the last admin key is never revoked over HTTP.
TEST_F(OperatorChangesTest, KeysAreMadeWithinOnesOwnScopesAndTheLastAdminKeyStays) {
  const std::string ops = Key("ops", ksSpeak | ksAdmin);
  const struct {
    const char* name;
    const char* scopes;
    int status;
  } minted[] = {
      {"desk", "speak", 201},        {"desk-admin", "speak,admin", 201}, {"collector", "metrics", 403},
      {"kiosk", "display", 403},     {"gate", "publish", 403},          {"everything", "speak,admin,metrics", 403},
  };
  for (const auto& m : minted) {
    SCOPED_TRACE(m.name);
    const auto r = Call("POST", "/v1/keys", json{{"name", m.name}, {"scopes", m.scopes}}.dump(), ops);
    EXPECT_EQ(r.Status, m.status) << r.Body;
  }
  EXPECT_EQ(config.ApiKeys().size(), 3u);
  EXPECT_EQ(Call("DELETE", "/v1/keys/desk-admin", "", ops).Status, 200);
  const auto last = Call("DELETE", "/v1/keys/ops", "", ops);
  EXPECT_EQ(last.Status, 409) << last.Body;
  EXPECT_NE(last.Body.find("--revoke-key"), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/v1/keys/desk", "", ops).Status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/keys/ops", "", ops).Status, 409) << "the only key left";
  ASSERT_EQ(config.ApiKeys().size(), 1u);
  EXPECT_TRUE(config.KeysRequired());
  EXPECT_EQ(Call("GET", "/v1/stats").Status, 401);
}

// With a per-address limit of 3 the speaking client is held to it; the operator's own calls
// (from server.adminFrom) are not, so the change that lifts the limit goes through.
TEST_F(OperatorChangesTest, TheOperatorIsNotLockedOutByALowRateLimit) {
  config.ChangeSettings([](TSettings& s) { s.RateLimitPerMinute = 3; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/v1/tts?text=Gate+one&language=en").Status, 200);
  EXPECT_EQ(Call("GET", "/v1/tts?text=Gate+one&language=en").Status, 429);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call("GET", "/v1/stats").Status, 200);
  EXPECT_EQ(Call("PUT", "/v1/settings", R"({"server.rateLimitPerMinute": 0})").Status, 200);
  EXPECT_EQ(Call("GET", "/v1/tts?text=Gate+one&language=en").Status, 200);
}

}  // namespace
}  // namespace kavro
