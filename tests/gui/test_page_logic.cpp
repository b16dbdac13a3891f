// The pages' widget-free logic: selectors, preview requests, binding rows, copy slots and
// export names.
#include <algorithm>

#include <gtest/gtest.h>

#include "i18n/catalogue.h"
#include "pages/broadcast_logic.h"
#include "pages/cache_logic.h"
#include "pages/hub_logic.h"
#include "pages/models_logic.h"
#include "pages/settings_logic.h"
#include "pages/preview_logic.h"
#include "pages/selector_logic.h"
#include "support/temp_home.h"
#include "types/names.h"

namespace kavro {
namespace {

// Every expectation below is literal English text, so the fixture fixes the interface language
// before each test. TearDown returns it to ulAuto because the setting outlives the test object and
// would otherwise carry over into later tests in the same process.
class PageLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
};

// The text may be a bare code or a picked entry such as "Français (fr)". A code in brackets wins
// over the text around it, the first pair of brackets counts when there are two, the region after
// the hyphen is cut ("xx-YY" gives "xx"), and case and outer blanks don't matter. Empty text gives
// an empty code.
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

// Ids are compared ignoring case throughout, and an empty id stands for automatic choice. The
// second argument of VoiceEntries decides whether that automatic entry leads the list.
TEST_F(PageLogicTest, VoiceEntriesAndTheirIds) {
  TVoiceInfo a, b;
  a.Id = "v-aaa";
  a.Display = "Gate agent";
  b.Id = "v-bbb";
  b.Display = "Cabin [crew]";
  // The automatic entry doesn't depend on there being voices: an empty library still gives a list
  // with one valid choice.
  EXPECT_EQ(VoiceEntries({}, true), (std::vector<TVoiceEntry>{{"(auto by language + gender)", ""}}));
  // A name with brackets of its own keeps its id beside the text, never parsed out of it.
  EXPECT_EQ(VoiceEntries({a, b}, true), (std::vector<TVoiceEntry>{{"(auto by language + gender)", ""},
                                                                   {"Gate agent  [v-aaa]", "v-aaa"},
                                                                   {"Cabin [crew]  [v-bbb]", "v-bbb"}}));
  EXPECT_EQ(VoiceEntries({a}, false), (std::vector<TVoiceEntry>{{"Gate agent  [v-aaa]", "v-aaa"}}));
  // A chosen voice deleted meanwhile stays chosen, marked, instead of the first taking its place.
  const auto entries = VoiceEntries({a}, true);
  // The entries were built from voice a alone, so "v-bbb" counts as deleted and is put in front
  // with its mark. The empty id matches the automatic entry and "V-AAA" matches "v-aaa", so both
  // leave the list as it was.
  const struct {
    std::string selected;
    std::vector<TVoiceEntry> kept;
  } choices[] = {
      {"", entries},
      {"V-AAA", entries},
      {"v-bbb", {{"(deleted voice [v-bbb])", "v-bbb"}, entries[0], entries[1]}},
  };
  for (const auto& c : choices) EXPECT_EQ(KeepingGoneVoice(entries, c.selected), c.kept) << c.selected;
  // An announcement's voices by name, in order; a voice deleted since by its id.
  EXPECT_EQ(VoiceNamesOf("v-bbb,v-AAA,v-gone", {a, b}), "Cabin [crew], Gate agent, v-gone");
  EXPECT_EQ(VoiceNamesOf("", {a}), "");
  // Automatic is passed last but must come out first, and just once.
  EXPECT_EQ(GenderChoices({tgMale, tgAuto}), (std::vector<TTtsGender>{tgAuto, tgMale}));
}

// One choice object carries a value for every mode, as the page's controls do, and only Mode
// changes between the requests. Each mode must therefore pick out its own fields and blank the
// rest.
TEST_F(PageLogicTest, PreviewRequestsByMode) {
  // The speed is held in percent, so 150 becomes 1.5. The voice "v-1" is filled in on purpose: in
  // airline mode it must not reach the request, since the airline, language and gender decide the
  // voice.
  TPreviewChoice choice{pmAirline, "  Gate 5  ", 150, "CCA", "zh", tgFemale, "v-1"};
  const TTtsRequest byAirline = BuildPreviewRequest(choice);
  EXPECT_EQ(byAirline.Text, "Gate 5");
  EXPECT_FLOAT_EQ(byAirline.Speed, 1.5f);
  EXPECT_EQ(byAirline.Priority, tpHigh);
  EXPECT_EQ(byAirline.Airline, "CCA");
  EXPECT_EQ(byAirline.Language, "zh");
  EXPECT_EQ(byAirline.Gender, tgFemale);
  EXPECT_EQ(byAirline.VoiceId, "");
  // The choice still holds "CCA" here. Default mode has to drop it while keeping the language.
  choice.Mode = pmDefault;
  const TTtsRequest byDefault = BuildPreviewRequest(choice);
  EXPECT_EQ(byDefault.Airline, "");
  EXPECT_EQ(byDefault.Language, "zh");
  // Voice mode sends neither the language nor the gender, although "zh" and female are still in
  // the choice.
  choice.Mode = pmVoice;
  choice.VoiceId = "";  // an empty library in this mode: automatic routing
  const TTtsRequest byVoice = BuildPreviewRequest(choice);
  EXPECT_EQ(byVoice.VoiceId, "");
  EXPECT_EQ(byVoice.Language, "");
  EXPECT_EQ(byVoice.Gender, tgAuto);

  // The result has no voice id yet, which the text reports as the fallback voice. The duration is
  // turned from milliseconds into seconds, 1250 giving 1.25, while the synthesis time stays in
  // milliseconds.
  TTtsResult r;
  r.Engine = "placeholder";
  r.SampleRate = 22050;
  r.DurationMs = 1250;
  r.SynthMs = 8;
  r.FromCache = true;
  r.Audio.resize(100);
  EXPECT_EQ(PreviewResultText(r), "engine placeholder · voice (fallback voice) · 22050 Hz · 1.25 s · 8 ms · from cache · 100 bytes");
  r.VoiceId = "v-1";
  // A name passed in takes the place of the id, and without one the id itself is shown. Only the
  // start is compared, because the rest of the line is covered by the full comparison above.
  EXPECT_TRUE(PreviewResultText(r, "Gate agent").starts_with("engine placeholder · voice Gate agent · "));
  EXPECT_TRUE(PreviewResultText(r).starts_with("engine placeholder · voice v-1 · "));
}

// Parts as "c:name", "p:ms" or "l:language:text".
std::vector<std::string> PartsOf(const TAnnouncement& a) {
  std::vector<std::string> parts;
  for (const auto& p : a.Parts)
    parts.push_back(p.Kind == apChime ? "c:" + p.Chime
                    : p.Kind == apPause ? "p:" + std::to_string(p.PauseMs)
                                        : "l:" + p.Line.Language + ":" + p.Line.Text);
  return parts;
}

// A pause exists only to separate: 400 ms between the chime and the first spoken line, 700 ms
// between two lines, and none at the end. Rows are trimmed and blank ones dropped before pauses
// are placed, so a skipped row leaves no double pause behind, and a chime with nothing to say
// stands alone.
TEST_F(PageLogicTest, PreviewAnnouncementsFromTheRows) {
  const struct {
    const char* name;
    std::string chime;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> parts;
  } cases[] = {
      {"chime and three languages", "two-note", {{"zh", " 登机 "}, {"en", "Boarding"}, {"ja", "搭乗"}},
       {"c:two-note", "p:400", "l:zh:登机", "p:700", "l:en:Boarding", "p:700", "l:ja:搭乗"}},
      {"empty rows skipped", "four-note", {{"zh", ""}, {"en", "Boarding"}, {"ja", "  "}},
       {"c:four-note", "p:400", "l:en:Boarding"}},
      {"no chime", "", {{"zh", "登机"}, {"en", "Boarding"}}, {"l:zh:登机", "p:700", "l:en:Boarding"}},
      {"nothing to say", "two-note", {{"zh", ""}}, {"c:two-note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single text "ignored", the language "fr" and the voice "v-1" are there to show that they
    // stay out of an announcement. Gender and speed do apply, to each line, with 125 percent
    // becoming 1.25.
    TPreviewChoice choice{pmAnnouncement, "ignored", 125, "", "fr", tgMale, "v-1", c.chime, c.lines};
    const TAnnouncement a = BuildPreviewAnnouncement(choice);
    EXPECT_EQ(PartsOf(a), c.parts);
    for (const auto& p : a.Parts) {
      // Only line parts carry gender, speed, priority and voice, so chimes and pauses are passed
      // over.
      if (p.Kind != apLine) continue;
      EXPECT_EQ(p.Line.Gender, tgMale);
      EXPECT_FLOAT_EQ(p.Line.Speed, 1.25f);
      EXPECT_EQ(p.Line.Priority, tpHigh);
      EXPECT_EQ(p.Line.VoiceId, "");
    }
  }
}

TEST_F(PageLogicTest, PreviewTemplateRequests) {
  // Commas, semicolons and blanks all separate codes, which come out in lower case. Empty pieces
  // are dropped, so " , " gives an empty list and not two empty codes.
  const struct {
    const char* text;
    std::vector<std::string> languages;
  } lists[] = {{"zh, en, ja", {"zh", "en", "ja"}}, {" EN;ja ", {"en", "ja"}}, {"", {}}, {" , ", {}}};
  for (const auto& c : lists) EXPECT_EQ(LanguageList(c.text), c.languages) << c.text;

  TPreviewChoice choice;
  choice.Mode = pmAnnouncement;
  choice.Template = "boarding";
  // Slot values are trimmed, and one that is then empty, such as the gate here, gets no key in the
  // request.
  choice.Slots = {{"flight", " CA981 "}, {"gate", " "}};
  choice.TemplateLanguages = "en zh";
  choice.Gender = tgFemale;
  // The chime key is written even when it is empty, unlike the slots. The library reads {"en",
  // "zh"} as an array, because its elements are plain strings and not key and value pairs.
  EXPECT_EQ(PreviewTemplateRequest(choice), nlohmann::json({{"template", "boarding"},
                                                             {"chime", ""},
                                                             {"flight", "CA981"},
                                                             {"languages", {"en", "zh"}},
                                                             {"gender", "female"}}));
  // With no languages typed and automatic gender, both keys must be absent from the request, not
  // present with empty values.
  choice.TemplateLanguages = "";
  choice.Gender = tgAuto;
  choice.Chime = "two-note";
  EXPECT_EQ(PreviewTemplateRequest(choice), nlohmann::json({{"template", "boarding"}, {"chime", "two-note"}, {"flight", "CA981"}}));
  // A slot with a known caption shows it, and an unknown one falls back to its own name, so it can
  // still be labelled.
  EXPECT_EQ(SlotCaption("old_gate"), "Former gate");
  EXPECT_EQ(SlotCaption("terminal"), "terminal");
}

TEST_F(PageLogicTest, BindingRowsCopySlotsAndExports) {
  test::TTempHome home;
  TAppConfig config;
  config.SetAirlineVoice("CCA", "zh", tgAuto, "v-1");
  config.SetAirlineVoice("CCA", "zh", tgMale, "v-1");
  // "v-gone" is missing from the voice list passed to BindingRows below, which makes this the
  // binding whose voice no longer exists. Its empty language must not stop it from getting a row.
  config.SetAirlineVoice("MU", "", tgAuto, "v-gone");
  TVoiceInfo voice;
  voice.Id = "v-1";
  voice.Display = "Chinese voice";
  TBindingList bindings = config.AirlinesSnapshot();
  bindings.emplace_back("broken", "v-1");  // fewer than three parts: no row
  const auto rows = BindingRows(bindings, {voice});
  // Four bindings go in and three rows come out. This has to be an ASSERT, because rows[2] is read
  // below.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Airline, "CCA");
  EXPECT_EQ(rows[0].Voice, "Chinese voice");
  EXPECT_EQ(rows[0].Status, "");
  EXPECT_EQ(rows[2].Airline, "MU");
  // With no voice to take a display name from, the row shows the bare id and explains itself in
  // the status. A binding whose voice exists has an empty status.
  EXPECT_EQ(rows[2].Voice, "v-gone");
  EXPECT_EQ(rows[2].Status, "this voice no longer exists");
  config.SetDefaultVoice("en", tgFemale, "v-1");
  config.SetDefaultVoice("ja", tgMale, "v-gone");
  const auto defaults = DefaultRows(config.DefaultsSnapshot(), {voice});
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].Language, "English (en)");
  EXPECT_EQ(defaults[0].Voice, "Chinese voice");
  EXPECT_EQ(defaults[1].Status, "this voice no longer exists");
  // An empty string means the binding is acceptable, and otherwise the text is the message to
  // show.
  EXPECT_EQ(DefaultBindingFault({voice}, "v-1"), "");
  EXPECT_EQ(DefaultBindingFault({voice}, "v-gone"), "no such voice: v-gone");

  // Other genders of the same language first: female is free before male is looked at.
  TBindingSlot slot;
  // CCA already has zh bindings for automatic and male, and automatic is also the slot being
  // copied from.
  ASSERT_TRUE(FreeCopySlot(config, "CCA", "zh", tgAuto, slot));
  EXPECT_EQ(slot.Language, "zh");
  EXPECT_EQ(slot.Gender, tgFemale);
  config.SetAirlineVoice("CCA", "zh", tgFemale, "v-1");
  ASSERT_TRUE(FreeCopySlot(config, "CCA", "zh", tgAuto, slot));  // then the same gender elsewhere
  // All three zh genders are now taken, so the search goes on to the first language that isn't zh.
  // The expected code is worked out from LanguageCodes() so that the test doesn't depend on the
  // order of that list.
  EXPECT_EQ(slot.Language, LanguageCodes().front() == "zh" ? LanguageCodes()[1] : LanguageCodes().front());
  EXPECT_EQ(slot.Gender, tgAuto);
  // This fills the automatic slot in each language. Male and female are still free outside zh, yet
  // no slot is found, because away from the source language only the source's own gender is tried.
  for (const auto& code : LanguageCodes()) config.SetAirlineVoice("CCA", code, tgAuto, "v-1");
  EXPECT_FALSE(FreeCopySlot(config, "CCA", "zh", tgAuto, slot));

  const TBindingList all = config.AirlinesSnapshot();
  // An empty airline exports each key. With "cca" the match ignores case and leaves out just the
  // MU binding, hence one fewer.
  EXPECT_EQ(ExportKeys(all, "").size(), all.size());
  for (const auto& key : ExportKeys(all, "cca")) EXPECT_EQ(TAppConfig::SplitKey(key)[0], "CCA");
  EXPECT_EQ(ExportKeys(all, "cca").size(), all.size() - 1);
  // Without an airline the file gets a general name, and with one it gets the airline code in
  // lower case.
  EXPECT_EQ(ExportFileName(""), "broadcast.cln");
  EXPECT_EQ(ExportFileName("CCA"), "cca.cln");
}

// A form is checked as a whole before any of it is written, so a single bad value must leave the
// settings as they were.
TEST_F(PageLogicTest, SaveAndApplyRefusesBadTypedValuesNamingTheFieldAndKeepsEverything) {
  const struct {
    const char* path;
    const char* text;
    const char* fault;
  } refused[] = {
      {"server.port", "0", "\"Port\" must be a whole number from 1 to 65535, not \"0\""},
      {"server.port", "70000", "\"Port\" must be a whole number from 1 to 65535, not \"70000\""},
      {"server.port", " abc ", "\"Port\" must be a whole number from 1 to 65535, not \"abc\""},
      {"server.port", "", "\"Port\" must be a whole number from 1 to 65535, not \"\""},
      {"synthesis.timeoutMs", "10000000", "\"Port\" must be a whole number from 1000 to 600000, not \"10000000\""},
      {"engine.temperature", "0,7", "\"Port\" must be a number, not \"0,7\""},
      {"server.bind", "0.0.0.", "\"Port\" must be an IP address (0.0.0.0 for every network, 127.0.0.1 for this "
                                 "computer only), not \"0.0.0.\""},
  };
  // Each case starts from fresh settings, so the comparison with a default TSettings shows whether
  // anything was written.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path + std::string(" ") + c.text);
    TSettings settings;
    TSettingsForm form;
    // The valid rate limit comes before the bad field, and the check box is valid too. Writing
    // fields as they are read would store the 5 before meeting the fault. The bad row has the
    // caption "Port" whatever its path, which shows that the message takes its name from the form
    // and its range from the path.
    form.Typed = {{"server.rateLimitPerMinute", "5", "Per IP per minute"}, {c.path, c.text, "Port"}};
    form.Checked = {{"server.autoStart", false}};
    // The message quotes the trimmed text, so " abc " is reported as "abc".
    EXPECT_EQ(CheckSettingsForm(form), c.fault);
    EXPECT_FALSE(ApplySettingsForm(form, settings));
    EXPECT_EQ(SettingsSection(settings, "server"), SettingsSection(TSettings{}, "server"));
    EXPECT_EQ(SettingsSection(settings, "engine"), SettingsSection(TSettings{}, "engine"));
  }
  TSettings settings;
  TSettingsForm form;
  // Blanks around a number are accepted. The bind address appears twice: "::1" has to pass the
  // check as an IPv6 address, and the later empty entry, which is also allowed, is the one that
  // remains.
  form.Typed = {{"server.port", " 18080 "}, {"engine.temperature", "0.7"}, {"server.bind", "::1"}, {"server.bind", ""}};
  form.Checked = {{"server.minimizeToTray", false}};
  form.SpeedMode = -1;
  form.Compute = 2;
  // Unlike a typed number out of range, which is refused, a device number that is too high is
  // brought down to the limit: 40 is stored as 15.
  form.GpuDevice = 40;
  ASSERT_TRUE(ApplySettingsForm(form, settings));
  EXPECT_EQ(CheckSettingsForm(form), "");
  EXPECT_EQ(settings.Port, 18080);
  EXPECT_EQ(settings.Engine.Temperature, 0.7f);
  EXPECT_EQ(settings.BindAddress, "");
  EXPECT_FALSE(settings.MinimizeToTray);
  EXPECT_EQ(settings.SpeedMode, TSettings().SpeedMode);  // no selection: it stays
  EXPECT_EQ(settings.Engine.Compute, cbCuda);
  EXPECT_EQ(settings.Engine.GpuDevice, 15);
  form.GpuDevice = -1;  // no GPU entry selected: the stored device stays
  settings.Engine.GpuDevice = 3;
  ASSERT_TRUE(ApplySettingsForm(form, settings));
  EXPECT_EQ(settings.Engine.GpuDevice, 3);
}

