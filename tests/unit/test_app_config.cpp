/*
 * Drives the settings object against real files in a temporary home, from first defaults to merged
 * edits. The simpler tests put text in data/config.json, load it and read the values back, or
 * change an object, save it and load a second one to see what reached the disk. The key and reload
 * tests let the file and a live object drift apart, so that Save and Reload have to merge them.
 * The log is shared by the whole process and is emptied before each test, as some tests look for
 * their messages in it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/json_file.h"
#include "platform/environment.h"
#include "log/app_log.h"
#include "support/temp_home.h"
#include "kavro_version.h"

namespace kavro {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { TAppLog::Clear(); }

  bool Logged(TLogLevel level, const std::string& text) const {
    for (const auto& e : TAppLog::Snapshot())
      if (e.Level == level && e.Source == "config" && e.Text == text) return true;
    return false;
  }

  // The file must start with the three bytes of a UTF-8 byte order mark. That check does not stop
  // the test, so a file shorter than three bytes goes on to substr(3), which throws
  // std::out_of_range.
  json ReadConfigJson() const {
    std::string text = home.ReadText("data/config.json");
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    return json::parse(text.substr(3));
  }

  test::TTempHome home;
};

TEST_F(AppConfigTest, FirstLoadWritesCompleteDefaultsThatReadBackUnchanged) {
  TAppConfig config;
  config.Load();
  EXPECT_TRUE(Logged(llInfo, "no config file; using defaults and writing one: " + home.Path("data/config.json")));
  const std::string first = home.ReadText("data/config.json");
  const json doc = ReadConfigJson();

  EXPECT_EQ(doc["version"], KAVRO_VERSION_TEXT);
  std::vector<std::string> sections;
  for (const auto& [key, value] : doc.items()) sections.push_back(key);
  EXPECT_EQ(doc["server"]["port"], 17150);
  EXPECT_EQ(doc["server"]["bind"], "0.0.0.0");
  EXPECT_EQ(doc["server"]["uiLanguage"], "auto");
  EXPECT_EQ(doc["synthesis"]["speedMode"], "stretch");
  EXPECT_EQ(doc["engine"]["compute"], "auto");
  EXPECT_EQ(doc["engine"]["gpuLayers"], -1);
  // The file must hold 0.58 itself. Widening the float 0.58f to double would give about
  // 0.5799999833, far outside the few units in the last place this comparison allows.
  EXPECT_DOUBLE_EQ(doc["engine"]["temperature"].get<double>(), 0.58);
  EXPECT_TRUE(doc["defaultVoices"].is_object() && doc["defaultVoices"].empty());
  EXPECT_TRUE(doc["airlineVoices"].is_object() && doc["airlineVoices"].empty());
  EXPECT_TRUE(doc["hub"]["shares"].is_array());
  EXPECT_FALSE(doc["online"]["hubUrl"].get<std::string>().empty());
  // The members stand in their fixed order, the outside addresses last.
  const std::string body = first.substr(3);
  // Order is looked for in the raw text because nlohmann::json keeps object members sorted by
  // name, so doc cannot show how the file lays them out. A first name that is missing gives npos,
  // the largest value, and fails the comparison.
  EXPECT_LT(body.find("\"version\""), body.find("\"server\""));
  EXPECT_LT(body.find("\"engine\""), body.find("\"hub\""));
  EXPECT_LT(body.find("\"airlineVoices\""), body.find("\"online\""));

  struct stat st{};
  ASSERT_EQ(stat(home.Path("data/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the hub delete keys

  TAppConfig second;
  second.Load();
  EXPECT_TRUE(Logged(llInfo, "config loaded: " + home.Path("data/config.json")));
  EXPECT_EQ(second.Settings().Engine.Temperature, 0.58f);
  EXPECT_EQ(second.Settings().Engine.RepetitionPenalty, 1.1f);
  second.Save();
  // Load followed by Save must reproduce the file byte for byte, member order and number text
  // included.
  EXPECT_EQ(home.ReadText("data/config.json"), first);
}

// Each row is a file with one value; the rest comes from the defaults. A port outside the range
// goes to its nearest end: 0 gives 1, 70000 gives 65535, and so does 1e12, which is too large for
// an int. Numeric text is read as a number, while abc or null leaves the default 17150. An unknown
// language falls back to auto, but an unknown speed mode gives smEngine, although the file written
// by default says stretch.
TEST_F(AppConfigTest, ValuesAreParsedAndClamped) {
  using TCheck = std::function<void(const TAppConfig&)>;
  const struct {
    const char* json;
    TCheck check;
  } cases[] = {
      {R"({"server":{"port":0}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Port, 1); }},
      {R"({"server":{"port":70000}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Port, 65535); }},
      {R"({"server":{"port":"8080"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Port, 8080); }},
      {R"({"server":{"port":"abc"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Port, 17150); }},
      {R"({"server":{"port":null}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Port, 17150); }},
      {R"({"server":{"port":1e12}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Port, 65535); }},
      {R"({"cache":{"budgetMB":-5}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().CacheBudgetMB, 0); }},
      {R"({"engine":{"gpuLayers":-7}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.GpuLayers, -1); }},
      {R"({"engine":{"maxNewTokens":10}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.MaxNewTokens, 64); }},
      {R"({"server":{"rateLimitPerMinute":1000000}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().RateLimitPerMinute, 1000000); }},
      {R"({"server":{"autoStart":"Yes"}})", [](const TAppConfig& c) { EXPECT_TRUE(c.Settings().AutoStartServer); }},
      {R"({"server":{"autoStart":"no"}})", [](const TAppConfig& c) { EXPECT_FALSE(c.Settings().AutoStartServer); }},
      {R"({"server":{"autoStart":2}})", [](const TAppConfig& c) { EXPECT_FALSE(c.Settings().AutoStartServer); }},
      {R"({"server":{"minimizeToTray":1}})", [](const TAppConfig& c) { EXPECT_TRUE(c.Settings().MinimizeToTray); }},
      {R"({"engine":{"temperature":5}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.Temperature, 5.0f); }},
      {R"({"engine":{"temperature":"0.7"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.Temperature, 0.7f); }},
      {R"({"engine":{"topP":"x"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.TopP, 0.8f); }},
      {R"({"synthesis":{"speedMode":"STRETCH "}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().SpeedMode, smLocalStretch); }},
      {R"({"synthesis":{"speedMode":"fast"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().SpeedMode, smEngine); }},
      {R"({"synthesis":{"timeoutMs":5}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().RequestTimeoutMs, 1000); }},
      {R"({"server":{"uiLanguage":"JA "}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().UiLanguage, ulJa); }},
      {R"({"server":{"uiLanguage":"fr"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().UiLanguage, ulAuto); }},
      {R"({"engine":{"compute":" Vulkan"}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.Compute, cbVulkan); }},
      {R"({"engine":"not a section"})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.TopK, 40); }},
      {R"({"engine":{"extraArgs":12}})", [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Engine.ExtraArgs, "12"); }},
      {R"({"online":{"hubUrl":"http://127.0.0.1:9/API/hub.php"}})",
       [](const TAppConfig& c) { EXPECT_EQ(c.Settings().Online.HubUrl, "http://127.0.0.1:9/API/hub.php"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    home.WriteText("data/config.json", c.json);
    TAppConfig config;
    config.Load();
    c.check(config);
  }
}

// Keys are brought to one form on load: cca:EN-US:F is found as airline CCA, language en, female.
// Of the five airline entries three stay, as the blank voice and the null are dropped; CCA:zh,
// with no gender part, keeps that key. auto:x is found under an empty language and tgAuto, and
// solo still counts among the three defaults.
TEST_F(AppConfigTest, BindingSectionsAreRenormalized) {
  home.WriteText("data/config.json", R"({
    "airlineVoices": {"cca:EN-US:F": "v-1", "CCA:zh": "v-2", "MU:ja:male": "   ", "ces:zh:男": "v-3", "bad": null},
    "defaultVoices": {"ZH_cn:Female": "v-4", "auto:x": "v-5", "solo": "v-6"},
    "hub": {"userId": "me", "shares": [{"id": "h1", "title": "T", "deleteKey": "k1"}, {"id": "h2", "deleteKey": ""}, 7]}
  })");
  TAppConfig config;
  config.Load();
  EXPECT_EQ(config.AirlineVoice("CCA", "en", tgFemale), "v-1");
  const auto airlines = config.AirlinesSnapshot();
  EXPECT_EQ(airlines.size(), 3u);
  EXPECT_NE(std::find(airlines.begin(), airlines.end(), std::pair<std::string, std::string>{"CCA:zh", "v-2"}), airlines.end());
  EXPECT_EQ(config.AirlineVoice("ces", "zh", tgMale), "v-3");
  EXPECT_EQ(config.DefaultVoice("zh", tgFemale), "v-4");
  EXPECT_EQ(config.DefaultVoice("", tgAuto), "v-5");
  EXPECT_EQ(config.DefaultsSnapshot().size(), 3u);
  EXPECT_EQ(config.Settings().HubUserId, "me");
  // Only h1 has a usable delete key: h2 has an empty one and 7 is not an object. The share is then
  // found by H1, so ids are matched without regard to case.
  ASSERT_EQ(config.HubShares().size(), 1u);
  EXPECT_EQ(config.HubDeleteKey("H1"), "k1");

  // A file without the sections drops the airline bindings held before, keeps the hub.
  home.WriteText("data/config.json", R"({"server":{}})");
  config.Load();
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
  EXPECT_TRUE(config.DefaultsSnapshot().empty());
  EXPECT_EQ(config.Settings().HubUserId, "me");
}

// A config.json that cannot be used never starts the program from defaults (no keys, every
// interface): the load stops naming the file and what is wrong, a reload keeps what is in
// effect, and the file is left exactly as it is.
TEST_F(AppConfigTest, FilesThatCannotBeUsedStopTheLoadAndStayAsTheyAre) {
  const std::string digest(64, 'a');
  const auto key = [&](const std::string& name, const std::string& scopes, const std::string& sha) {
    return R"({"name":")" + name + R"(","scopes":)" + scopes + R"(,"sha256":")" + sha + R"("})";
  };
  // Columns count characters, from 1. In the trailing comma row the closing brace is character 27.
  // In the row with Japanese names the error is at the end of the stray "x", character 15, where
  // counting bytes would give 23, since four characters take three bytes each. Text cut short is
  // reported one past its 11 characters, at 12.
  const struct {
    const char* name;
    std::string text;  // "": the path is a folder
    const char* says;
  } cases[] = {
      {"trailing comma", "{\"server\": {\"port\": 17150,}}", "is not valid JSON at line 1, column 27"},
      {"on a later line", "{\n  \"server\": {\n    \"port\": 17150,\n  }\n}\n", "is not valid JSON at line 4, column 3"},
      {"columns count characters", "{\"名前\": \"東京\" \"x\"}", "is not valid JSON at line 1, column 15"},
      {"empty", "", "is not valid JSON"},
      {"a list", "[1, 2, 3]", "is not valid JSON: mend it"},
      {"cut short", "{\"server\": ", "is not valid JSON at line 1, column 12"},
      {"unreadable", "<folder>", "cannot read"},
      {"apiKeys not a list", R"({"apiKeys": {"name": "ops"}})", "\"apiKeys\" is not a list"},
      {"misspelled scope", "{\"apiKeys\": [" + key("ops", R"(["admn"])", digest) + "]}", "apiKeys[0] (\"ops\"): it has an unknown scope \"admn\""},
      {"changed digest", "{\"apiKeys\": [" + key("desk", R"(["speak"])", digest) + "," + key("ops", R"(["admin"])", "abc") + "]}",
       "apiKeys[1] (\"ops\"): \"sha256\" is not 64 hexadecimal digits"},
      {"two keys of one name", "{\"apiKeys\": [" + key("ops", R"(["admin"])", digest) + "," + key("ops", R"(["speak"])", digest) + "]}",
       "apiKeys[1] (\"ops\"): another key has the same name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAppLog::Clear();
    fs::remove_all(home.Path("data"));
    // Removes the path first, because it may hold a file where the row needs a folder: the running
    // object below saves a config.json before this is called a second time.
    const auto put = [&] {
      fs::remove_all(home.Path("data/config.json"));
      if (c.text == "<folder>")
        home.WriteText("data/config.json/inner", "x");
      else
        home.WriteText("data/config.json", c.text);
    };
    put();
    TAppConfig starting;
    try {
      starting.Load();
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(home.Path("data/config.json")), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    // Compares the whole text and also looks for a copy set aside under a config.json.bad- name,
    // so a refused load may neither rewrite the file nor move it there.
    const auto unchanged = [&] {
      if (c.text == "<folder>")
        EXPECT_TRUE(fs::is_directory(home.Path("data/config.json")));
      else
        EXPECT_EQ(home.ReadText("data/config.json"), c.text);
      for (const auto& entry : fs::directory_iterator(home.Path("data")))
        EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.bad-"));
    };
    unchanged();
    // A running program: what is in effect stays, keys included, and nothing is written.
    fs::remove_all(home.Path("data"));
    // Starts from an empty folder and gets port 4321, which no row's file contains, so keeping it
    // can be told from reading the file and from going back to defaults.
    TAppConfig running;
    running.Load();
    std::string secret, fault;
    ASSERT_TRUE(running.AddApiKey("desk", ksSpeak, secret, fault));
    running.ChangeSettings([](TSettings& s) { s.Port = 4321; });
    ASSERT_TRUE(running.Save());
    put();
    // Unlike Load, Reload reports an unusable file by returning false instead of throwing.
    EXPECT_FALSE(running.Reload());
    EXPECT_EQ(running.Settings().Port, 4321);
    EXPECT_TRUE(running.KeyFor(secret).has_value());
    unchanged();
    // A save of the running program does not write over what it cannot read either; an entry
    // that merely fails its checks is kept as it is.
    std::string error;
    const bool saved = running.Save("", &error);
    // These three files parse as JSON and only an entry of apiKeys fails its checks, so the save
    // goes through and carries the entry along: admn must still be in the file. The other rows, an
    // apiKeys that is not a list included, make Save return false and leave the file alone.
    if (std::string(c.name) == "misspelled scope" || std::string(c.name) == "changed digest" ||
        std::string(c.name) == "two keys of one name") {
      EXPECT_TRUE(saved) << error;
      EXPECT_NE(home.ReadText("data/config.json").find(std::string(c.name) == "misspelled scope" ? "admn" : "\"ops\""),
                std::string::npos);
    } else {
      EXPECT_FALSE(saved);
      unchanged();
    }
  }
}

// Keys changed by another process (kavro-server --add-key or --revoke-key) while the program
// runs survive its saves; its own changes survive too; the file keeps its owner and mode.
TEST_F(AppConfigTest, KeyCommandsAndARunningProgramShareTheFile) {
  TAppConfig running;
  running.Load();
  std::string kept, revoked, added, fault;
  ASSERT_TRUE(running.AddApiKey("desk", ksSpeak, kept, fault));
  ASSERT_TRUE(running.AddApiKey("old", ksAdmin, revoked, fault));
  ASSERT_TRUE(running.Save());
  {
    TAppConfig command;  // kavro-server --revoke-key old, then --add-key ops
    command.Load();
    ASSERT_TRUE(command.RevokeApiKey("old"));
    ASSERT_TRUE(command.AddApiKey("ops", ksAdmin, added, fault));
    ASSERT_TRUE(command.Save());
  }
  running.SetAirlineVoice("CCA", "zh", tgFemale, "v-1");  // any save of the running program
  // Save has to take in the key changes made to the file since this object last read it: without a
  // Reload, the revoked key is gone and the added one works in memory as well. Writing out only
  // what is held would bring old back and lose ops.
  ASSERT_TRUE(running.Save());
  EXPECT_FALSE(running.KeyFor(revoked));
  EXPECT_TRUE(running.KeyFor(added));
  EXPECT_TRUE(running.KeyFor(kept));
  EXPECT_TRUE(running.Reload());
  EXPECT_FALSE(running.KeyFor(revoked));
  TAppConfig reread;
  reread.Load();
  EXPECT_FALSE(reread.KeyFor(revoked));
  EXPECT_TRUE(reread.KeyFor(added));
  EXPECT_EQ(reread.AirlineVoice("CCA", "zh", tgFemale), "v-1");
  // The running program's own revocation is not undone by the file it has not read again.
  ASSERT_TRUE(running.RevokeApiKey("desk"));
  // The file still lists desk at this point, so just joining its keys with those in memory would
  // bring the revoked one back.
  ASSERT_TRUE(running.Save());
  TAppConfig after;
  after.Load();
  EXPECT_FALSE(after.KeyFor(kept));
  EXPECT_TRUE(after.KeyFor(added));

  const std::string file = home.Path("data/config.json");
  // 0640 differs from the 0600 of a newly written file, so a save that made the file anew with its
  // usual mode would show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  // Giving a file to another user needs root on Linux, so the owner is changed and checked only
  // then.
  if (root) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }
  ASSERT_TRUE(running.Save());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) { EXPECT_EQ(st.st_uid, 65534u); }
}

// SIGHUP: what an operator edited in the file is taken over what is in effect, bindings made
// meanwhile (saved or not) stay, and a broken file changes nothing.
TEST_F(AppConfigTest, ReloadMergesHandEditsOverWhatIsInEffect) {
  TAppConfig config;
  config.Load();
  config.SetAirlineVoice("CCA", "zh", tgFemale, "v-api-1");
  config.Save();
  config.SetAirlineVoice("MU", "en", tgMale, "v-api-2");  // not saved yet
  // The file lacks the MU binding, but it lacked it at the last save too, so its absence is not an
  // edit and the binding stays.
  EXPECT_TRUE(config.Reload());                            // nothing edited: nothing changes
  EXPECT_EQ(config.AirlineVoice("MU", "en", tgMale), "v-api-2");

  json doc = ReadConfigJson();
  doc["server"]["port"] = 18000;
  doc["airlineVoices"]["CCA:zh:female"] = "v-hand-1";
  doc["airlineVoices"]["ANA:ja:female"] = "v-hand-2";
  home.WriteText("data/config.json", doc.dump());
  config.SetDefaultVoice("en", tgFemale, "v-api-3");  // between the edit and the reload
  EXPECT_TRUE(config.Reload());
  // The first pass looks at the live object; the null pointer makes the second pass load a new one
  // from disk, which shows that Reload also wrote the merged result back. reread lives until the
  // end of the pass, so the pointer stays valid.
  for (TAppConfig* seen : {&config, static_cast<TAppConfig*>(nullptr)}) {
    TAppConfig reread;
    if (!seen) {
      reread.Load();
      seen = &reread;
    }
    EXPECT_EQ(seen->Settings().Port, 18000);
    // Both sides hold a voice for this key, v-api-1 in memory and v-hand-1 in the file, and the
    // edited file wins.
    EXPECT_EQ(seen->AirlineVoice("CCA", "zh", tgFemale), "v-hand-1");
    EXPECT_EQ(seen->AirlineVoice("ANA", "ja", tgFemale), "v-hand-2");
    EXPECT_EQ(seen->AirlineVoice("MU", "en", tgMale), "v-api-2");
    EXPECT_EQ(seen->DefaultVoice("en", tgFemale), "v-api-3");
  }

  doc = ReadConfigJson();
  // This binding was in the file after the last merge, so now its absence means a removal. The
  // same absence meant nothing for MU earlier, which had not been saved yet.
  doc["airlineVoices"].erase("ANA:ja:female");  // a binding removed by hand
  home.WriteText("data/config.json", doc.dump());
  EXPECT_TRUE(config.Reload());
  EXPECT_EQ(config.AirlineVoice("ANA", "ja", tgFemale), "");
  EXPECT_EQ(config.AirlineVoice("MU", "en", tgMale), "v-api-2");

  const std::string good = home.ReadText("data/config.json");
  home.WriteText("data/config.json", "{\"server\": {\"port\": 1");
  EXPECT_FALSE(config.Reload());
  EXPECT_EQ(config.Settings().Port, 18000);
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgFemale), "v-hand-1");
  bool told = false;
  for (const auto& e : TAppLog::Snapshot())
    told |= e.Level == llError && e.Text.find("config.json is not valid JSON") != std::string::npos &&
            e.Text.ends_with("; kept the settings in effect");
  EXPECT_TRUE(told);
  EXPECT_EQ(home.ReadText("data/config.json"), "{\"server\": {\"port\": 1");  // the edit is the operator's to mend
  home.WriteText("data/config.json", good);

  // A file put back as this program once wrote it (a key added, then revoked from the command
  // line) is an edit too.
  const std::string before = home.ReadText("data/config.json");
  config.SetAirlineVoice("JAL", "ja", tgFemale, "v-api-4");
  ASSERT_TRUE(config.Save());
  // The restored text has no JAL entry, though the last save wrote one, so putting it back counts
  // as removing JAL. That the program itself once wrote this same text must not make the reload
  // take it as unchanged.
  home.WriteText("data/config.json", before);
  EXPECT_TRUE(config.Reload());
  EXPECT_EQ(config.AirlineVoice("JAL", "ja", tgFemale), "");
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgFemale), "v-hand-1");
}

TEST_F(AppConfigTest, BytesThatAreNotUtf8CostOnlyThemselves) {
  home.WriteText("data/config.json",
                 "{\"server\":{\"port\":4321},\"airlineVoices\":{\"CCA:zh:female\":\"v-1\",\"MU:en:male\":\"v-\xFF" "2\"},"
                 "\"defaultVoices\":{\"en:female\":\"v-3\"}}");
  TAppConfig config;
  config.Load();
  EXPECT_EQ(config.Settings().Port, 4321);
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgFemale), "v-1");
  // EF BF BD is U+FFFD, the replacement character, which stands where the byte FF was. The literal
  // is split because a hex escape would otherwise take in the digit 2 after it.
  EXPECT_EQ(config.AirlineVoice("MU", "en", tgMale), "v-\xEF\xBF\xBD" "2");
  EXPECT_EQ(config.DefaultVoice("en", tgFemale), "v-3");
  config.Save();
  const std::string saved = home.ReadText("data/config.json");
  EXPECT_TRUE(IsValidUtf8(saved));
  EXPECT_NE(saved.find("v-3"), std::string::npos);
}

TEST_F(AppConfigTest, BindingsSharesAndForget) {
  TAppConfig config;
  config.SetAirlineVoice("  ", "zh", tgMale, "v-x");
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
  // The airline is trimmed and matched in capitals, zh-CN comes down to zh, and the voice is
  // trimmed but keeps its case.
  config.SetAirlineVoice(" cca", "zh-CN", tgMale, " v-AB ");
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgMale), "v-AB");
  EXPECT_EQ(config.AirlineVoice("", "zh", tgMale), "");
  // Setting a blank voice removes the binding; the lookup then gives an empty string.
  config.SetAirlineVoice("CCA", "zh", tgMale, "  ");
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgMale), "");

  config.SetAirlineVoice("mu", "en", tgFemale, "v-ab");
  config.SetAirlineVoice("CES", "en", tgFemale, "v-cd");
  config.SetAirlineVoice("MU", "ja", tgAuto, "v-ef");
  config.SetDefaultVoice("en", tgFemale, "v-ab");
  // The list is sorted and has each code once: mu and MU count as one, and CCA is gone with its
  // only binding.
  EXPECT_EQ(config.KnownAirlines(), (std::vector<std::string>{"CES", "MU"}));
  // Voice ids are compared trimmed and without regard to case, so V-AB finds what was stored as
  // v-ab.
  const TAppConfig::TVoiceBindings of = config.BindingsOf(" V-AB ");
  EXPECT_EQ(of.Airlines, std::vector<std::string>{"MU:en:female"});
  EXPECT_EQ(of.Defaults, std::vector<std::string>{"en:female"});
  EXPECT_TRUE(config.BindingsOf("v-none").Empty());
  EXPECT_TRUE(config.BindingsOf("").Empty());
  config.ForgetVoice("V-AB");
  EXPECT_TRUE(config.BindingsOf("v-ab").Empty());
  EXPECT_EQ(config.AirlineVoice("MU", "en", tgFemale), "");
  EXPECT_EQ(config.DefaultVoice("en", tgFemale), "");
  EXPECT_EQ(config.AirlineVoice("CES", "en", tgFemale), "v-cd");

  config.AddHubShare("abc", "first", "k1");
  config.AddHubShare("zzz", "second", "k2");
  config.AddHubShare("ABC", "renamed", "k3");
  config.AddHubShare("new", "no key", "");
  auto shares = config.HubShares();
  // Four calls leave two shares: ABC replaces abc in its place, title and key both, and a share
  // with an empty delete key is not stored.
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].Title, "renamed");
  EXPECT_EQ(config.HubDeleteKey("abc"), "k3");
  config.RemoveHubShare("Abc");
  EXPECT_EQ(config.HubShares().size(), 1u);

  // Settings replaced keep the data (bindings, shares); Reset empties it too.
  config.SetDefaultVoice("en", tgFemale, "v-9");
  config.SetSettings(TSettings{});
  EXPECT_EQ(config.HubShares().size(), 1u);
  EXPECT_EQ(config.DefaultVoice("en", tgFemale), "v-9");

  config.Reset();
  EXPECT_TRUE(config.HubShares().empty());
  EXPECT_TRUE(config.DefaultsSnapshot().empty());
}

TEST_F(AppConfigTest, SavedBindingsAndSharesSurviveAReload) {
  TAppConfig config;
  config.SetAirlineVoice("CCA", "zh", tgMale, "v-1");
  config.SetDefaultVoice("", tgFemale, "v-2");
  config.AddHubShare("h", "title", "secret");
  config.ChangeSettings([](TSettings& s) { s.Engine.Temperature = 0.7f; });
  config.Save();
  TAppConfig again;
  again.Load();
  EXPECT_EQ(again.AirlineVoice("CCA", "zh", tgMale), "v-1");
  // An empty language and auto name the same slot, so the voice is found again under auto.
  EXPECT_EQ(again.DefaultVoice("auto", tgFemale), "v-2");
  EXPECT_EQ(again.HubDeleteKey("h"), "secret");
  EXPECT_EQ(again.Settings().Engine.Temperature, 0.7f);
}

// Each thread adds its share before its first save and saves at i = 0, 10, 20, 30 and 40. No save
// follows the joins, so a save that let an older state overwrite a newer one could leave fewer
// than four shares in the file.
TEST_F(AppConfigTest, ConcurrentBindingChangesAndSaves) {
  TAppConfig config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 50; ++i) {
        config.SetAirlineVoice("A" + std::to_string(t), "zh", tgMale, "v-" + std::to_string(i));
        config.AddHubShare("s" + std::to_string(t), "x", "k");
        if (i % 10 == 0) config.Save();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(config.KnownAirlines().size(), 4u);
  TAppConfig again;
  again.Load();
  EXPECT_EQ(again.HubShares().size(), 4u);
}

TEST_F(AppConfigTest, LegacyClipsAreCopiedWithoutOverwriting) {
  home.WriteText("xdg/Talvane/KAVRO/voices/a.wav", "legacy-a");
  home.WriteText("xdg/Talvane/KAVRO/voices/b.wav", "legacy-b");
  home.WriteText("clone/b.wav", "current-b");
  // The constructor alone does the copying; Load is not called. a.wav is copied, b.wav keeps its
  // current content, the old files stay where they are, and the message counts both clips.
  TAppConfig config;
  EXPECT_EQ(home.ReadText("clone/a.wav"), "legacy-a");
  EXPECT_EQ(home.ReadText("clone/b.wav"), "current-b");
  EXPECT_EQ(home.ReadText("xdg/Talvane/KAVRO/voices/a.wav"), "legacy-a");
  EXPECT_TRUE(Logged(llInfo, "moved 2 legacy reference clips from " + home.Path("xdg/Talvane/KAVRO/voices/") +
                                 " to " + home.Path("clone/")));
}

TEST_F(AppConfigTest, FoldersHangOffTheProgramFolder) {
  EXPECT_EQ(TAppConfig::ExeDir(), home.Dir());
  EXPECT_EQ(TAppConfig::ConfigFile(), home.Path("data/config.json"));
  EXPECT_EQ(TAppConfig::VoicesFile(), home.Path("data/voices.json"));
  EXPECT_EQ(TAppConfig::VoicesDir(), home.Path("clone/"));
  EXPECT_EQ(TAppConfig::CacheDir(), home.Path("temp/"));
  EXPECT_EQ(TAppConfig::ModelsDir(), home.Path("models/"));
  EXPECT_EQ(TAppConfig::EngineDir(), home.Path("engine/"));
  // files that ship with the program: the data folder first, then beside the executable
  EXPECT_EQ(ProgramFile("nowhere.so"), home.Path("nowhere.so"));
  // The test looks for its own binary here; the home has no file of that name yet, so the search
  // falls through to the folder of the executable.
  EXPECT_EQ(ProgramFile("kavro_unit_tests"), ExecutableDir() + "kavro_unit_tests");
  // If both folders were the same, the checks around this one would prove nothing about which is
  // searched first.
  EXPECT_NE(ExecutableDir(), home.Dir());
  home.WriteText("kavro_unit_tests", "a copy in the data folder wins");
  EXPECT_EQ(ProgramFile("kavro_unit_tests"), home.Path("kavro_unit_tests"));
}

}  // namespace
}  // namespace kavro
