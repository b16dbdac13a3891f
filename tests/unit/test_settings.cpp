// The one description of the settings: typed values read as the window reads them, every
// setting surviving a save and a load, and readers never seeing half of a change.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

// Numbers out of range move to the nearest bound, so a timeout of 500 becomes 1000. Unreadable or
// empty numbers take a fallback, which need not be the default: "12abc" is not read as 12, and
// "0,7" gives 0.58. Texts are trimmed, and lists also lose their empty members.
TEST(SettingsTable, TypedValuesAreReadAsTheWindowReadsThem) {
  const struct {
    const char* path;
    const char* typed;
    const char* shown;  // the value afterwards, as the edit box shows it
  } cases[] = {
      {"server.rateLimitPerMinute", "x", "600"},     {"server.rateLimitPerMinute", "-5", "0"},
      {"server.rateLimitPerMinute", " 30 ", "30"},   {"synthesis.timeoutMs", "500", "1000"},
      {"synthesis.timeoutMs", "10000000", "600000"}, {"synthesis.timeoutMs", "", "120000"},
      {"synthesis.maxTextLength", "0", "1"},         {"synthesis.queueLimit", "9999", "4096"},
      {"cache.budgetMB", "70000", "8192"},           {"cache.budgetMB", "12abc", "0"},
      {"engine.temperature", "0,7", "0.58"},         {"engine.temperature", "0.7", "0.70"},
      {"engine.topP", "", "0.80"},                   {"engine.topK", "2000", "1000"},
      {"engine.gpuLayers", "abc", "-1"},             {"engine.threads", "300", "256"},
      {"engine.maxNewTokens", "10", "64"},           {"engine.extraArgs", "  --flash-attn  ", "--flash-attn"},
      {"server.bind", " 127.0.0.1 ", "127.0.0.1"},
      {"server.adminFrom", " 10.0.0.0/8,, ::1 ", "10.0.0.0/8, ::1"}, {"server.adminFrom", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " <- '" + c.typed + "'");
    // Fresh settings for each row, so no row sees a value typed by an earlier one.
    TSettings settings;
    // True means that the path can be typed into, not that the text was readable: "x" passes here
    // as well.
    ASSERT_TRUE(ParseTypedSetting(settings, c.path, c.typed));
    EXPECT_EQ(TypedSettingText(settings, c.path), c.shown);
  }
  TSettings settings;
  EXPECT_FALSE(ParseTypedSetting(settings, "server.autoStart", "true"));  // a check box, not an edit box
  EXPECT_FALSE(ParseTypedSetting(settings, "server.nothing", "1"));
}

TEST(SettingsTable, EverySettingSurvivesASaveAndALoad) {
  test::TTempHome home;
  TSettings changed;
  // A value off the default for every row of the table.
  int n = 0;
  for (const TSettingRow& row : SettingRows()) {
    ++n;
    std::visit(
        [&](const auto& field) {
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, TIntSetting>) field.Of(changed) = std::min(field.Lo + n, field.Hi);
          if constexpr (std::is_same_v<T, TFloatSetting>) field.Of(changed) = field.Lo + (field.Hi - field.Lo) * 0.01f * n;
          if constexpr (std::is_same_v<T, TBoolSetting>) field.Of(changed) = !field.Of(changed);
          if constexpr (std::is_same_v<T, TTextSetting>) field.Of(changed) = "value " + std::to_string(n) + " ✓";
          if constexpr (std::is_same_v<T, TListSetting>) field.Of(changed) = {"10.1.0.0/16", "item " + std::to_string(n)};
        },
        row.Field);
  }
  changed.UiLanguage = ulJa;
  changed.SpeedMode = smLocalResample;
  changed.Engine.Compute = cbVulkan;
  changed.HubUserId = "gate-4";
  {
    TAppConfig config;
    config.SetSettings(changed);
    ASSERT_TRUE(config.Save());
  }
  TAppConfig loaded;
  loaded.Load();
  const TSettings back = loaded.Settings();
  for (const char* section : {"server", "synthesis", "cache", "engine", "online"})
    EXPECT_EQ(SettingsSection(back, section), SettingsSection(changed, section)) << section;
  EXPECT_EQ(back.HubUserId, "gate-4");
  EXPECT_NE(SettingsSection(back, "engine"), SettingsSection(TSettings{}, "engine"));
}

// A list written by hand as one text, or with members that are no texts, still reads.
TEST(SettingsTable, ListsReadFromAnArrayOrOneText) {
  const struct {
    const char* json;
    std::vector<std::string> read;
  } cases[] = {
      {R"({"server":{"adminFrom":["127.0.0.1"," 10.0.0.0/8 ",3,""]}})", {"127.0.0.1", "10.0.0.0/8"}},
      {R"({"server":{"adminFrom":"192.168.1.0/24, ::1"}})", {"192.168.1.0/24", "::1"}},
      {R"({"server":{"adminFrom":[]}})", {}},
      {R"({"server":{"adminFrom":7}})", {"127.0.0.0/8", "::1"}},  // unreadable: the value stays
      {R"({"server":{}})", {"127.0.0.0/8", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from the default list, which is what the last two rows expect to find unchanged.
    TSettings settings;
    ReadSettings(nlohmann::json::parse(c.json), settings);
    EXPECT_EQ(settings.AdminFrom, c.read);
  }
}

TEST(SettingsTable, ReadersNeverSeeHalfOfAChange) {
  test::TTempHome home;
  TAppConfig config;
  // Makes the rule true before any reader starts: both texts have 7 characters and the port is 7.
  // The defaults would count as torn.
  config.ChangeSettings([](TSettings& s) {
    s.BindAddress = s.Engine.ExtraArgs = std::string(7, 'a');
    s.Port = 7;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        // One call takes one copy, and all three values are compared within it. Separate calls
        // could straddle a change.
        const TSettings s = config.Settings();
        // The writer always changes these together.
        if (s.BindAddress.size() != s.Engine.ExtraArgs.size() || s.Port != static_cast<int>(s.BindAddress.size())) ++torn;
      }
    });
  for (int round = 1; round <= 2000; ++round) {
    // Lengths run from 1 to 97 and differ from one round to the next, so a mixture of two states
    // breaks the equality. Round 1 writes "bb" and port 2.
    const std::string text(static_cast<std::size_t>(round % 97 + 1), static_cast<char>('a' + round % 26));
    // All three fields change inside one call; that is the unit which readers must see whole.
    config.ChangeSettings([&](TSettings& s) {
      s.BindAddress = text;
      s.Engine.ExtraArgs = text;
      s.Port = static_cast<int>(text.size());
    });
    // Saves ten times during the run, so saving also overlaps with the readers.
    if (round % 200 == 0) config.Save();
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

// Every setting says what it is for, in each language of the catalogue.
TEST(SettingsTable, EverySettingSaysWhatItIsFor) {
  for (const TSettingRow& row : SettingRows()) {
    const std::string path = std::string(row.Section) + "." + row.Key;
    SCOPED_TRACE(path);
    const std::string purpose = SettingPurpose(path);
    ASSERT_FALSE(purpose.empty());
    for (TUiLang lang : {ulEn, ulJa}) {
      SetUiLanguage(lang);
      EXPECT_NE(Tr(purpose.c_str()), purpose) << "no catalogue row";
    }
  }
  SetUiLanguage(ulAuto);
}

}  // namespace
}  // namespace kavro
