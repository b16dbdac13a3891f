// The Preview page in the real window, offscreen, against the real service (placeholder
// engine) in a throw-away folder.
#include <filesystem>

#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "announce/announcer.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "main_form.h"
#include "pages/preview_page.h"
#include "templates/place_names.h"
#include "pages/selectors.h"
#include "engine/s2_local_engine.h"
#include "platform/files.h"
#include "pump.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

class PreviewPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Home.WriteText("data/config.json", nlohmann::json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}}}}.dump());
    Open();
  }
  void Open() {
    Form = std::make_unique<TMainForm>();
    Form->Prompts().Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
    Form->Prompts().SaveFile = [this](const QString&, const QString& suggested) {
      Suggested = suggested.toStdString();
      return QString::fromStdString(Home.Path("saved"));  // typed without the extension
    };
  }
  // Starts a synthesis and lets the window run until its answer is shown.
  void Synthesize() {
    Page().SynthesizePreview(false);
    ASSERT_TRUE(test::PumpUntil([&] { return !Page().Working(); }));
  }
  void TearDown() override {
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  TPreviewPage& Page() { return Form->PageAs<TPreviewPage>(piPreview); }

  test::TTempHome Home;
  std::unique_ptr<TMainForm> Form;
  std::vector<std::string> Notices;
  std::string Suggested;
};

TEST_F(PreviewPageTest, ModesWithNothingBoundOrCloned) {
  Page().SetMode(pmVoice);
  EXPECT_EQ(Page().FCbPvVoice->count(), 1);  // only "(auto by language + gender)"
  EXPECT_FALSE(Page().FCbPvLang->isEnabled());
  EXPECT_TRUE(Page().FCbPvVoice->isEnabled());
  EXPECT_EQ(Page().Choice().VoiceId, "");
  Page().SetMode(pmAirline);
  EXPECT_EQ(Page().FCbPvAirline->currentText().toStdString(), "(bind an airline on the Broadcast page first)");
  EXPECT_FALSE(Page().FCbPvAirline->isEnabled());
  EXPECT_TRUE(Page().FLblPvAirline->isEnabled());
  EXPECT_EQ(Page().Choice().Airline, "");

  Form->Config().SetAirlineVoice("CCA", "zh", tgFemale, "v-1");
  Page().Refresh();
  EXPECT_TRUE(Page().FCbPvAirline->isEnabled());
  EXPECT_EQ(Page().Choice().Airline, "CCA");
  Page().FCbPvLang->setCurrentText("Français (fr)");
  EXPECT_EQ(Page().Choice().Language, "fr");
}

