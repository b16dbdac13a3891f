// The Broadcast page in the real window, offscreen, against the real service in a
// throw-away folder: binding, copying, exporting and importing into an empty installation.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "clonepack/clone_pack.h"
#include "i18n/catalogue.h"
#include "main_form.h"
#include "pages/broadcast_page.h"
#include "pages/cache_page.h"
#include "pages/voices_page.h"
#include "pages/preview_page.h"
#include "pages/selectors.h"
#include "pump.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Drives a real main window through its widgets and checks each step in several places: the
// notices and status line, the page's tables and the stored settings. SetUp() writes the settings
// and Open() builds the window, replacing its prompts with callbacks that record the text in the
// fixture and answer from its fields. Clone() puts a voice in through the service and refreshes
// the page, and Bind() then fills the editor and clicks as an operator would, so a voice has to be
// cloned before it can be bound. Tests steer the dialogs by setting Answer or ToImport before the
// click that opens them.
class BroadcastPageTest : public ::testing::Test {
 protected:
  // The settings go to disk before Open(), so that the window finds them when it is built. English
  // is fixed because the tests compare whole English sentences.
  void SetUp() override {
    Home.WriteText("data/config.json", nlohmann::json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}}}}.dump());
    Open();
  }
  // The recording vectors are declared after Form and would be destroyed before it, so the window
  // is closed here while the callbacks still have somewhere to write. The language is set by a
  // free function, outside the window, and is put back for the next test.
  void TearDown() override {
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  // May be called again within a test, but Form must be reset first: the assignment builds the new
  // window before it destroys the one Form still holds.
  void Open() {
    Form = std::make_unique<TMainForm>();
    TPrompts& p = Form->Prompts();
    p.Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
    p.Information = [this](const QString& text) { Informed.push_back(text.toStdString()); };
    // Answer is read when the question comes up, not when the callback is installed, so a test can
    // say no to one click and yes to the next.
    p.Question = [this](const QString& text) {
      Questions.push_back(text.toStdString());
      return Answer;
    };
    // Accepts the proposed file name and keeps it in Suggested for the test to compare. The path
    // lies in export/, which the test has to create before it clicks Export.
    p.SaveFile = [this](const QString&, const QString& suggested) {
      Suggested = suggested.toStdString();
      return QString::fromStdString(Home.Path("export/" + Suggested));
    };
    p.OpenFiles = [this](const QString&, bool) { return QStringList{QString::fromStdString(ToImport)}; };
  }
  TBroadcastPage& Page() { return Form->PageAs<TBroadcastPage>(piBroadcast); }
  // Records two seconds of a sine tone, 32000 samples at 16 kHz. The pitch follows the length of
  // the name: "Agent" has five letters, so the step is 0.02 * 6 = 0.12 radians a sample, about 306
  // Hz, while "Desk" gets 0.10. "Other" and "Local" sound like "Agent" and differ from it by
  // display name and transcript. The refresh is needed because the service is called behind the
  // page's back, and Bind() looks the voice up in the page's selector.
  TVoiceInfo Clone(const std::string& name) {
    TPcmBuffer pcm;
    pcm.SampleRate = 16000;
    for (int n = 0; n < 16000 * 2; ++n) pcm.Data.push_back(0.3f * std::sin(n * 0.02f * (1 + name.size())));
    TVoiceCloneSpec spec;
    spec.Display = name;
    spec.Clips.push_back({PcmToWav(pcm), "hello from " + name});
    const TVoiceInfo voice = Form->Service().CloneVoice(spec);
    Page().Refresh();
    return voice;
  }
  void Bind(const std::string& airline, const std::string& language, TTtsGender gender, const std::string& voiceName) {
    Page().FCbAirline->setCurrentText(QString::fromStdString(airline));
    SelectLanguage(Page().FCbLang, language);
    SelectGender(Page().FCbGender, gender);
    // Matches the start of the entry, so the name must not also begin an earlier entry. With no
    // match findText() gives -1, which leaves no voice selected, and the click that follows then
    // meets the page's own check.
    Page().FCbVoice->setCurrentIndex(Page().FCbVoice->findText(QString::fromStdString(voiceName), Qt::MatchStartsWith));
    Page().FBtnBind->click();
  }
  std::string Status() { return Form->StatusLine(); }

  test::TTempHome Home;
  std::unique_ptr<TMainForm> Form;
  std::vector<std::string> Notices, Informed, Questions;
  bool Answer = true;
  std::string Suggested, ToImport;
};