// The page makes each control from the settings table: a check box for a yes/no setting, a
// selector for a choice, an edit box otherwise; its name says which.
TEST_F(PageLogicTest, ResetTakesBackOnlyWhatThePageShowsAndNeverSecuritySiteOrFleet) {
  // The values fall into two groups, each set to something other than its default. Those down to
  // the interface language must survive the reset, and those after it must return to their
  // defaults. A value equal to its default would prove nothing in either group.
  TSettings changed;
  changed.Port = 18080;
  changed.BindAddress = "10.0.0.5";
  changed.AdminFrom = {"10.0.0.0/8"};
  changed.RateLimitPerMinute = 90;
  changed.TlsCert = "/etc/kavro/cert.pem";
  changed.TlsKey = "/etc/kavro/key.pem";
  changed.CorsOrigins = {"https://ops.example"};
  changed.TrustedProxies = {"10.0.0.1"};
  changed.HostNames = {"kavro.example"};
  changed.LoudnessLufs = -16;
  changed.AviationReading = true;
  changed.FallbackVoice = fvEspeak;
  changed.Online.ModelHost = "https://models.example";
  changed.Online.HubUrl = "https://hub.example/api";
  changed.LibraryPostgres = "host=db.example dbname=kavro";
  changed.UiLanguage = ulJa;
  // and what the page shows
  changed.MaxTextLength = 300;
  changed.QueueLimit = 8;
  changed.CacheEnabled = false;
  changed.MinimizeToTray = false;
  changed.Engine.TopK = 3;
  changed.Engine.ExtraArgs = "--flash-attn";
  changed.SpeedMode = smEngine;
  const TSettings reset = ResetShownSettings(changed);
  const TSettings defaults;
  // Each condition is worked out as the table is built, so the loop can go through all of them and
  // name every setting that was lost, instead of stopping at the first.
  const struct {
    const char* what;
    bool kept;
  } cases[] = {
      {"port", reset.Port == 18080},
      {"bind", reset.BindAddress == "10.0.0.5"},
      {"admin networks", reset.AdminFrom == changed.AdminFrom},
      {"rate limit", reset.RateLimitPerMinute == 90},
      {"TLS", reset.TlsCert == changed.TlsCert && reset.TlsKey == changed.TlsKey},
      {"CORS, proxies, host names", reset.CorsOrigins == changed.CorsOrigins &&
                                        reset.TrustedProxies == changed.TrustedProxies &&
                                        reset.HostNames == changed.HostNames},
      {"loudness, flight reading, fallback voice",
       reset.LoudnessLufs == -16 && reset.AviationReading && reset.FallbackVoice == fvEspeak},
      {"hosts", reset.Online.ModelHost == changed.Online.ModelHost && reset.Online.HubUrl == changed.Online.HubUrl},
      {"shared library", reset.LibraryPostgres == changed.LibraryPostgres},
      {"interface language", reset.UiLanguage == ulJa},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.kept) << c.what;
  // These are compared with a fresh TSettings and not with fixed numbers, so changing a default
  // doesn't break the test.
  EXPECT_EQ(reset.MaxTextLength, defaults.MaxTextLength);
  EXPECT_EQ(reset.QueueLimit, defaults.QueueLimit);
  EXPECT_EQ(reset.CacheEnabled, defaults.CacheEnabled);
  EXPECT_EQ(reset.MinimizeToTray, defaults.MinimizeToTray);
  EXPECT_EQ(reset.Engine.TopK, defaults.Engine.TopK);
  EXPECT_EQ(reset.Engine.ExtraArgs, defaults.Engine.ExtraArgs);
  EXPECT_EQ(reset.SpeedMode, defaults.SpeedMode);
}

