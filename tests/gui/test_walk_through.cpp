// An operator's first session, click by click in the shown window: clone a voice from a WAV
// and an MP3, bind it to an airline in two languages, hear it by airline and by voice, copy
// a binding, export the airline, and import the file into a second, empty installation.
// The Xvfb run of this test uses a real X display.
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "main_form.h"
#include "pages/broadcast_page.h"
#include "pages/preview_page.h"
#include "pages/selectors.h"
#include "pages/voices_page.h"
#include "pump.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Keeps one window at a time and lets a test open a second installation after the first. The
// scripted dialogs never cancel, so an unexpected stop shows up in Notices or in a count.
class OperatorWalkThrough : public ::testing::Test {
 protected:
  void TearDown() override {
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  // Writes the configuration first, then builds the form from it, and sets the hooks before the
  // window is shown and can be clicked. The home must outlive the form opened on it.
  void Open(const test::TTempHome& home) {
    home.WriteText("data/config.json", nlohmann::json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}}}}.dump());
    Form = std::make_unique<TMainForm>();
    TPrompts& p = Form->Prompts();
    p.Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
    p.Information = [](const QString&) {};
    p.OpenFiles = [this](const QString&, bool) { return Chosen; };
    p.ClipText = [](const QString& file, QString& text) {
      text = file.endsWith(".mp3") ? "Gate twelve is now boarding." : "Flight KA321 to Frankfurt.";
      return true;
    };
    // Keeps the file name the page suggests and only moves it into Out, which is why the export is
    // later looked for as cca.cln.
    p.SaveFile = [this](const QString&, const QString& suggested) { return QString::fromStdString(Out.Path(suggested.toStdString())); };
    Form->show();
    QApplication::processEvents();
  }
  TVoicesPage& Voices() { return Form->PageAs<TVoicesPage>(piVoices); }
  TBroadcastPage& Broadcast() { return Form->PageAs<TBroadcastPage>(piBroadcast); }
  TPreviewPage& Preview() { return Form->PageAs<TPreviewPage>(piPreview); }
  // Binds the first voice in the list to CCA, female, in the given language, so at least one voice
  // must exist. All fields are set before the click, which reads them.
  void Bind(const char* language) {
    Form->ShowPage(piBroadcast);
    Broadcast().FCbAirline->setCurrentText("CCA");
    SelectLanguage(Broadcast().FCbLang, language);
    SelectGender(Broadcast().FCbGender, tgFemale);
    Broadcast().FCbVoice->setCurrentIndex(0);
    Broadcast().FBtnBind->click();
  }

  test::TTempHome Out;  // where the exported pack goes; outlives both installations
  std::unique_ptr<TMainForm> Form;
  QStringList Chosen;
  std::vector<std::string> Notices;
};

TEST_F(OperatorWalkThrough, CloneBindPreviewCopyExportAndImport) {
  // Held by pointer so that this installation can be removed halfway through the test.
  auto first = std::make_unique<test::TTempHome>();
  Open(*first);
  Form->ShowPage(piVoices);
  Voices().FEdName->setText("Gate agent");
  SelectLanguage(Voices().FCbLang, "en");
  SelectGender(Voices().FCbGender, tgFemale);
  Chosen = {KAVRO_FIXTURE_DIR "/speech.wav", KAVRO_FIXTURE_DIR "/speech.mp3"};
  Voices().FBtnClone->click();
  ASSERT_EQ(Voices().FLvVoices->topLevelItemCount(), 1);
  EXPECT_EQ(Voices().FLvVoices->topLevelItem(0)->text(4).toStdString(), "clips: 2");

  Bind("en");
  Bind("zh");
  ASSERT_EQ(Broadcast().FLvAirlines->topLevelItemCount(), 2);

  Preview().FMemoText->setPlainText("Flight KA321 is now boarding.");
  // A binding's key is airline, language and gender joined by colons; this picks the English one
  // of the two rows.
  Broadcast().SelectKey("CCA:en:female");
  Broadcast().FBtnPreviewAirline->click();
  EXPECT_EQ(Form->Pages().currentWidget(), &Preview());
  EXPECT_EQ(Preview().Mode(), pmAirline);
  ASSERT_TRUE(test::PumpUntil([&] { return !Preview().Working(); }));
  EXPECT_FALSE(Preview().LastWav().empty());

  Form->ShowPage(piVoices);
  Voices().FLvVoices->topLevelItem(0)->setSelected(true);
  Voices().FBtnPreviewVoice->click();
  // Mode and choice are set by the click itself, so they can be checked without waiting for the
  // sound.
  EXPECT_EQ(Preview().Mode(), pmVoice);
  EXPECT_EQ(Preview().Choice().VoiceId, Form->Node().Voices().All().front().Id);

  Form->ShowPage(piBroadcast);
  Broadcast().SelectKey("CCA:en:female");
  Broadcast().FBtnCopyBinding->click();
  // The copy gets the free gender slot "default" instead of overwriting its source, and becomes
  // the selected row. The airline now has three bindings.
  EXPECT_EQ(Broadcast().SelectedKey(), "CCA:en:default");
  Broadcast().FBtnExportCln->click();
  ASSERT_TRUE(fs::exists(Out.Path("cca.cln")));
  EXPECT_TRUE(Notices.empty()) << Notices.front();

  // The window goes before the folder it works in, and both go before the second installation
  // opens, so only the exported file is carried over.
  Form.reset();
  first.reset();
  test::TTempHome second;
  Open(second);
  EXPECT_EQ(Form->Node().Voices().Count(), 0);
  Chosen = {QString::fromStdString(Out.Path("cca.cln"))};
  Form->ShowPage(piBroadcast);
  Broadcast().FBtnImportCln->click();
  ASSERT_EQ(Form->Node().Voices().Count(), 1);
  EXPECT_EQ(Form->Node().Voices().All().front().Display, "Gate agent");
  EXPECT_EQ(Form->Node().Voices().All().front().Clips.size(), 2u);
  // Three rows: en:female, zh:female and the copy en:default. They share one voice, which the
  // import creates once, with both of its clips.
  EXPECT_EQ(Broadcast().FLvAirlines->topLevelItemCount(), 3);
  EXPECT_EQ(Voices().FLvVoices->topLevelItemCount(), 1);
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  // second is a local and is destroyed when this body ends, before TearDown runs, so the form has
  // to be closed here.
  Form.reset();
}

}  // namespace
}  // namespace kavro