// A name may hold brackets of its own: the selectors carry each voice's id beside its text.
TEST_F(BroadcastPageTest, BracketedNamesBindAndPreviewByTheirId) {
  // A second voice has to exist here, as with a single one a wrong pick would go unnoticed.
  Clone("Crew");
  const TVoiceInfo cabin = Clone("Cabin [crew]");
  Bind("CES", "en", tgAuto, "Cabin [crew]");
  EXPECT_EQ(Form->Config().AirlineVoice("CES", "en", tgAuto), cabin.Id);
  Page().Refresh();  // the selection survives a refill
  EXPECT_EQ(ComboVoiceId(Page().FCbVoice), cabin.Id);

  auto& preview = Form->PageAs<TPreviewPage>(piPreview);
  preview.SetMode(pmVoice);
  preview.Refresh();
  ASSERT_TRUE(SelectVoiceById(preview.FCbPvVoice, cabin.Id));
  EXPECT_EQ(preview.Choice().VoiceId, cabin.Id);
  preview.FMemoText->setPlainText("Gate 5 is open");
  preview.SynthesizePreview(false);
  // The preview is worked on in the background, so the event loop must run until the page reports
  // that it is done. The notices and the sound are worth checking only after that.
  ASSERT_TRUE(test::PumpUntil([&] { return !preview.Working(); }));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_FALSE(preview.LastWav().empty());
}

TEST_F(BroadcastPageTest, AddReplaceDeleteAndTheirNotices) {
  // The order of the clicks shows the order of the checks: with both fields empty the missing
  // airline is reported, and the missing voice comes up once an airline is entered.
  Page().FBtnBind->click();
  Page().FCbAirline->setCurrentText("CCA");
  Page().FBtnBind->click();
  for (QPushButton* b : {Page().FBtnUnbind, Page().FBtnCopyBinding, Page().FBtnPreviewAirline}) b->click();
  EXPECT_EQ(Notices, (std::vector<std::string>{
                         "Enter an airline code first (ICAO three-letter, e.g. ANA, CCA, CES).",
                         "Pick a voice first. If there is none, clone one on the Voices page.",
                         "Select a row above first.", "Select a row above first.", "Select a row above first."}));
  Clone("Agent");
  // The code is trimmed and put in capitals before it becomes part of the key. That is why the
  // next Bind() with "CCA" meets the same binding and reports a replacement instead of adding a
  // second one.
  Bind("  cca ", "zh", tgAuto, "Agent");
  EXPECT_EQ(Status(), "Added CCA · 中文 · Default");
  EXPECT_FALSE(Form->Config().AirlineVoice("CCA", "zh", tgAuto).empty());
  Bind("CCA", "zh", tgAuto, "Agent");
  EXPECT_EQ(Status(), "Voice replaced for CCA · 中文 · Default");
  // A code that cannot stand in a binding key is refused and binds nothing.
  Bind("A:B", "en", tgAuto, "Agent");
  EXPECT_EQ(Notices.back(), "The airline code \"A:B\" cannot contain a colon, white space or control characters");
  EXPECT_EQ(Form->Config().AirlinesSnapshot().size(), 1u);

  // A binding to a voice the library does not know is shown as such.
  Form->Config().SetAirlineVoice("MU", "en", tgMale, "v-unknown");
  // The binding went straight into the settings, so the page has to be refreshed to list it.
  Page().Refresh();
  // Stops the test if the second row is missing, since topLevelItem(1) would then be null. CCA
  // stays in row 0 and MU takes row 1.
  ASSERT_EQ(Page().FLvAirlines->topLevelItemCount(), 2);
  EXPECT_EQ(Page().FLvAirlines->topLevelItem(1)->text(3).toStdString(), "v-unknown");
  EXPECT_EQ(Page().FLvAirlines->topLevelItem(1)->text(4).toStdString(), "this voice no longer exists");
  Notices.clear();
  // A key is airline, language and gender joined by colons, with "default" standing for tgAuto, as
  // in "CCA:zh:default".
  Page().SelectKey("MU:en:male");
  Page().FBtnCopyBinding->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"The voice this row points at is gone — pick one first, then duplicate."});
  // The question is asked either way; after a no the binding must still be there, and after the
  // yes below the lookup gives an empty string.
  Answer = false;
  Page().FBtnUnbind->click();
  EXPECT_EQ(Questions.back(), "Delete the binding MU · English · Male?");
  EXPECT_EQ(Form->Config().AirlineVoice("MU", "en", tgMale), "v-unknown");
  Answer = true;
  Page().FBtnUnbind->click();
  EXPECT_EQ(Status(), "Deleted MU · English · Male");
  EXPECT_EQ(Form->Config().AirlineVoice("MU", "en", tgMale), "");
}