TEST_F(PageLogicTest, EveryShownSettingIsARowOfTheSettingsTable) {
  for (const TShownSetting& shown : ShownSettings()) {
    SCOPED_TRACE(shown.Path);
    const TSettingRow* row = FindSettingRow(shown.Path);
    // The row is dereferenced below, so an unknown path has to end the test here.
    ASSERT_NE(row, nullptr);
    const std::string name = shown.Name;
    // Comparing the two booleans tests both directions: a yes/no setting must have a name starting
    // with "FCk", and no other kind may have one. The next check does the same for choices and
    // "FCb".
    EXPECT_EQ(name.starts_with("FCk"), std::holds_alternative<TBoolSetting>(row->Field));
    EXPECT_EQ(name.starts_with("FCb"), std::holds_alternative<TChoiceSetting>(row->Field));
    // Captions are matched against the catalogue's Zh column, so a caption changed in one place
    // only fails here. CatalogueRows() must return the same container on both calls, since begin
    // and end come from separate ones.
    EXPECT_TRUE(std::any_of(CatalogueRows().begin(), CatalogueRows().end(),
                            [&](const TCatalogueRow& r) { return r.Zh == shown.Caption; }));  // translated
  }
  TSettings settings;
  settings.CacheEnabled = false;
  settings.MinimizeToTray = true;
  EXPECT_FALSE(CheckedSetting(settings, "cache.enabled"));
  EXPECT_TRUE(CheckedSetting(settings, "server.minimizeToTray"));
  EXPECT_FALSE(CheckedSetting(settings, "server.port"));  // not a yes/no setting
  TSettingsForm form;
  // Both check boxes are set to the opposite of what the settings hold, so neither result can come
  // from a field left alone. The entry for the port is passed over without making the form fail,
  // and the port keeps its default.
  form.Checked = {{"cache.enabled", true}, {"server.minimizeToTray", false}, {"server.port", true}};
  ASSERT_TRUE(ApplySettingsForm(form, settings));
  EXPECT_TRUE(settings.CacheEnabled);
  EXPECT_FALSE(settings.MinimizeToTray);
  EXPECT_EQ(settings.Port, TSettings{}.Port);
}

