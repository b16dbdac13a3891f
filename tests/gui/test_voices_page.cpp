// The Voices page in the real window, offscreen, against the real service in a throw-away
// folder, with the file and transcript dialogs scripted.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "main_form.h"
#include "pages/preview_page.h"
#include "pages/selectors.h"
#include "pages/voices_page.h"
#include "platform/durable_file.h"
#include "pump.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Builds a complete main window on a temporary home and replaces its dialogs with hooks. A test
// sets Chosen, Answer and CancelAt before a click, then reads Notices, Questions and Asked to see
// what the page said or asked.
class VoicesPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the form is built, because the form starts from this configuration: English
    // for the expected texts, and no automatic server start.
    Home.WriteText("data/config.json", nlohmann::json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}}}}.dump());
    for (int i = 0; i < 3; ++i) {
      TPcmBuffer pcm;
      pcm.SampleRate = 16000;
      // Two seconds of a quiet sine per clip, 32000 samples at 16 kHz. The step grows with i
      // (0.03, 0.04, 0.05 radians), so the three files differ in content.
      for (int n = 0; n < 16000 * 2; ++n) pcm.Data.push_back(0.3f * std::sin(n * (0.03f + 0.01f * i)));
      Clips.push_back(QString::fromStdString(Home.Path("clip" + std::to_string(i) + ".wav")));
      TDurableFile::WriteNow(Clips.back().toStdString(), BytesView(PcmToWav(pcm)));
    }
    Form = std::make_unique<TMainForm>();
    TPrompts& p = Form->Prompts();
    p.Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
    p.Question = [this](const QString& text) {
      Questions.push_back(text.toStdString());
      return Answer;
    };
    p.OpenFiles = [this](const QString&, bool) { return Chosen; };
    // The file is recorded before the comparison, so CancelAt counts from 1: with 2, the second
    // question is cancelled. Zero never matches, since Asked already holds at least one entry.
    p.ClipText = [this](const QString& file, QString& text) {
      Asked.push_back(file.toStdString());
      if (Asked.size() == CancelAt) return false;
      text = "  line one\nline two  ";
      return true;
    };
  }
  void TearDown() override {
    // The hooks hold this fixture and write to its vectors, which are declared after Form and
    // would be destroyed before it. Dropping the form here ends it while they still exist.
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  TVoicesPage& Page() { return Form->PageAs<TVoicesPage>(piVoices); }
  TVoiceLibrary& Library() { return Form->Node().Voices(); }

  test::TTempHome Home;
  std::unique_ptr<TMainForm> Form;
  QStringList Clips, Chosen;
  std::vector<std::string> Notices, Questions, Asked;
  std::size_t CancelAt = 0;
  bool Answer = false;
};

TEST_F(VoicesPageTest, CloneAskEveryTranscriptAndCancellingAnyClonesNothing) {
  Page().FBtnClone->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"Give the voice a name first."});
  Page().FEdName->setText("  Gate agent ");
  SelectLanguage(Page().FCbLang, "en");
  Chosen = Clips;
  CancelAt = 2;  // the second of three transcripts
  Page().FBtnClone->click();
  // The third transcript is never asked for, and the one already given is thrown away: cloning is
  // all or nothing.
  EXPECT_EQ(Asked.size(), 2u);
  EXPECT_EQ(Library().Count(), 0);
  EXPECT_EQ(Page().FLvVoices->topLevelItemCount(), 0);

  Asked.clear();
  CancelAt = 0;
  Page().FBtnClone->click();
  ASSERT_EQ(Library().Count(), 1);
  const TVoiceInfo voice = Library().All().front();
  EXPECT_EQ(voice.Display, "Gate agent");
  EXPECT_EQ(voice.Language, "en");
  ASSERT_EQ(voice.Clips.size(), 3u);
  // The outer blanks of the scripted transcript are trimmed, while the line break inside it is
  // kept.
  EXPECT_EQ(voice.Clips[0].Text, "line one\nline two");
  ASSERT_EQ(Page().FLvVoices->topLevelItemCount(), 1);
  EXPECT_EQ(Page().FLvVoices->topLevelItem(0)->text(0).toStdString(), "Gate agent");
  EXPECT_EQ(Page().FLvVoices->topLevelItem(0)->text(4).toStdString(), "clips: 3");
}