// The language x gender defaults: set, replaced, refused as the API refuses them, deleted.
TEST_F(BroadcastPageTest, DefaultsBindReplaceDeleteAndRefuseAsTheApiDoes) {
  Page().FBtnBindDefault->click();
  Page().FBtnUnbindDefault->click();
  EXPECT_EQ(Notices, (std::vector<std::string>{"Pick a voice first. If there is none, clone one on the Voices page.",
                                               "Select a row in the default voice list first."}));
  const TVoiceInfo agent = Clone("Agent");
  // ASSERT_TRUE leaves just this lambda, so after a failure the test is marked as failed but
  // carries on behind the call. The voice is picked by id here, not by the start of its name as in
  // Bind().
  const auto BindDefault = [&](const std::string& language, TTtsGender gender, const std::string& voiceId) {
    SelectLanguage(Page().FCbLang, language);
    SelectGender(Page().FCbGender, gender);
    ASSERT_TRUE(SelectVoiceById(Page().FCbVoice, voiceId));
    Page().FBtnBindDefault->click();
  };
  BindDefault("en", tgFemale, agent.Id);
  EXPECT_EQ(Form->Config().DefaultVoice("en", tgFemale), agent.Id);
  EXPECT_EQ(Status(), "Set as the default voice: English (en) · Female");
  ASSERT_EQ(Page().FLvDefaults->topLevelItemCount(), 1);
  EXPECT_EQ(Page().FLvDefaults->topLevelItem(0)->text(2).toStdString(), "Agent");
  EXPECT_TRUE(Form->Config().AirlinesSnapshot().empty());  // a default is not an airline binding
  const TVoiceInfo desk = Clone("Desk");
  BindDefault("en", tgFemale, desk.Id);
  EXPECT_EQ(Status(), "Default voice replaced: English (en) · Female");
  EXPECT_EQ(Form->Config().DefaultVoice("en", tgFemale), desk.Id);

  // A voice deleted since the list was filled is refused in the API's words; nothing changes.
  ASSERT_TRUE(SelectVoiceById(Page().FCbVoice, agent.Id));
  // Removed directly from the library after it was selected, so the selector still offers a voice
  // that is gone when the button is clicked. Language and gender are still those of the last
  // BindDefault().
  ASSERT_TRUE(Form->Node().Voices().Remove(agent.Id));
  Page().FBtnBindDefault->click();
  EXPECT_EQ(Notices.back(), "no such voice: " + agent.Id);
  EXPECT_EQ(Form->Config().DefaultVoice("en", tgFemale), desk.Id);

  // Selecting a row loads it into the editor; deleting asks first.
  Page().FLvDefaults->topLevelItem(0)->setSelected(true);
  EXPECT_EQ(ComboVoiceId(Page().FCbVoice), desk.Id);
  Answer = false;
  Page().FBtnUnbindDefault->click();
  EXPECT_EQ(Questions.back(), "Remove the default voice English (en) · Female?");
  EXPECT_EQ(Form->Config().DefaultVoice("en", tgFemale), desk.Id);
  Answer = true;
  Page().FBtnUnbindDefault->click();
  EXPECT_EQ(Form->Config().DefaultVoice("en", tgFemale), "");
  EXPECT_EQ(Page().FLvDefaults->topLevelItemCount(), 0);
}