TEST_F(PageLogicTest, BackEndsAndGpuEntries) {
  // A back end the engine lacks stays in the list with a note instead of being removed, so
  // positions still match the enum values: entry 2 is cbCuda with or without support.
  const auto entries = ComputeEntries([](TComputeBackend b) { return b != cbCuda; });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].Text, "CUDA (NVIDIA GPU) — not in this engine build");
  EXPECT_EQ(entries[2].Value, int(cbCuda));
  EXPECT_EQ(entries[3].Text.find("not in this engine build"), std::string::npos);

  // Joins text and value into one string, such as "GPU #1=1", so that both are checked together.
  const auto texts = [](const std::vector<TValueEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Text + "=" + std::to_string(e.Value));
    return out;
  };
  TGpuDevice card;
  // The index is 1 although this is the only card, which shows that the entry's value is the
  // card's own index and not its position in the list.
  card.Index = 1;
  card.Name = "Stand-in RTX";
  EXPECT_EQ(texts(GpuEntries(cbCuda, {card}, true)), std::vector<std::string>{card.Display() + "=1"});
  // With no cards, the third argument decides what is shown: true gives one notice with the value
  // 0, false gives four numbered entries to choose from. For the CPU back end the numbered entries
  // appear even with true.
  EXPECT_EQ(texts(GpuEntries(cbVulkan, {}, true)), std::vector<std::string>{"No usable GPU found=0"});
  EXPECT_EQ(texts(GpuEntries(cbCuda, {}, false)), (std::vector<std::string>{"GPU #0=0", "GPU #1=1", "GPU #2=2", "GPU #3=3"}));
  EXPECT_EQ(texts(GpuEntries(cbCpu, {}, true)).size(), 4u);
  EXPECT_FALSE(GpuSelectable(cbCpu));
  EXPECT_FALSE(GpuSelectable(cbAuto));
  EXPECT_EQ(AdvancedCaption(true), "Hide advanced");
  EXPECT_EQ(AdvancedCaption(false), "Advanced…");
  // The engine package button offers a download only where one can be had.
  const TModelVariant cuda = EnginePacks().front();
  const struct {
    bool installed, published;
    const char* caption;
  } packs[] = {{false, true, "Get CUDA engine (538.0 MB)"},
               {false, false, "How to build the CUDA engine"},
               {true, false, "Re-download CUDA engine (538.0 MB)"}};
  for (const auto& c : packs) EXPECT_EQ(EnginePackCaption(cuda, c.installed, c.published), c.caption);
}