TEST_F(PreviewPageTest, SynthesizeKeepsTheLineForSavingAsWav) {
  EXPECT_FALSE(Page().FBtnSaveWav->isEnabled());  // nothing made yet
  Page().FBtnSynth->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"Type something to synthesize first."});
  Notices.clear();
  Page().FMemoText->setPlainText("  Flight 123 is boarding  ");
  SelectLanguage(Page().FCbPvLang, "en");
  Page().FTbSpeed->setValue(125);
  EXPECT_EQ(Page().FLblSpeed->text().toStdString(), "1.25 ×");
  Page().SynthesizePreview(false);
  EXPECT_TRUE(Page().Working());
  EXPECT_FALSE(Page().FBtnSynth->isEnabled());
  EXPECT_EQ(Page().FLblResult->text().toStdString(), "Synthesizing…");
  ASSERT_TRUE(test::PumpUntil([&] { return !Page().Working(); }));
  EXPECT_TRUE(Notices.empty());
  ASSERT_FALSE(Page().LastWav().empty());
  EXPECT_TRUE(Page().FBtnSynth->isEnabled());
  EXPECT_EQ(Page().FLblResult->text().toStdString().rfind("engine ", 0), 0u) << Page().FLblResult->text().toStdString();
  ASSERT_TRUE(Page().FBtnSaveWav->isEnabled());
  Page().FBtnSaveWav->click();
  EXPECT_EQ(Suggested, "kavro.wav");
  EXPECT_EQ(ReadFileBytes(Home.Path("saved.wav")), Page().LastWav());
  EXPECT_EQ(Form->StatusLine(), "Saved to " + Home.Path("saved.wav"));
  Synthesize();  // the same line again comes from the cache
  EXPECT_NE(Page().FLblResult->text().toStdString().find("from cache"), std::string::npos);
  // Edited after it was made: saving says so, and saves only when told to.
  std::vector<std::string> questions;
  bool answer = false;
  Form->Prompts().Question = [&](const QString& text) {
    questions.push_back(text.toStdString());
    return answer;
  };
  std::filesystem::remove(Home.Path("saved.wav"));
  Page().FMemoText->setPlainText("An edited line");
  Page().FBtnSaveWav->click();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], "The text or choices changed after this line was made: what is saved is the line as it was before. Save it anyway?");
  EXPECT_FALSE(std::filesystem::exists(Home.Path("saved.wav")));
  answer = true;
  Page().FBtnSaveWav->click();
  EXPECT_EQ(ReadFileBytes(Home.Path("saved.wav")), Page().LastWav());

  // A failed synthesis leaves no older clip to be saved as this one.
  Form->Config().SetAirlineVoice("CCA", "", tgAuto, "v-gone");
  Page().Refresh();
  Page().SetMode(pmAirline);
  Synthesize();
  EXPECT_TRUE(Page().LastWav().empty());
  EXPECT_FALSE(Page().FBtnSaveWav->isEnabled());
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Page().FLblResult->text().toStdString(), "Synthesis failed: " + Notices[0]);
}

// The window keeps answering while a slow engine works: its timers fire and its answer
// arrives through the bridge.
TEST_F(PreviewPageTest, ASlowEngineNeverFreezesTheWindow) {
  Form.reset();
  std::filesystem::create_directories(Home.Path("engine"));
  std::filesystem::create_symlink(KAVRO_STANDIN, Home.Path("engine/s2"));
  Home.WriteText("models/s2.gguf", std::string(64, 'g'));
  setenv("S2_STANDIN_SLOW_MS", "1500", 1);
  Open();
  unsetenv("S2_STANDIN_SLOW_MS");
  const auto engine = Form->Node().Engines().Local();
  ASSERT_TRUE(test::PumpUntil([&] { return engine->State() == esReady; })) << engine->Detail();
  Page().FMemoText->setPlainText("Gate nine is closing");
  SelectLanguage(Page().FCbPvLang, "en");
  int ticks = 0;
  QTimer timer;
  timer.setInterval(20);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  Page().SynthesizePreview(false);
  const int ticksAtStart = ticks;
  EXPECT_TRUE(Page().Working());  // returned at once, the engine still at work
  ASSERT_TRUE(test::PumpUntil([&] { return !Page().Working(); }, std::chrono::seconds(60)));
  EXPECT_GE(ticks - ticksAtStart, 20);  // the engine took seconds; the loop ran all along
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_FALSE(Page().LastWav().empty());
}