// What clients change through the service shows by itself: on the page in view at the next
// tick, on the others as they come into view; an operator's selection stays.
TEST_F(BroadcastPageTest, WhatClientsChangeShowsWithoutAClick) {
  Form->ShowPage(piBroadcast);
  // The voice is cloned here without the fixture's Clone(), which would refresh the page and so
  // hide what this test is about.
  TPcmBuffer pcm;
  pcm.SampleRate = 16000;
  for (int n = 0; n < 16000 * 2; ++n) pcm.Data.push_back(0.3f * std::sin(n * 0.03f));
  TVoiceCloneSpec spec;
  spec.Display = "Client voice";
  spec.Clips.push_back({PcmToWav(pcm), "hello"});
  const TVoiceInfo voice = Form->Service().CloneVoice(spec);  // as POST /v1/voices/clone does
  Form->Config().SetAirlineVoice("CCA", "en", tgFemale, voice.Id);  // as PUT /v1/airlines
  Form->Config().SetDefaultVoice("en", tgMale, voice.Id);           // as PUT /v1/defaults
  auto& voices = Form->PageAs<TVoicesPage>(piVoices);
  EXPECT_EQ(Page().FLvAirlines->topLevelItemCount(), 0);
  // The tick is run by hand, which makes the moment of the update exact: the table is empty just
  // before it and filled just after.
  Form->OnTimer();
  ASSERT_EQ(Page().FLvAirlines->topLevelItemCount(), 1);
  EXPECT_EQ(Page().FLvAirlines->topLevelItem(0)->text(3).toStdString(), "Client voice");
  EXPECT_EQ(Page().FLvDefaults->topLevelItemCount(), 1);
  EXPECT_EQ(voices.FLvVoices->topLevelItemCount(), 0);  // out of view until shown
  Form->ShowPage(piVoices);
  ASSERT_EQ(voices.FLvVoices->topLevelItemCount(), 1);

  // Lines clients ask for land on the Cache page, and the selected row stays selected.
  Form->ShowPage(piCache);
  auto& cache = Form->PageAs<TCachePage>(piCache);
  // Asks for English and male, the pair that was given a default voice above. The second line
  // below differs in its text and so gets a cache entry of its own.
  Form->Service().Synthesize(TTtsRequest::Make("Gate four is open", "en", tgMale, 1.0f));
  Form->OnTimer();
  ASSERT_EQ(cache.FLvCache->topLevelItemCount(), 1);
  cache.FLvCache->topLevelItem(0)->setSelected(true);
  Form->Service().Synthesize(TTtsRequest::Make("Gate five is open", "en", tgMale, 1.0f));
  Form->OnTimer();
  ASSERT_EQ(cache.FLvCache->topLevelItemCount(), 2);
  // The table was filled again with two rows, and exactly one is still selected: the selection was
  // neither lost nor spread to the new row.
  EXPECT_EQ(cache.SelectedKeys().size(), 1u);
}

TEST_F(BroadcastPageTest, CopyFillsTheFreeSlotsInOrder) {
  Clone("Agent");
  Bind("CCA", "zh", tgAuto, "Agent");
  Page().SelectKey("CCA:zh:default");
  Page().FBtnCopyBinding->click();
  EXPECT_EQ(Status(), "Duplicated as CCA · 中文 · Female — change what you need, then hit Add");
  EXPECT_EQ(Page().SelectedKey(), "CCA:zh:female");
  // The copy has become the selected row, so the original is selected again; otherwise the second
  // copy would start from the female binding.
  Page().SelectKey("CCA:zh:default");
  Page().FBtnCopyBinding->click();
  EXPECT_EQ(Page().SelectedKey(), "CCA:zh:male");
  // Both copies are stored at once, without a click on Add: default, female and male make three.
  EXPECT_EQ(Form->Config().AirlinesSnapshot().size(), 3u);
}

// A settings file that cannot be written is told to the operator, never passed over.
TEST_F(BroadcastPageTest, ABindingThatCannotBeStoredIsShown) {
  const TVoiceInfo agent = Clone("Agent");
  const std::string file = Home.Path("data/config.json");
  // A folder of the same name blocks the write whatever rights the test runs with, which taking
  // away write permission would not do for root. The voice is cloned before this, so that storing
  // the binding is what fails.
  fs::remove(file);
  fs::create_directory(file);  // in the way of the file
  Bind("CCA", "en", tgFemale, "Agent");
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Notices[0].rfind("cannot save the settings: ", 0), 0u) << Notices[0];
  EXPECT_EQ(Form->Config().AirlineVoice("CCA", "en", tgFemale), agent.Id);  // in effect until a restart
  fs::remove(file);
}

