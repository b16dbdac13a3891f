// The pages' widget-free logic: selectors, preview requests, binding rows, copy slots and
// export names.
#include <gtest/gtest.h>

#include "i18n/catalogue.h"
#include "pages/broadcast_logic.h"
#include "pages/preview_logic.h"
#include "pages/selector_logic.h"
#include "support/temp_home.h"
#include "types/names.h"

namespace kavro {
namespace {

class PageLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
};

TEST_F(PageLogicTest, LanguageCodesFromTypedOrPickedText) {
  const struct {
    const char* text;
    const char* code;
  } cases[] = {{"fr", "fr"},  {"Français (fr)", "fr"}, {"English (en)", "en"},   {" EN ", "en"},
               {"xx-YY", "xx"}, {"", ""},                {"(ja) and (zh)", "ja"}, {"zh-CN (zh-CN)", "zh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LanguageCodeOf(c.text), c.code);
  }
}

TEST_F(PageLogicTest, VoiceEntriesAndTheirIds) {
  TVoiceInfo a, b;
  a.Id = "v-aaa";
  a.Display = "Gate agent";
  b.Id = "v-bbb";
  b.Display = "Cabin [crew]";
  EXPECT_EQ(VoiceEntries({}, true), std::vector<std::string>{"(auto by language + gender)"});
  const auto entries = VoiceEntries({a, b}, true);
  EXPECT_EQ(entries, (std::vector<std::string>{"(auto by language + gender)", "Gate agent  [v-aaa]", "Cabin [crew]  [v-bbb]"}));
  EXPECT_EQ(VoiceIdOfEntry(entries[0]), "");  // automatic routing
  EXPECT_EQ(VoiceIdOfEntry(entries[1]), "v-aaa");
  EXPECT_EQ(VoiceIdOfEntry(entries[2]), "crew");  // the first brackets, as the selector always read them
  EXPECT_EQ(EntryOfVoice(entries, "v-bbb"), 2);
  EXPECT_EQ(EntryOfVoice(entries, "v-ccc"), -1);
  EXPECT_EQ(VoiceEntries({a}, false), std::vector<std::string>{"Gate agent  [v-aaa]"});
  EXPECT_EQ(GenderChoices({tgMale, tgAuto}), (std::vector<TTtsGender>{tgAuto, tgMale}));
}

TEST_F(PageLogicTest, PreviewRequestsByMode) {
  TPreviewChoice choice{pmAirline, "  Gate 5  ", 150, "CCA", "zh", tgFemale, "v-1"};
  const TTtsRequest byAirline = BuildPreviewRequest(choice);
  EXPECT_EQ(byAirline.Text, "Gate 5");
  EXPECT_FLOAT_EQ(byAirline.Speed, 1.5f);
  EXPECT_EQ(byAirline.Priority, tpHigh);
  EXPECT_EQ(byAirline.Airline, "CCA");
  EXPECT_EQ(byAirline.Language, "zh");
  EXPECT_EQ(byAirline.Gender, tgFemale);
  EXPECT_EQ(byAirline.VoiceId, "");
  choice.Mode = pmDefault;
  const TTtsRequest byDefault = BuildPreviewRequest(choice);
  EXPECT_EQ(byDefault.Airline, "");
  EXPECT_EQ(byDefault.Language, "zh");
  choice.Mode = pmVoice;
  choice.VoiceId = "";  // an empty library in this mode: automatic routing
  const TTtsRequest byVoice = BuildPreviewRequest(choice);
  EXPECT_EQ(byVoice.VoiceId, "");
  EXPECT_EQ(byVoice.Language, "");
  EXPECT_EQ(byVoice.Gender, tgAuto);

  TTtsResult r;
  r.Engine = "placeholder";
  r.SampleRate = 22050;
  r.DurationMs = 1250;
  r.SynthMs = 8;
  r.FromCache = true;
  r.Wav.resize(100);
  EXPECT_EQ(PreviewResultText(r), "engine placeholder · voice (fallback voice) · 22050 Hz · 1.25 s · 8 ms · from cache · 100 bytes");
}

TEST_F(PageLogicTest, BindingRowsCopySlotsAndExports) {
  test::TTempHome home;
  TAppConfig config;
  config.SetAirlineVoice("CCA", "zh", tgAuto, "v-1");
  config.SetAirlineVoice("CCA", "zh", tgMale, "v-1");
  config.SetAirlineVoice("MU", "", tgAuto, "v-gone");
  TVoiceInfo voice;
  voice.Id = "v-1";
  voice.Display = "Chinese voice";
  TBindingList bindings = config.AirlinesSnapshot();
  bindings.emplace_back("broken", "v-1");  // fewer than three parts: no row
  const auto rows = BindingRows(bindings, {voice});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Airline, "CCA");
  EXPECT_EQ(rows[0].Voice, "Chinese voice");
  EXPECT_EQ(rows[0].Status, "");
  EXPECT_EQ(rows[2].Airline, "MU");
  EXPECT_EQ(rows[2].Voice, "v-gone");
  EXPECT_EQ(rows[2].Status, "this voice no longer exists");

  // Other genders of the same language first: female is free before male is looked at.
  TBindingSlot slot;
  ASSERT_TRUE(FreeCopySlot(config, "CCA", "zh", tgAuto, slot));
  EXPECT_EQ(slot.Language, "zh");
  EXPECT_EQ(slot.Gender, tgFemale);
  config.SetAirlineVoice("CCA", "zh", tgFemale, "v-1");
  ASSERT_TRUE(FreeCopySlot(config, "CCA", "zh", tgAuto, slot));  // then the same gender elsewhere
  EXPECT_EQ(slot.Language, LanguageCodes().front() == "zh" ? LanguageCodes()[1] : LanguageCodes().front());
  EXPECT_EQ(slot.Gender, tgAuto);
  for (const auto& code : LanguageCodes()) config.SetAirlineVoice("CCA", code, tgAuto, "v-1");
  EXPECT_FALSE(FreeCopySlot(config, "CCA", "zh", tgAuto, slot));

  const TBindingList all = config.AirlinesSnapshot();
  EXPECT_EQ(ExportKeys(all, "").size(), all.size());
  for (const auto& key : ExportKeys(all, "cca")) EXPECT_EQ(TAppConfig::SplitKey(key)[0], "CCA");
  EXPECT_EQ(ExportKeys(all, "cca").size(), all.size() - 1);
  EXPECT_EQ(ExportFileName(""), "broadcast.cln");
  EXPECT_EQ(ExportFileName("CCA"), "cca.cln");
}

}  // namespace
}  // namespace kavro