TEST_F(VoicesPageTest, EditAddClipAndDeleteNeedARowAndAskFirst) {
  // With no row selected each of the three buttons gives one notice and stops, hence three equal
  // entries.
  for (QPushButton* button : {Page().FBtnAddClip, Page().FBtnDeleteVoice, Page().FBtnSaveVoice}) button->click();
  EXPECT_EQ(Notices, std::vector<std::string>(3, "Select a voice in the list first."));
  Notices.clear();
  Page().FEdName->setText("First");
  Chosen = {Clips[0]};
  Page().FBtnClone->click();
  ASSERT_EQ(Page().FLvVoices->topLevelItemCount(), 1);
  Page().FLvVoices->topLevelItem(0)->setSelected(true);
  // Selecting a row loads the voice into the same edit fields that cloning uses.
  EXPECT_EQ(Page().FEdName->text().toStdString(), "First");

  // Blanks alone count as empty, so the save is refused and the voice keeps its name.
  Page().FEdName->setText("   ");
  Page().FBtnSaveVoice->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"The name cannot be empty."});
  Page().FEdName->setText("Renamed");
  SelectGender(Page().FCbGender, tgMale);
  Page().FBtnSaveVoice->click();
  EXPECT_EQ(Library().All().front().Display, "Renamed");
  EXPECT_EQ(Library().All().front().Gender, tgMale);
  EXPECT_EQ(Form->StatusLine(), "\"Renamed\" updated");

  Chosen = {Clips[1]};
  // No row is selected again after the save, so this also relies on the selection surviving it.
  Page().FBtnAddClip->click();
  EXPECT_EQ(Library().All().front().Clips.size(), 2u);

  Page().FLvVoices->topLevelItem(0)->setSelected(true);
  Answer = false;
  Page().FBtnDeleteVoice->click();
  EXPECT_EQ(Questions, std::vector<std::string>{"Delete voice \"Renamed\"? Its reference audio goes too."});
  // Two bindings now point at the voice, so the next question must list them. An empty airline is
  // shown as Default and an empty language as Auto.
  Form->Config().SetAirlineVoice("CCA", "en", tgFemale, Library().All().front().Id);
  Form->Config().SetDefaultVoice("", tgMale, Library().All().front().Id);
  Page().FBtnDeleteVoice->click();
  EXPECT_EQ(Questions.back(), "Delete voice \"Renamed\"? Its reference audio goes too.\n\nThese bindings go with it:\n"
                              "  • CCA · English · Female\n  • Default · Auto · Male");
  // Answer is still false: the question alone removes nothing.
  EXPECT_EQ(Library().Count(), 1);
  Answer = true;
  Page().FBtnDeleteVoice->click();
  EXPECT_EQ(Library().Count(), 0);
  EXPECT_EQ(Page().FLvVoices->topLevelItemCount(), 0);
  // is_empty throws for a missing path, so the clone folder itself must remain while everything in
  // it is gone.
  EXPECT_TRUE(fs::is_empty(Home.Path("clone")));
}

TEST_F(VoicesPageTest, ClonesFromWavAndMp3AndPreviewsTheSelectedVoice) {
  Page().FBtnPreviewVoice->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"Select a voice in the list first."});
  Notices.clear();
  Page().FEdName->setText("Spoken");
  Chosen = {KAVRO_FIXTURE_DIR "/speech.wav", KAVRO_FIXTURE_DIR "/speech.mp3"};
  Page().FBtnClone->click();
  Page().FEdName->setText("Second");
  Chosen = {Clips[0]};
  Page().FBtnClone->click();
  ASSERT_EQ(Library().Count(), 2);
  EXPECT_EQ(Asked, (std::vector<std::string>{KAVRO_FIXTURE_DIR "/speech.wav", KAVRO_FIXTURE_DIR "/speech.mp3", Clips[0].toStdString()}));
  const TVoiceInfo spoken = Library().All().front();
  ASSERT_EQ(spoken.Clips.size(), 2u);
  // The stored clip keeps its .mp3 extension, compared here as the last four characters of the
  // path.
  EXPECT_EQ(TVoiceLibrary::ClipPath(spoken.Clips[1]).substr(TVoiceLibrary::ClipPath(spoken.Clips[1]).size() - 4), ".mp3");

  Page().FLvVoices->topLevelItem(0)->setSelected(true);
  Form->Prompts().Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
  // The preview speaks whatever is in this memo, so the text has to be there before the click.
  Form->PageAs<TPreviewPage>(piPreview).FMemoText->setPlainText("Boarding now.");
  Page().FBtnPreviewVoice->click();
  TPreviewPage& preview = Form->PageAs<TPreviewPage>(piPreview);
  // Synthesis goes on after the click returns; the events must be pumped until it ends before the
  // sound and the result label are read.
  ASSERT_TRUE(test::PumpUntil([&] { return !preview.Working(); }));
  EXPECT_EQ(Form->Pages().currentWidget(), &preview);
  EXPECT_EQ(preview.Mode(), pmVoice);
  EXPECT_EQ(preview.Choice().VoiceId, spoken.Id);
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_FALSE(preview.LastWav().empty());
  EXPECT_NE(preview.FLblResult->text().toStdString().find("voice " + spoken.Display + " · "), std::string::npos);  // by its name
}

}  // namespace
}  // namespace kavro