TEST_F(BroadcastPageTest, ExportOneAirlineAndImportItIntoAnEmptyInstallation) {
  // CCA has two bindings that share one voice, and MU uses the other voice. A pack of CCA alone
  // must therefore bring two bindings but one voice.
  const TVoiceInfo agent = Clone("Agent");
  Clone("Other");
  Bind("CCA", "zh", tgAuto, "Agent");
  Bind("CCA", "en", tgFemale, "Agent");
  Bind("MU", "en", tgAuto, "Other");
  fs::create_directories(Home.Path("export"));
  // With no row selected the proposed name is the general one; with a row selected it is that
  // row's airline in small letters.
  Page().FLvAirlines->clearSelection();
  Page().FBtnExportCln->click();
  EXPECT_EQ(Suggested, "broadcast.cln");
  Page().SelectKey("CCA:en:female");
  Page().FBtnExportCln->click();
  EXPECT_EQ(Suggested, "cca.cln");
  ASSERT_EQ(Informed.size(), 2u);
  EXPECT_EQ(Informed[1].rfind("Export finished: \n", 0), 0u) << Informed[1];
  EXPECT_EQ(Status(), "Exported cca.cln");

  // A second, empty installation.
  Form.reset();
  // The export folder is left out of the list, as it holds the pack to be imported. The settings
  // went with data and are written again before the window opens.
  for (const char* folder : {"data", "clone", "temp"}) fs::remove_all(Home.Path(folder));
  Home.WriteText("data/config.json", nlohmann::json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}}}}.dump());
  Open();
  EXPECT_EQ(Form->Node().Voices().Count(), 0);
  ToImport = Home.Path("export/cca.cln");
  Page().FBtnImportCln->click();
  EXPECT_EQ(Status(), "Import finished");
  ASSERT_EQ(Form->Node().Voices().Count(), 1);
  EXPECT_EQ(Form->Node().Voices().All().front().Display, "Agent");
  const TBindingList bindings = Form->Config().AirlinesSnapshot();
  ASSERT_EQ(bindings.size(), 2u);
  for (const auto& [key, id] : bindings) EXPECT_EQ(TAppConfig::SplitKey(key)[0], "CCA");
  EXPECT_EQ(Page().FLvAirlines->topLevelItemCount(), 2);
  EXPECT_EQ(Page().FLvAirlines->topLevelItem(0)->text(3).toStdString(), "Agent");
  EXPECT_EQ(Form->Node().Voices().All().front().Clips.size(), agent.Clips.size());
  EXPECT_EQ(Form->Node().Voices().All().front().Id, agent.Id);  // clients' voice ids work here too
  EXPECT_TRUE(Notices.empty());

  // The operator bound one of the keys to a voice of their own: importing again asks first.
  Clone("Local");
  Bind("CCA", "en", tgFemale, "Local");
  const std::string local = Form->Config().AirlineVoice("CCA", "en", tgFemale);
  ASSERT_NE(local, agent.Id);
  // Emptied so that the count below covers this import alone.
  Questions.clear();
  Answer = false;
  Page().FBtnImportCln->click();
  ASSERT_EQ(Questions.size(), 1u);
  // The pack holds two bindings, but CCA in Chinese already points at "Agent", so just the one
  // bound to "Local" counts as a change.
  EXPECT_EQ(Questions[0].rfind("This pack would change bindings on this computer (1):\n· CCA · English (en) · Female: \"Local\" → \"Agent\"", 0), 0u)
      << Questions[0];
  EXPECT_EQ(Form->Config().AirlineVoice("CCA", "en", tgFemale), local);
  Answer = true;
  Page().FBtnImportCln->click();
  EXPECT_EQ(Form->Config().AirlineVoice("CCA", "en", tgFemale), agent.Id);
}

}  // namespace
}  // namespace kavro