// A template filled in field by field: the texts as they will be spoken are shown as they are
// typed, then spoken as the template route would.
TEST_F(PreviewPageTest, TemplateModeShowsTheSpokenTextsThenSpeaksThem) {
  Page().SetMode(pmAnnouncement);
  ASSERT_TRUE(Page().SelectTemplate("boarding"));
  EXPECT_TRUE(Page().FTemplateBox->isVisibleTo(&Page()));
  EXPECT_FALSE(Page().FEdAnnText[0]->isVisibleTo(&Page()));
  ASSERT_NE(Page().SlotEdit("gate"), nullptr);
  EXPECT_EQ(Page().SlotEdit("belt"), nullptr);
  EXPECT_EQ(Page().FMemoTplPreview->toPlainText().toStdString(), "slot \"Airline code\" (airline) is missing: template \"Boarding\" needs it");
  EXPECT_EQ(Page().FCbChime->currentText().toStdString(), "two-note");  // the template's
  Page().SlotEdit("airline")->setText("CCA");
  Page().SlotEdit("flight")->setText("CA981");
  Page().SlotEdit("destination")->setText("fra");
  Page().SlotEdit("gate")->setText("B12");
  Page().FEdTplLanguages->setText("en, ja");
  const std::string shown = Page().FMemoTplPreview->toPlainText().toStdString();
  EXPECT_EQ(shown.rfind("en: Air China flight C A nine eight one to Frankfurt is now boarding at gate B one two.", 0), 0u)
      << shown;
  EXPECT_NE(shown.find("\nja: 中国国際航空"), std::string::npos) << shown;
  Synthesize();
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_FALSE(Page().LastWav().empty());
  EXPECT_EQ(Page().FLblResult->text().toStdString().rfind("engine ", 0), 0u) << Page().FLblResult->text().toStdString();

  // Another template keeps what was typed for the slots it shares.
  ASSERT_TRUE(Page().SelectTemplate("gate_change"));
  ASSERT_NE(Page().SlotEdit("old_gate"), nullptr);
  EXPECT_EQ(Page().SlotEdit("flight")->text().toStdString(), "CA981");
  EXPECT_EQ(Page().FMemoTplPreview->toPlainText().toStdString(), "slot \"Former gate\" (old_gate) is missing: template \"Gate change\" needs it");
  Page().SynthesizePreview(false);  // refused before anything is made, with the same words
  EXPECT_EQ(Notices, std::vector<std::string>{"slot \"Former gate\" (old_gate) is missing: template \"Gate change\" needs it"});
  // Back to the rows written by hand.
  Page().FCbTemplate->setCurrentIndex(0);
  Page().OnTemplateChange();
  EXPECT_FALSE(Page().FTemplateBox->isVisibleTo(&Page()));
  EXPECT_TRUE(Page().FEdAnnText[0]->isVisibleTo(&Page()));
}

// An airport the starter list lacks: the form says so in the window's words, and a place
// added from the window goes into places.json and is used at once; bad names are refused.
TEST_F(PreviewPageTest, APlaceAddedInTheWindowIsUsedByTemplates) {
  Page().SetMode(pmAnnouncement);
  ASSERT_TRUE(Page().SelectTemplate("boarding"));
  EXPECT_EQ(Page().FCbTemplate->currentText().toStdString(), "Boarding");  // standard names in the UI language
  for (const auto& [slot, value] : std::vector<std::pair<std::string, QString>>{
           {"airline", "CCA"}, {"flight", "CA981"}, {"destination", "ZAG"}, {"gate", "B12"}})
    Page().SlotEdit(slot)->setText(value);
  EXPECT_EQ(Page().FMemoTplPreview->toPlainText().toStdString(),
            "places.json has no 中文 name for the airport ZAG yet. Press \"Add place name…\" to fill it in.");
  EXPECT_TRUE(Page().FBtnAddPlace->isVisibleTo(&Page()));
  std::vector<TPlaceEntry> asked;
  TPlaceEntry typed{true, "ZAG", {{"zh", "萨格\n勒布"}, {"ja", "ザグレブ"}, {"en", "Zagreb"}}};
  Form->Prompts().PlaceNames = [&](TPlaceEntry& entry) {
    asked.push_back(entry);
    entry = typed;
    return true;
  };
  const auto ReadText = [](const std::string& file) {
    const TBytes bytes = ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
  };
  LoadPlaceNames(PlacesFile());  // the starter file exists from here on
  const std::string before = ReadText(PlacesFile());
  Page().FBtnAddPlace->click();  // a name with a line break is refused and nothing is written
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].Airport);
  EXPECT_EQ(asked[0].Code, "ZAG");
  EXPECT_EQ(Notices, std::vector<std::string>{"The 中文 name of ZAG will not do: at most 100 characters, on one line"});
  EXPECT_EQ(ReadText(PlacesFile()), before);
  typed.Names["zh"] = "萨格勒布";
  Page().FBtnAddPlace->click();
  EXPECT_FALSE(Page().FBtnAddPlace->isVisibleTo(&Page()));
  EXPECT_NE(Page().FMemoTplPreview->toPlainText().toStdString().find("to Zagreb is now boarding"), std::string::npos)
      << Page().FMemoTplPreview->toPlainText().toStdString();
  const TPlaceNames places = LoadPlaceNames(PlacesFile());
  EXPECT_EQ(places.Airports.at("ZAG").at("zh"), "萨格勒布");
  EXPECT_EQ(places.Airports.at("FRA").at("en"), "Frankfurt");  // the rest kept
}