// Three forms work together: what the page showed, what it holds now, and what the settings say
// after someone else's change. Only the difference between the first two is saved, so fields the
// operator left alone can't overwrite newer values.
TEST_F(PageLogicTest, OnlyWhatTheOperatorChangedIsSavedAndConflictsAreFound) {
  TSettings shownSettings;
  TSettingsForm like;
  // These rows only list which fields to read, and FormOf fills in their values from the settings.
  // Their order matters, because the edits below reach the memory field as Typed[2].
  like.Typed = {{"synthesis.queueLimit", "", ""}, {"synthesis.timeoutMs", "", ""}, {"cache.memoryMB", "", ""}};
  like.Checked = {{"cache.enabled", true}};
  const TSettingsForm shown = FormOf(shownSettings, like);
  TSettingsForm typed = shown;
  typed.Typed[2].Text = "300";   // the operator's edit
  typed.Checked[0].second = false;
  const TSettingsForm edited = EditedFields(typed, shown);
  ASSERT_EQ(edited.Typed.size(), 1u);
  EXPECT_EQ(edited.Typed[0].Path, "cache.memoryMB");
  EXPECT_EQ(edited.Checked, (std::vector<std::pair<std::string, bool>>{{"cache.enabled", false}}));
  // A selector that wasn't changed becomes -1, the value ApplySettingsForm takes as no selection,
  // so saving leaves the speed mode alone.
  EXPECT_EQ(edited.SpeedMode, -1);
  // Elsewhere: the queue limit (untouched here) and the memory (edited here) changed.
  TSettings elsewhere = shownSettings;
  elsewhere.QueueLimit = 32;
  elsewhere.MemoryCacheMB = 128;
  // A conflict needs both sides: edited here and changed elsewhere since the page was filled. The
  // queue limit fails the first condition and the cache check box fails the second, which leaves
  // only the memory.
  EXPECT_EQ(ConflictingFields(edited, shown, FormOf(elsewhere, like)), (std::vector<std::string>{"cache.memoryMB"}));
  // The edits go on top of the newest settings, not the ones first shown. The queue limit of 32
  // survives, and for the memory the operator's 300 replaces the 128 set elsewhere.
  TSettings saved = elsewhere;
  ASSERT_TRUE(ApplySettingsForm(edited, saved));
  EXPECT_EQ(saved.QueueLimit, 32) << "a client's change stays";
  EXPECT_EQ(saved.MemoryCacheMB, 300);
  EXPECT_FALSE(saved.CacheEnabled);
  EXPECT_EQ(saved.SpeedMode, elsewhere.SpeedMode);
  EXPECT_TRUE(EditedFields(shown, shown).Typed.empty());
}

