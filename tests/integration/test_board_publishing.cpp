// Publishing on the board over real sockets: who may, from which address, how often, how much,
// and the audio of a spoken announcement whatever becomes of its board entry.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/node.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "support/raw_client.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

using json = nlohmann::json;

json ShownOnly(const std::string& zone, const std::string& text, const std::string& priority = "normal") {
  return {{"speak", false},
          {"display", {{"zones", {zone}}, {"priority", priority}}},
          {"parts", json::array({{{"text", text}, {"language", "en"}}})}};
}

class BoardPublishingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    config.ChangeSettings([](TSettings& s) {
      s.Port = 0;
      s.BindAddress = "127.0.0.1";
      s.TrustedProxies = {"127.0.0.1"};  // clients of other addresses come through a proxy here
      s.PublishFrom = {"10.1.0.0/16"};
      s.AdminFrom = {"127.0.0.0/8", "192.0.2.0/24"};
    });
    node = std::make_unique<TNode>(config);
    node->Http().Start();
  }
  void TearDown() override {
    node.reset();
    SetUiLanguage(ulAuto);
  }
  THttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return HttpRequest(method, "http://127.0.0.1:" + std::to_string(node->Http().BoundPort()) + target, body, headers,
                       {2000, 30000});
  }
  static std::vector<std::string> From(const std::string& address) { return {"X-Forwarded-For: " + address}; }
  std::string Publish(const std::vector<std::string>& headers, int expected, const std::string& zone = "B1") {
    const auto r = Call("POST", "/v1/announce", ShownOnly(zone, "Gate " + zone + " is open").dump(), headers);
    EXPECT_EQ(r.Status, expected) << r.Body;
    return r.Status == 201 ? json::parse(r.Body)["board"]["id"].get<std::string>() : "";
  }
  bool Logged(const std::string& text) const {
    for (const TLogEntry& e : TAppLog::Snapshot())
      if (e.Source == "audit" && e.Text.find(text) != std::string::npos) return true;
    return false;
  }

  test::TTempHome home;
  TAppConfig config;
  std::unique_ptr<TNode> node;
};

