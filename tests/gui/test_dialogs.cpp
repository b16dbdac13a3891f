// The transcript and share dialogs, offscreen: what they accept, what they list and what
// they give back.
#include <cmath>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "dialogs/clip_text_dialog.h"
#include "dialogs/share_dialog.h"
#include "i18n/catalogue.h"
#include "prompts.h"
#include "support/temp_home.h"
#include "voices/voice_library.h"

namespace kavro {
namespace {

// Only a key press is sent, with no release, and it is the main Return key, not the keypad's
// Enter. sendEvent delivers it before returning, so a caller can check the outcome on the next
// line without running the event loop.
void PressEnter(QWidget* widget) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
}

class DialogTest : public ::testing::Test {
 protected:
  // The tests compare literal English captions, so the language is fixed before a dialog is built.
  // TearDown puts back the automatic choice, because the setting outlives the fixture.
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
};

TEST_F(DialogTest, TranscriptNeedsMoreThanBlanksAndKeepsInnerLineBreaks) {
  TClipTextForm form(nullptr, "gate.wav", "");
  EXPECT_FALSE(form.BtnOk->isEnabled());
  form.RichText->setPlainText("  \n\t \n ");
  EXPECT_FALSE(form.BtnOk->isEnabled());
  // click() on a disabled button does nothing, and a dialog's result starts out as Rejected, so
  // this shows that blank text was not accepted.
  form.BtnOk->click();
  EXPECT_EQ(form.result(), QDialog::Rejected);

  form.RichText->setPlainText("\n  Good morning,\nthis is gate four\n  boarding now.  \n\n");
  EXPECT_TRUE(form.BtnOk->isEnabled());
  form.BtnOk->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  // Blanks and line breaks are cut only at the two ends of the whole text. The two spaces before
  // "boarding" follow an inner line break and stay.
  EXPECT_EQ(form.Transcript(), "Good morning,\nthis is gate four\n  boarding now.");
}

TEST_F(DialogTest, MessageBoxesShowWordsFromOutsideAsPlainText) {
  TPrompts prompts = TPrompts::Dialogs(nullptr);
  std::vector<Qt::TextFormat> seen;
  QTimer closer;
  // Each message box runs its own event loop and holds up the test until it closes, so the timer
  // has to close it from inside. Each tick records the format of a visible box and answers Yes;
  // done() hides the box, so a later tick doesn't count it twice.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        seen.push_back(box->textFormat());
        box->done(QMessageBox::Yes);
      }
  });
  closer.start(20);
  const QString title = "<a href=\"file:///etc\">Gate</a>";  // a title a hub could send
  prompts.Information(title);
  prompts.Notice(title);
  EXPECT_TRUE(prompts.Question(title));
  // One entry for each of the three calls above. Under Qt's automatic format the title would be
  // taken for markup and shown as a link.
  EXPECT_EQ(seen, std::vector<Qt::TextFormat>(3, Qt::PlainText));
  // Enter or Escape on a question never confirms what it would destroy.
  const auto box = QuestionBox(nullptr, "Delete voice \"Gate agent\"?");
  EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
  EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::No));
}

class ShareDialogTest : public DialogTest {
 protected:
  // This hides the base SetUp, so it has to call it to get the English captions. The user ID is
  // stored before a form is built, as the forms fill their user field from it.
  void SetUp() override {
    DialogTest::SetUp();
    Config.ChangeSettings([](TSettings& s) { s.HubUserId = "ops-desk"; });
  }
  TVoiceInfo Clone(const std::string& name) {
    TPcmBuffer pcm;
    pcm.SampleRate = 16000;
    // One second of sound: 16000 samples at 16000 Hz. The pitch depends on the number of voices,
    // so clones differ in content: 0.05 radians per sample for the first, 0.10 for the second.
    for (int n = 0; n < 16000; ++n) pcm.Data.push_back(0.3f * std::sin(n * 0.05f * (1 + Library.Count())));
    return Library.AddClone({name, "en", tgFemale, {{PcmToWav(pcm), "Boarding now."}}, "", ""});
  }
  std::vector<std::string> Rows(const TShareForm& form) const {
    std::vector<std::string> rows;
    for (int i = 0; i < form.FList->count(); ++i) rows.push_back(form.FList->item(i)->text().toStdString());
    return rows;
  }

  // Members are built in this order and destroyed in reverse: the temporary home has to exist
  // before Config and Library, and Library is given Config.
  test::TTempHome Home;
  TAppConfig Config;
  TVoiceLibrary Library{Config};
  std::vector<std::string> Notices;
};