// At the window's smallest size the template's fields keep a usable height.
TEST_F(PreviewPageTest, TheTemplateFormKeepsUsableFieldsAtTheSmallestSize) {
  Form->show();
  Form->ShowPage(piPreview);
  Form->resize(Form->minimumSize());
  Page().SetMode(pmAnnouncement);
  ASSERT_TRUE(Page().SelectTemplate("gate_change"));
  test::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  for (const char* slot : {"airline", "gate"}) {
    SCOPED_TRACE(slot);
    EXPECT_GE(Page().SlotEdit(slot)->height(), Page().SlotEdit(slot)->minimumSizeHint().height());
  }
}

TEST_F(PreviewPageTest, AnnouncementModeSpeaksTheChimeAndEveryLanguageThroughTheRoute) {
  Page().SetMode(pmAnnouncement);
  EXPECT_FALSE(Page().FMemoText->isVisibleTo(&Page()));
  EXPECT_TRUE(Page().FGbAnnouncement->isVisibleTo(&Page()));
  EXPECT_FALSE(Page().FCbPvLang->isEnabled());
  EXPECT_TRUE(Page().FCbPvGender->isEnabled());
  // Each line names its language; airline and voice are not asked for.
  for (QWidget* w : std::initializer_list<QWidget*>{Page().FCbPvAirline, Page().FCbPvVoice, Page().FCbPvLang})
    EXPECT_FALSE(w->isVisibleTo(&Page()));
  // The built-in chimes are offered, one chosen from the start.
  EXPECT_EQ(Page().FCbChime->count(), 4);
  EXPECT_EQ(Page().Choice().Chime, "four-note");
  Page().FBtnSynth->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"Type something to synthesize first."});

  Page().FEdAnnText[0]->setText("CA981 航班现在开始登机");
  Page().FEdAnnText[1]->setText("Flight CA981 is now boarding");
  Synthesize();
  ASSERT_FALSE(Page().LastWav().empty()) << Page().FLblResult->text().toStdString();
  EXPECT_EQ(Form->Node().Announcer().Assembled(), 1);
  TPcmBuffer pcm;
  ASSERT_TRUE(ParseWav(Page().LastWav(), pcm));
  EXPECT_GT(pcm.DurationMs(), 2800 + 400 + 700);  // the chime, the pauses and two lines
  // Nothing was bound, so a default voice was made for each language, and the result says so.
  const std::string result = Page().FLblResult->text().toStdString();
  ASSERT_EQ(Form->Node().Voices().Count(), 2);
  for (const TVoiceInfo& voice : Form->Node().Voices().All())
    EXPECT_NE(result.find(voice.Display), std::string::npos) << result;
  EXPECT_NE(result.find(" · new default voice(s): "), std::string::npos) << result;
  Synthesize();  // from the cache, and nothing new made
  EXPECT_EQ(Page().FLblResult->text().toStdString().find("new default voice"), std::string::npos);
  Page().SetMode(pmDefault);
  EXPECT_TRUE(Page().FMemoText->isVisibleTo(&Page()));
  EXPECT_FALSE(Page().FGbAnnouncement->isVisibleTo(&Page()));
  EXPECT_TRUE(Page().FCbPvAirline->isVisibleTo(&Page()));
}

}  // namespace
}  // namespace kavro