// Without keys: publishFrom and adminFrom addresses publish, others speak but do not publish;
// each takes off its own, an operator's address anyone's; everyone reads.
TEST_F(BoardPublishingTest, WithoutKeysTheAddressDecides) {
  const std::string desk = Publish(From("10.1.2.3"), 201);
  const std::string ops = Publish(From("192.0.2.7"), 201);
  Publish(From("203.0.113.9"), 403);
  const json spoken = {{"parts", json::array({{{"text", "Gate B1 is open"}, {"language", "en"}}})}};
  EXPECT_EQ(Call("POST", "/v1/announce", spoken.dump(), From("203.0.113.9")).Status, 200) << "speaking stays open";
  EXPECT_EQ(Call("GET", "/v1/board?zone=B1", "", From("203.0.113.9")).Status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/board/" + desk, "", From("203.0.113.9")).Status, 403);
  EXPECT_EQ(Call("DELETE", "/v1/board/" + ops, "", From("10.1.2.3")).Status, 403);
  EXPECT_EQ(Call("DELETE", "/v1/board/" + ops, "", From("10.1.9.9")).Status, 403) << "another address of its network";
  EXPECT_EQ(Call("DELETE", "/v1/board/" + desk, "", From("10.1.2.3")).Status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/board/" + desk, "", From("10.1.2.3")).Status, 404);
  const std::string again = Publish(From("10.1.2.3"), 201);
  EXPECT_EQ(Call("DELETE", "/v1/board/" + again, "", From("192.0.2.8")).Status, 200) << "an operator's address";
  EXPECT_EQ(node->Board().View("B1").Current.size(), 1u);
  EXPECT_TRUE(Logged("address 10.1.2.3: board " + desk + " published (zones B1, priority normal) -> 201"));
  EXPECT_TRUE(Logged("address 10.1.2.3: board " + desk + " withdrawn (published by address 10.1.2.3)"));
  EXPECT_TRUE(Logged("address 203.0.113.9: refused to publish on zones B1"));
}

// Each publisher has its minute's share; another publisher is not held up by it.
TEST_F(BoardPublishingTest, PublishingIsLimitedPerPublisher) {
  config.ChangeSettings([](TSettings& s) { s.PublishPerMinute = 3; });
  for (int i = 0; i < 3; ++i) Publish(From("10.1.2.3"), 201);
  const auto over = Call("POST", "/v1/announce", ShownOnly("B1", "One too many").dump(), From("10.1.2.3"));
  EXPECT_EQ(over.Status, 429) << over.Body;
  EXPECT_NE(over.Body.find("server.publishPerMinute"), std::string::npos);
  Publish(From("10.1.4.4"), 201);
  EXPECT_EQ(node->Board().View("B1").Current.size(), 4u);
}

// Texts over synthesis.maxTextLength and announcements over the board's bound are refused
// before anything is made or published.
TEST_F(BoardPublishingTest, OversizedTextsAreRefusedWithNothingPublished) {
  config.ChangeSettings([](TSettings& s) { s.MaxTextLength = 100; });
  Publish({}, 201);
  const std::int64_t seq = node->Board().LastSeq();
  json tooLong = ShownOnly("B1", std::string(101, 'x'));
  auto r = Call("POST", "/v1/announce", tooLong.dump());
  EXPECT_EQ(r.Status, 413) << r.Body;
  EXPECT_NE(r.Body.find("synthesis.maxTextLength"), std::string::npos);
  json many = ShownOnly("B1", "x");
  many["parts"] = json::array();
  const char* languages[] = {"en", "zh", "ja"};
  for (int i = 0; i < 32; ++i) many["parts"].push_back({{"text", std::string(2000, 'y')}, {"language", languages[i % 3]}});
  config.ChangeSettings([](TSettings& s) { s.MaxTextLength = 2000; });
  r = Call("POST", "/v1/announce", many.dump());
  EXPECT_EQ(r.Status, 413) << r.Body.substr(0, 300);
  many["speak"] = true;  // spoken: refused before any audio is made
  r = Call("POST", "/v1/announce", many.dump());
  EXPECT_EQ(r.Status, 413) << r.Body.substr(0, 300);
  EXPECT_EQ(node->Board().LastSeq(), seq);
  EXPECT_EQ(node->Board().View("B1").Current.size(), 1u);
}

// A spoken announcement is answered with its audio even when the board cannot keep its entry;
// a header says so. Shown only, the same failure is the answer.
TEST_F(BoardPublishingTest, TheAudioNeverWaitsOnTheBoardTakingIt) {
  const std::string file = config.DataDir() + "board.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/blocked");  // no write can replace it now
  json spoken = ShownOnly("B1", "Gate B1 is open");
  spoken["speak"] = true;
  const auto r = Call("POST", "/v1/announce", spoken.dump());
  EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
  EXPECT_EQ(r.Body.substr(0, 4), "RIFF");
  EXPECT_EQ(r.Header("X-KAVRO-Board-Error"), "storage_failed");
  EXPECT_EQ(r.Header("X-KAVRO-Board-Id"), "");
  const auto shown = Call("POST", "/v1/announce", ShownOnly("B1", "Gate B1 is open").dump());
  EXPECT_EQ(shown.Status, 503) << shown.Body;
  EXPECT_TRUE(node->Board().View("B1").Current.empty());
}

// One address, and one key, hold only their share of the screens' streams: the refusal names
// which, and the screens of other addresses and keys are still let in.
TEST_F(BoardPublishingTest, EachAddressAndKeyHoldsOnlyItsShareOfTheScreens) {
  config.ChangeSettings([](TSettings& s) {
    s.BoardClientsPerAddress = 2;
    s.BoardClientsPerKey = 3;
  });
  std::vector<std::unique_ptr<test::TRawClient>> screens;
  const auto open = [&](const std::string& address, const std::string& key = "") {
    screens.push_back(std::make_unique<test::TRawClient>(static_cast<unsigned short>(node->Http().BoundPort())));
    screens.back()->Send("GET /v1/board/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + address + "\r\n" +
                         (key.empty() ? "" : "Authorization: Bearer " + key + "\r\n") + "\r\n");
    return screens.back()->ReadSome();
  };
  EXPECT_EQ(test::StatusOf(open("203.0.113.9")), 200);
  EXPECT_EQ(test::StatusOf(open("203.0.113.9")), 200);
  const std::string refused = open("203.0.113.9");
  EXPECT_EQ(test::StatusOf(refused), 429) << refused;
  EXPECT_NE(refused.find("server.boardClientsPerAddress"), std::string::npos) << refused;
  EXPECT_EQ(test::StatusOf(open("203.0.113.10")), 200) << "another address";
  screens.clear();  // their places are free again once they leave
  for (int i = 0; i < 50 && node->Http().BoardScreens() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test::StatusOf(open("203.0.113.9")), 200);

  std::string kiosk, other, fault;
  ASSERT_TRUE(config.AddApiKey("kiosk", ksDisplay, kiosk, fault));
  ASSERT_TRUE(config.AddApiKey("lounge", ksDisplay, other, fault));
  for (const char* address : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) EXPECT_EQ(test::StatusOf(open(address, kiosk)), 200);
  const std::string overKey = open("198.51.100.4", kiosk);
  EXPECT_EQ(test::StatusOf(overKey), 429) << overKey;
  EXPECT_NE(overKey.find("server.boardClientsPerKey"), std::string::npos) << overKey;
  EXPECT_EQ(test::StatusOf(open("198.51.100.4", other)), 200) << "another key";
}

// Screens hold no part of the request-body budget: many from one address (a signage server
// in front of a terminal's screens) all follow the board, and that address can still publish.
TEST_F(BoardPublishingTest, ManyScreensFromOneAddressHoldNoBodyBudget) {
  config.ChangeSettings([](TSettings& s) { s.BoardClientsPerAddress = 200; });
  std::vector<std::unique_ptr<test::TRawClient>> screens;
  for (int i = 0; i < 100; ++i) {
    screens.push_back(std::make_unique<test::TRawClient>(static_cast<unsigned short>(node->Http().BoundPort())));
    screens.back()->Send("GET /v1/board/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(test::StatusOf(screens.back()->ReadSome()), 200) << "screen " << i;
  }
  const auto r = Call("POST", "/v1/announce", ShownOnly("B1", "Gate B1 is open").dump());
  EXPECT_EQ(r.Status, 201) << r.Body.substr(0, 300);
}

// The client that plays an announcement says when it began; only for one that follows its
// playing, only its publisher or an operator, and the screens then time its languages from it.
TEST_F(BoardPublishingTest, APlayingReportTimesTheScreens) {
  json spoken = ShownOnly("B1", "Gate B1 is open");
  spoken["speak"] = true;
  spoken["display"]["follow"] = "playing";
  auto r = Call("POST", "/v1/announce", spoken.dump(), From("10.1.2.3"));
  ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 200);
  const std::string id = r.Header("X-KAVRO-Board-Id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(node->Board().Find(id)->StartedAtMs, -1) << "not known until the report";
  spoken["display"]["follow"] = "publication";
  r = Call("POST", "/v1/announce", spoken.dump(), From("10.1.2.3"));
  const std::string timed = r.Header("X-KAVRO-Board-Id");
  EXPECT_EQ(node->Board().Find(timed)->StartedAtMs, node->Board().Find(timed)->TimeMs);
  const struct {
    const char* name;
    std::string target, body, from;
    int status;
  } cases[] = {
      {"another address", "/v1/board/" + id + "/playing", "", "203.0.113.9", 403},
      {"a negative offset", "/v1/board/" + id + "/playing", R"({"offset_ms": -5})", "10.1.2.3", 400},
      {"a fractional offset", "/v1/board/" + id + "/playing", R"({"offset_ms": 1.5})", "10.1.2.3", 400},
      {"no such entry", "/v1/board/d-0000000000000000/playing", "", "10.1.2.3", 404},
      {"no such path", "/v1/board/" + id + "/paused", "", "10.1.2.3", 404},
      {"one that follows its publication", "/v1/board/" + timed + "/playing", "", "10.1.2.3", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = Call("POST", c.target, c.body, From(c.from));
    EXPECT_EQ(answer.Status, c.status) << answer.Body;
  }
  EXPECT_EQ(node->Board().Find(id)->StartedAtMs, -1);
  const std::int64_t seq = node->Board().LastSeq();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r = Call("POST", "/v1/board/" + id + "/playing", R"({"offset_ms": 1500})", From("10.1.2.3"));
  ASSERT_EQ(r.Status, 200) << r.Body;
  const std::int64_t started = node->Board().Find(id)->StartedAtMs;
  EXPECT_GE(started, before - 1500);
  EXPECT_LE(started, before - 1500 + 2000);
  EXPECT_EQ(json::parse(r.Body)["started_at_ms"], started);
  EXPECT_EQ(node->Board().LastSeq(), seq + 1) << "one playing event for the screens";
  EXPECT_EQ(Call("POST", "/v1/board/" + id + "/playing", "", From("192.0.2.7")).Status, 200) << "an operator's address";
}

}  // namespace
}  // namespace kavro