TEST_F(ShareDialogTest, EmptyListsSayWhyAndCannotUpload) {
  for (THubKind kind : {hkVoices, hkBroadcasts}) {
    TShareForm form(nullptr, kind, Config, Library);
    EXPECT_EQ(form.FList->count(), 0);
    EXPECT_FALSE(form.FBtnOk->isEnabled());
    EXPECT_EQ(form.FLblWhat->text().toStdString(), kind == hkVoices
                                                       ? "The voice library is empty — clone one first."
                                                       : "There are no broadcast bindings yet — set one up on the Broadcast tab.");
  }
  // A two-part key is a default binding, not an airline's, and is not listed.
  Config.SetDefaultVoice("en", tgFemale, "v-any");
  EXPECT_EQ(TShareForm(nullptr, hkBroadcasts, Config, Library).FList->count(), 0);
}

TEST_F(ShareDialogTest, ListsVoicesAndBindingsWithGoneVoicesStillChoosable) {
  const TVoiceInfo gate = Clone("Gate agent");
  Clone("Cabin");
  Config.SetAirlineVoice("CCA", "en", tgFemale, gate.Id);
  // No clone has this ID, so the binding points at a voice the library can't name.
  Config.SetAirlineVoice("CCA", "zh", tgMale, "v-deleted00000");

  TShareForm voices(nullptr, hkVoices, Config, Library);
  EXPECT_EQ(Rows(voices), (std::vector<std::string>{"Gate agent   [English / Female]   clips: 1",
                                                    "Cabin   [English / Female]   clips: 1"}));
  EXPECT_EQ(voices.FEdtUser->text(), "ops-desk");

  TShareForm bindings(nullptr, hkBroadcasts, Config, Library);
  const auto rows = Rows(bindings);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "CCA   English / Female   → Gate agent");
  EXPECT_EQ(rows[1], "CCA   中文 / Male   → (voice is gone)");
  bindings.FList->setCurrentRow(1);
  bindings.FEdtTitle->setText(" Old binding ");
  // The handler is called directly, so the dialog need not be shown. Row 1 is the binding whose
  // voice is gone, and it is still accepted.
  bindings.OnUploadClick();
  EXPECT_EQ(bindings.result(), QDialog::Accepted);
  TShareChoice choice;
  ASSERT_TRUE(bindings.Choice(choice));
  EXPECT_EQ(choice.Kind, hkBroadcasts);
  // The choice carries the binding's key, not the text of its row.
  EXPECT_EQ(choice.Picked, std::vector<std::string>{TAppConfig::AirlineKey("CCA", "zh", tgMale)});
  EXPECT_EQ(choice.Title, "Old binding");
  EXPECT_EQ(choice.UserId, "ops-desk");
}

TEST_F(ShareDialogTest, EnterRunsTheChecksInOrderAndFocusesWhatIsMissing) {
  Clone("Gate agent");
  TShareForm form(nullptr, hkVoices, Config, Library);
  // Collects the messages instead of opening a box that would wait for an answer.
  form.Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
  form.FEdtUser->clear();
  form.show();
  // Qt reports a focus widget only within the active window, so the focus checks below depend on
  // this.
  QApplication::setActiveWindow(&form);

  // Four presses, four notices. No row is picked, so the voice is asked for; then the user ID is
  // empty, then only blanks, which counts as empty; then the ID is good but the title is missing.
  // Each press stops at the first check that fails.
  PressEnter(form.FEdtTitle);
  form.FList->setCurrentRow(0);
  PressEnter(form.FEdtTitle);
  EXPECT_EQ(QApplication::focusWidget(), form.FEdtUser);
  form.FEdtUser->setText("  ");
  PressEnter(form.FEdtUser);
  form.FEdtUser->setText(" gate-4 ");
  PressEnter(form.FEdtNote);
  EXPECT_EQ(QApplication::focusWidget(), form.FEdtTitle);
  EXPECT_EQ(Notices, (std::vector<std::string>{"Pick a voice first — one per upload.",
                                               "The user ID cannot be empty — it is how others see who shared it.",
                                               "The user ID cannot be empty — it is how others see who shared it.",
                                               "The title cannot be empty."}));
  EXPECT_TRUE(form.isVisible());

  form.FEdtTitle->setText("Gate voice");
  form.FEdtNote->setText("  recorded at gate 4 ");
  PressEnter(form.FEdtTitle);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  TShareChoice choice;
  ASSERT_TRUE(form.Choice(choice));
  // User ID and note come back without their outer blanks.
  EXPECT_EQ(choice.UserId, "gate-4");
  EXPECT_EQ(choice.Note, "recorded at gate 4");
  EXPECT_EQ(choice.Picked, std::vector<std::string>{Library.All().front().Id});
}

}  // namespace
}  // namespace kavro