// Scopes are flags joined with |, and the text lists one word for each. The publishing limits
// appear only for a key that has them, so the other two rows end after their scopes.
TEST_F(PageLogicTest, KeyRowsSayWhatEachKeyMayDo) {
  const std::vector<TApiKey> keys = {{"ops", ksSpeak | ksAdmin, "", {}},
                                     {"gate-b", ksSpeak | ksPublish, "", {{"T1-B", "T1-C"}, true}},
                                     {"kiosk", ksDisplay, "", {}}};
  EXPECT_EQ(KeyRows(keys), (std::vector<std::string>{"ops — scopes: speak,admin",
                                                     "gate-b — scopes: speak,publish · publishes only to: T1-B, T1-C · publishes normal only",
                                                     "kiosk — scopes: display"}));
}

TEST_F(PageLogicTest, LibraryLocationAndState) {
  // The text depends on whether the library is shared and, if so, connected. The version appears
  // only while connected and the error only when not. The number before the error text (-1, 0.5,
  // 30) doesn't appear in any of the three.
  const struct {
    TLibraryState state;
    const char* text;
  } cases[] = {
      {{false, "/srv/kavro/clone/", false, 0, -1, ""}, "Voice library: this computer's files (/srv/kavro/clone/)"},
      {{true, "db:5432/kavro as kavro", true, 42, 0.5, ""}, "Shared voice library: db:5432/kavro as kavro · connected · version 42"},
      {{true, "db:5432/kavro as kavro", false, 42, 30, "Connection refused"},
       "Shared voice library: db:5432/kavro as kavro · cannot connect (Connection refused) · using this node's copy; "
       "changes wait for the connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(LibraryStateText(c.state), c.text);
}

TEST_F(PageLogicTest, UpdateOutcomesAndTheLinkTheyOpen) {
  TOnlineSettings online;
  online.GitHubWeb = "https://code.example";
  online.RepositoryOwner = "owner";
  TUpdateInfo failed;
  failed.Error = "timed out";
  EXPECT_EQ(UpdateStatus(failed).Text, "Cannot check: timed out");
  // A failed check has no page of its own to offer, so the link is built from the configured web
  // host and owner and leads to the list of releases.
  EXPECT_EQ(UpdateLinkUrl(failed, online), "https://code.example/owner/Talvane/releases");
  TUpdateInfo newer;
  // A new version needs both flags. Ok alone means the check worked and found nothing newer, as in
  // the last case, where the current version is shown without a highlight.
  newer.Ok = newer.Newer = true;
  newer.Latest = "9.9.9";
  newer.PageUrl = "https://code.example/owner/Talvane/releases/tag/v9.9.9";
  EXPECT_EQ(UpdateStatus(newer).Text, "Version 9.9.9 is available - see the link");
  EXPECT_TRUE(UpdateStatus(newer).Highlight);
  EXPECT_EQ(UpdateLinkUrl(newer, online), newer.PageUrl);
  newer.PageUrl = "file:///etc/passwd";  // a server's answer never opens anything but a web page
  EXPECT_EQ(UpdateLinkUrl(newer, online), "");
  TUpdateInfo same;
  same.Ok = true;
  same.Current = "1.0.0";
  EXPECT_EQ(UpdateStatus(same).Text, "Up to date (1.0.0)");
  EXPECT_FALSE(UpdateStatus(same).Highlight);
}

TEST_F(PageLogicTest, InstalledModelChoiceAndState) {
  // The automatic entry takes position 0, so files start at 1 and "b.gguf" is found at 2.
  const auto entries = InstalledEntries({"a.gguf", "b.gguf"});
  EXPECT_EQ(entries.front(), "(auto: pick the largest)");
  EXPECT_EQ(InstalledIndex(entries, "b.gguf", "a.gguf"), 2);
  // A configured file that is gone falls back to automatic and not to the third argument. That
  // argument is used only when nothing is configured, and it too gives 0 if it isn't in the list.
  EXPECT_EQ(InstalledIndex(entries, "gone.gguf", "a.gguf"), 0);
  EXPECT_EQ(InstalledIndex(entries, "", "a.gguf"), 1);
  EXPECT_EQ(InstalledIndex(entries, "", "missing"), 0);
  EXPECT_EQ(ApplyModelStatus(""), "Back to auto model pick; restarting the engine…");
  EXPECT_EQ(ApplyModelStatus("b.gguf"), "Switched to b.gguf; restarting the engine…");
  // The scheme and a trailing slash are cut, while a port is kept because it is part of what tells
  // one host from another. The known host is recognised ignoring case.
  for (const auto& [host, caption] : std::vector<std::pair<std::string, std::string>>{
           {"https://huggingface.co", "Hugging Face huggingface.co"},
           {"https://HuggingFace.co/", "Hugging Face huggingface.co"},
           {"https://models.airport.example:8443", "model host models.airport.example:8443"},
           {"http://10.0.0.7", "model host 10.0.0.7"}})
    EXPECT_EQ(PrimarySourceCaption(host), caption) << host;

  // No models are set, so the text takes its empty form, in which each missing piece says how it
  // can be obtained. Lines end in \r\n and the last one has no line end.
  TModelsState state;
  state.ModelsDir = "/opt/kavro/models/";
  state.Compute = cbCuda;
  state.ComputeAvailable = false;
  state.EngineDetail = "stopped";
  const std::string text = ModelsStateText(state);
  EXPECT_EQ(text, "Models folder  /opt/kavro/models/\r\n"
                  "Installed     0 (none yet — download one above)\r\n"
                  "Tokenizer     missing tokenizer.json — it will be fetched with the model\r\n"
                  "Engine binary missing engine/s2 — see the note in that folder\r\n"
                  "Compute       CUDA (NVIDIA GPU)  <- not supported by this engine build!\r\n"
                  "Engine state  stopped");
}

TEST_F(PageLogicTest, CacheRowsFilterAndStatistics) {
  // Speed, duration and size are the same for each entry, because the filter and the order depend
  // only on the fields passed in.
  const auto entry = [](const char* voice, const char* text, const char* language, std::int64_t stamp) {
    TCacheEntry e;
    e.VoiceId = voice;
    e.Text = text;
    e.Language = language;
    e.Stamp = stamp;
    e.Speed = 1.25f;
    e.DurationMs = 1500;
    e.Bytes = 2048;
    return e;
  };
  // The stamps run 1, 3, 2, so the expected order k2, k3, k1, newest first, can't come from
  // leaving the entries as they are.
  const TCacheSnapshot all = {{"k1", entry("v-cca", "Gate 4", "en", 1)},
                              {"k2", entry("v-mu", "Flight CCA981\r\nnow boarding", "zh", 3)},
                              {"k3", entry("v-mu", "Final call", "ja", 2)}};
  const auto keys = [](const TCacheSnapshot& rows) {
    std::vector<std::string> out;
    for (const auto& [key, e] : rows) out.push_back(key);
    return out;
  };
  // v-cca has been deleted since: it shows, and filters, as its id.
  const TVoiceNames names = {{"v-mu", "Cabin Crew"}, {"v-other", "Zed"}};
  const struct {
    const char* filter;
    const char* voiceId;
    std::vector<std::string> keys;
  } cases[] = {
      {"", "", {"k2", "k3", "k1"}},
      {" CCA ", "", {"k2", "k1"}},      // text or id
      {"cabin", "", {"k2", "k3"}},      // the voice's name, ignoring case
      {"cca", "v-mu", {"k2"}},
      {"JA", "", {"k3"}},
      {"", "v-cca", {"k1"}},
  };
  // The text filter looks at the spoken text, the voice's id and name, and the language code. The
  // chosen voice narrows the result further: "cca" alone finds k2 by its text and k1 by its id,
  // but with "v-mu" only k2 is left.
  for (const auto& c : cases) EXPECT_EQ(keys(CacheRowsShown(all, c.filter, c.voiceId, names)), c.keys) << c.filter;
  // The line break inside the text becomes a single blank, since each entry has to fit on one row.
  // The size is counted in units of 1024, so 2048 bytes give 2 KB.
  EXPECT_EQ(CacheRowTexts(all[1].second, names),
            (std::vector<std::string>{"Cabin Crew", "中文", "1.25 x", "1.50 s", "2 KB", "Flight CCA981 now boarding"}));
  EXPECT_EQ(CacheRowTexts(all[0].second, names)[0], "v-cca");
  // The choices come from the cached entries and not from the list of names. "Zed" has no entry
  // and is left out, and the voice with two entries is listed once.
  EXPECT_EQ(CacheVoiceChoices(all, names),
            (std::vector<TVoiceEntry>{{"(all voices)", ""}, {"Cabin Crew", "v-mu"}, {"v-cca", "v-cca"}}));
  TCacheStats stats;
  stats.Count = 3;
  stats.Bytes = 3 * 1048576;
  stats.Hits = 1;
  stats.Misses = 3;
  // The hit rate is hits over all lookups, 1 / (1 + 3) = 25%. The second argument is the number of
  // rows left by the filter, and a cap of 0 means there is no limit.
  EXPECT_EQ(CacheStatsText(stats, 1, 0, "/c/"), "3 entries (1 shown) · 3.0 MB / no cap · 1 hits / 3 misses (25%) · /c/");
  EXPECT_EQ(CacheStatsText(stats, 3, 64, "/c/"), "3 entries (3 shown) · 3.0 MB / 64 MB cap · 1 hits / 3 misses (25%) · /c/");
  EXPECT_EQ(ClearCacheQuestion(2, 1048576, 0),
            "Clear the cache? There are 2 entries taking 1.0 MB.\n\n"
            "Voices and broadcast bindings are untouched — only the synthesized audio is removed.");
  // The sentence about time appears only when the last argument isn't 0. It is in milliseconds:
  // 180000 / 60000 = 3 minutes.
  EXPECT_NE(ClearCacheQuestion(2, 1048576, 180000).find("\nThey took about 3 minutes"), std::string::npos);
}

TEST_F(PageLogicTest, HubFiltersRowsAndSafeDownloadNames) {
  // The last field is the selector's position: 0 for any gender, which sends an empty filter, 1
  // for female and 2 for male.
  THubSelection selection{"  gate ", "ja", "", 2};
  const THubFilter filter = HubFilterOf(selection);
  EXPECT_EQ(filter.Text, "gate");
  EXPECT_EQ(filter.Language, "ja");
  EXPECT_EQ(filter.Gender, "male");
  selection.Gender = 1;
  EXPECT_EQ(HubFilterOf(selection).Gender, "female");
  selection.Gender = 0;
  EXPECT_EQ(HubFilterOf(selection).Gender, "");
  THubItem item;
  item.Title = "<b>Gate</b>";
  item.UserId = "ann";
  item.Language = "ja";
  item.Gender = "female";
  item.Voices = 2;
  item.Downloads = 7;
  // The title comes through with its markup unchanged, while the language code is replaced by the
  // language's own name.
  EXPECT_EQ(HubRowTexts(item), (std::vector<std::string>{"<b>Gate</b>", "ann", "日本語", "female", "2", "7", "", ""}));
  EXPECT_EQ(HubStatusText(0, 0), "");
  EXPECT_EQ(HubStatusText(1, 4), "1 of 4");
  const struct {
    const char* id;
    const char* path;
  } cases[] = {{"s1", "/c/hub-s1.cln"}, {"../../etc/x", "/c/hub-etcx.cln"}, {"a/b\\c", "/c/hub-abc.cln"},
               {"/", ""},               {"..", ""},                         {"", ""}};
  // The id comes from the hub and becomes part of a file name, so dots, slashes and backslashes
  // are taken out: "../../etc/x" shrinks to "etcx" and stays inside the folder. If nothing is
  // left, the path is empty instead of a bare "hub-.cln".
  for (const auto& c : cases) EXPECT_EQ(HubDownloadPath("/c/", c.id), c.path) << c.id;
  THubUploadResult dup;
  dup.DupTitle = "Old";
  dup.DupUser = "bob";
  EXPECT_EQ(DuplicateMessage(dup), "Someone has already shared this content: \"Old\" (@bob)\n"
                                   "It is byte-for-byte the same content, so it is not stored twice.");
  TShareChoice choice;
  choice.Kind = hkBroadcasts;
  choice.Picked = {"CCA:zh:male"};
  // For broadcasts the labels are read from the picked key itself, whose parts are airline,
  // language and gender, so the empty voice list doesn't matter.
  EXPECT_EQ(ShareLabels(choice, {}).Language, "zh");
  EXPECT_EQ(ShareLabels(choice, {}).Gender, "male");
  choice.Kind = hkVoices;
  choice.Picked = {"v-gone"};
  // For voices the labels have to come from the voice list, so a picked voice that isn't in it
  // leaves the language blank.
  EXPECT_EQ(ShareLabels(choice, {}).Language, "");
}

}  // namespace
}  // namespace kavro
