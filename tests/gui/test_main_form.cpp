/*
 * Drives the real main window, with the HTTP service it runs, through start, stop, close, quit,
 * reopening, language changes and logging, and tests the WAV player on its own. The fixture writes
 * a configuration into a temporary home before it builds the window, so the service comes up by
 * itself on a loopback port. Prompts are replaced by functions that record the text and return a
 * preset answer. Tests act through buttons, signals and handlers, run the event loop where an
 * effect arrives as an event, then check widgets, files or the health address. Only one window may
 * exist at a time, because they all use the same port.
 */
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "dialogs/clip_text_dialog.h"
#include "dialogs/share_dialog.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "dialogs/place_dialog.h"
#include "main_form.h"
#include "pages/preview_page.h"
#include "pages/hub_page.h"
#include "pages/log_page.h"
#include "pages/settings_page.h"
#include "platform/http_client.h"
#include "support/raw_http_server.h"
#include "support/temp_home.h"
#include "wav_player.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The port lies between 18000 and 18999, so test processes running side by side seldom meet:
// process 12345 gets 18345. Within one process it stays the same, so a window has to release it
// before the next one starts.
int TestPort() { return 18000 + static_cast<int>(getpid() % 1000); }

// Runs the event loop for about the given time without entering a blocking exec(). The short sleep
// keeps it from spinning, and a slow event handler can make it last longer. Queued signals, shows
// and closes take effect here.
void Pump(std::chrono::milliseconds ms = 50ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents();
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::string> TabTexts(QTabWidget& tabs) {
  std::vector<std::string> texts;
  for (int i = 0; i < tabs.count(); ++i) texts.push_back(tabs.tabText(i).toStdString());
  return texts;
}

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be on disk before the window is built. With autoStart on, the service is already
    // running when SetUp ends, and tests can call Health() at once.
    Home.WriteText("data/config.json", json{{"server", {{"port", TestPort()}, {"bind", "127.0.0.1"}, {"autoStart", true},
                                                         {"uiLanguage", "en"}, {"minimizeToTray", true}}}}
                                           .dump());
    Form = std::make_unique<TMainForm>();
    // Answer is read when the question comes up, not when the function is installed, so a test can
    // change it between two clicks. Without this replacement a modal box would hold up the test.
    Form->Prompts().Question = [this](const QString& question) {
      Questions.push_back(question.toStdString());
      return Answer;
    };
    Form->Prompts().Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
  }
  void TearDown() override {
    // The window goes here, not with the members: Answer, Questions and Notices are declared after
    // Form and would be destroyed before it, while its prompts still refer to them.
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  // Makes a real request over loopback, so a 200 means that the server answers, not merely that
  // the window believes it is running.
  long Health() {
    return HttpRequest("GET", "http://127.0.0.1:" + std::to_string(TestPort()) + "/v1/health", "", {}, {2000, 10000}).Status;
  }

  test::TTempHome Home;
  std::unique_ptr<TMainForm> Form;
  bool Answer = false;
  std::vector<std::string> Questions, Notices;
};

TEST_F(MainFormTest, OpensOnTheVoicesPageWithTheServiceRunning) {
  EXPECT_EQ(TabTexts(Form->Pages()), (std::vector<std::string>{"Service", "Preview", "Voices", "Broadcast", "Community hub",
                                                                "Cache", "Models", "Log", "Settings"}));
  EXPECT_EQ(Form->Pages().currentWidget(), &Form->PageAs<TPage>(piVoices));
  // The table alone decides where a page stands and what its tab says.
  const auto table = PageTable();
  ASSERT_EQ(static_cast<int>(table.size()), Form->Pages().count());
  for (int i = 0; i < Form->Pages().count(); ++i) {
    EXPECT_EQ(Form->Pages().widget(i), &Form->PageAs<TPage>(table[i].Id));
    EXPECT_EQ(Form->Pages().tabText(i).toStdString(), Tr(table[i].Caption));
  }
  Form->ShowPage(piLog);
  EXPECT_EQ(Form->Pages().currentWidget(), &Form->PageAs<TPage>(piLog));
  Form->ShowPage(kStartPage);
  // No events have been run yet, so the status text is still the first one.
  EXPECT_EQ(Form->StatusText().text().toStdString(), "Starting…");
  // The data folder tells two installations apart.
  const std::string folder = std::filesystem::path(TAppConfig::DataDir()).parent_path().string();
  EXPECT_EQ(Form->windowTitle().toStdString(), "KAVRO — Fish S2 Pro Speech Service — " + folder);
  EXPECT_TRUE(Form->Http().Running());
  EXPECT_EQ(Health(), 200);
  // Called by hand instead of waiting for the timer. It brings the state label and the Start and
  // Stop buttons into line with the server, and is needed again after Stop below.
  Form->OnTimer();
  TServicePage& page = Form->ServicePage();
  EXPECT_EQ(page.FLblState->text().toStdString(), "Status: running — " + Form->EndpointUrl());
  EXPECT_EQ(Form->EndpointUrl(), "http://127.0.0.1:" + std::to_string(TestPort()));
  EXPECT_FALSE(page.FBtnStart->isEnabled());
  EXPECT_TRUE(page.FBtnStop->isEnabled());
  EXPECT_EQ(page.FBtnQuickModel->text().toStdString(), "Download recommended model (4.53 GB)");
  EXPECT_NE(page.FMemoUsage->toPlainText().toStdString().find("# Listening on 127.0.0.1 only"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; what follows the queue length may vary.
  EXPECT_EQ(Form->StatusLine().rfind("queue 0 · ", 0), 0u);

  Answer = false;  // the one-click download asks first; No fetches nothing
  page.FBtnQuickModel->click();
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0].rfind("About to download 4.53 GB in total:\n· model s2-pro-q6_k.gguf (4.53 GB)", 0), 0u);
  // The label would begin with "Connecting" had the download started despite the No.
  EXPECT_FALSE(Form->findChild<QLabel*>("FLblDownload")->text().startsWith("Connecting"));

  page.FBtnStop->click();
  Form->OnTimer();
  EXPECT_EQ(page.FLblState->text().toStdString(), "Status: stopped");
  EXPECT_TRUE(page.FBtnStart->isEnabled());
  // The menu never opens in this test, so its signal is sent by hand before the enabled states of
  // its actions are read.
  emit Form->Tray().Menu()->aboutToShow();
  const auto actions = Form->Tray().Menu()->actions();
  EXPECT_TRUE(actions[2]->isEnabled());   // Start
  EXPECT_FALSE(actions[3]->isEnabled());  // Stop
  // Starting again on the same port shows that Stop had released it.
  page.FBtnStart->click();
  EXPECT_EQ(Health(), 200);
}

TEST_F(MainFormTest, CloseKeepsServingAndQuitAsksFirst) {
  Form->show();
  Pump();
  Answer = false;
  // What closing does depends on the desktop. With a tray the window hides without a question;
  // without one it asks, and the No set above keeps it open. The service has to answer in both
  // cases.
  Form->close();
  Pump();
  if (Form->Tray().Available()) {
    EXPECT_TRUE(Form->isHidden() && Form->Tray().IconVisible());
    EXPECT_TRUE(Questions.empty());
    Form->OnTrayClick();
  } else {
    // A hidden window without a tray icon could never come back: Close asks as Quit does.
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_EQ(Questions[0], "The service is still running. Quit anyway?");
    EXPECT_TRUE(Form->isVisible());
    // Drops the question from Close, so the count of one below belongs to the Quit button alone.
    Questions.clear();
  }
  EXPECT_EQ(Health(), 200);

  Answer = false;
  Form->ServicePage().FBtnQuit->click();
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0], "The service is still running. Quit anyway?");
  EXPECT_TRUE(Form->Http().Running());
  EXPECT_EQ(Health(), 200);
  // The same button again, now answered Yes: this time the window goes.
  Answer = true;
  Form->ServicePage().FBtnQuit->click();
  Pump();
  EXPECT_FALSE(Form->isVisible());
}

TEST_F(MainFormTest, WithCloseToTrayOffCloseAsksLikeQuit) {
  // Overrides the fixture's minimizeToTray before the window is closed. Close then asks whether or
  // not the desktop has a tray, so this test needs no branch for it.
  Form->Config().ChangeSettings([](TSettings& s) { s.MinimizeToTray = false; });
  Form->show();
  Pump();
  Answer = false;
  Form->close();
  Pump();
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0], "The service is still running. Quit anyway?");
  EXPECT_TRUE(Form->isVisible());
  EXPECT_FALSE(Form->Tray().IconVisible());
  Answer = true;
  Form->close();
  Pump();
  EXPECT_FALSE(Form->isVisible());
}

TEST_F(MainFormTest, TheWindowOpensWhereItWasOnThePageItShowed) {
  Form->show();
  Pump();
  Form->resize(700, 500);
  Form->ShowPage(piCache);
  Pump();
  Answer = true;
  Form->ServicePage().FBtnQuit->click();
  Pump();
  // The state file is there once Quit has gone through, while the window object still exists.
  ASSERT_TRUE(fs::exists(Home.Path("data/window.json")));
  // The old window has to go first: plain assignment would build the new one while the old still
  // held the port. The new window lacks the prompt functions from SetUp, so nothing from here on
  // may raise a question.
  Form.reset();
  Form = std::make_unique<TMainForm>();
  EXPECT_EQ(Form->Pages().currentWidget(), &Form->PageAs<TPage>(piCache));
  EXPECT_EQ(Form->size(), QSize(700, 500));

  // A file that is no state at all opens the window as on a first start.
  Form.reset();
  // An array that is never closed, so it doesn't parse as JSON. It is written after the old window
  // is gone, so nothing that window might save can replace it.
  Home.WriteText("data/window.json", "[1, 2");
  Form = std::make_unique<TMainForm>();
  EXPECT_EQ(Form->Pages().currentWidget(), &Form->PageAs<TPage>(kStartPage));
}

// Runs for real only where a tray exists (the Xvfb run starts a tray host).
TEST_F(MainFormTest, CloseToTrayHidesAndTheIconBringsItBack) {
  if (!Form->Tray().Available()) GTEST_SKIP() << "no system tray on this display";
  Form->show();
  Pump();
  Form->close();
  Pump();
  EXPECT_TRUE(Form->isHidden());
  EXPECT_TRUE(Form->Tray().IconVisible());
  EXPECT_EQ(Health(), 200);
  emit Form->Tray().Menu()->aboutToShow();
  EXPECT_TRUE(Form->Tray().Menu()->actions()[0]->isEnabled());  // "Show window" while hidden
  // Stands in for a click on the icon. The window comes back and the icon goes, the reverse of
  // what Close did.
  Form->OnTrayClick();
  Pump();
  EXPECT_TRUE(Form->isVisible());
  EXPECT_FALSE(Form->Tray().IconVisible());
}

TEST_F(MainFormTest, LanguageSwitchRetranslatesEverything) {
  QComboBox& box = Form->UiLanguageBox();
  EXPECT_EQ(box.currentText().toStdString(), "English");
  // Qt sends activated only for a choice made by the user, not when code changes the index, so the
  // test emits it with the index of the entry.
  emit box.activated(box.findText("日本語"));
  EXPECT_EQ(TabTexts(Form->Pages())[0], "サービス");
  // Qt's own buttons and dialogs follow, from the translations that come with Qt.
  EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "&Yes"), "&Yes");
  EXPECT_EQ(Form->ServicePage().FBtnQuit->text().toStdString(), "終了");
  EXPECT_EQ(Form->Tray().Menu()->actions()[0]->text().toStdString(), "ウィンドウを表示");
  // The automatic entry is translated like other text, while the languages keep their own names.
  // That is why 中文 and English can still be found after each switch.
  EXPECT_EQ(box.itemText(0).toStdString(), "自動");
  emit box.activated(box.findText("中文"));
  EXPECT_EQ(TabTexts(Form->Pages())[8], "设置");
  EXPECT_EQ(Form->ServicePage().FLblUsage->text().toStdString(), "客户端如何连接");
  EXPECT_EQ(Form->windowTitle().toStdString(),
            "KAVRO —— Fish S2 Pro 语音服务 — " + std::filesystem::path(TAppConfig::DataDir()).parent_path().string());
  emit box.activated(box.findText("English"));
  // For English the source text comes back unchanged, so the translations loaded for the earlier
  // languages no longer apply.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), "&Yes");
  EXPECT_EQ(Form->ServicePage().FLblEndpoint->text().toStdString(), "Endpoint");
  EXPECT_EQ(Form->Tray().Menu()->actions()[5]->text().toStdString(), "Quit");
  // The space after the colon matters: the fixture wrote this file in compact form, without one,
  // so a match shows that the switch saved the settings anew.
  EXPECT_NE(Home.ReadText("data/config.json").find("\"uiLanguage\": \"en\""), std::string::npos);
}

TEST_F(MainFormTest, LogLinesArriveThroughTheEventLoopAndStopAtClose) {
  // join() makes sure the line has been logged before the event loop runs, and the Pump then
  // brings it to the memo on the GUI thread.
  std::thread([] { TAppLog::Info("test", "from a worker thread"); }).join();
  Pump();
  auto* memo = Form->findChild<QPlainTextEdit*>("FMemoLog");
  ASSERT_NE(memo, nullptr);
  EXPECT_NE(memo->toPlainText().toStdString().find("test: from a worker thread"), std::string::npos);
  // No Pump follows before the window is destroyed, so the line is still waiting at that moment.
  // The test passes if delivering it afterwards does no harm.
  std::thread([] { TAppLog::Info("test", "queued just before the window goes"); }).join();
  Form.reset();
  Pump();  // the queued line finds no window and is dropped
}

// With KAVRO_SCREENSHOT_DIR set, saves the Service page in each language for a look by eye.
TEST_F(MainFormTest, ScreenshotsOnRequest) {
  const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "KAVRO_SCREENSHOT_DIR not set";
  TVoiceCloneSpec spec;
  spec.Display = "Gate agent";
  spec.Language = "zh";
  spec.Gender = tgFemale;
  spec.Clips.push_back({PcmToWav(TPcmBuffer::Silence(16000, 6000)), "各位旅客请注意，本次航班即将登机"});
  const TVoiceInfo voice = Form->Service().CloneVoice(spec);
  Form->Config().SetAirlineVoice("CCA", "zh", tgFemale, voice.Id);
  // No voice has this ID, so the pictures also show a binding whose voice is gone. The English
  // default below does the same.
  Form->Config().SetAirlineVoice("ANA", "ja", tgAuto, "v-gone");
  Form->Config().SetDefaultVoice("zh", tgFemale, voice.Id);
  Form->Config().SetDefaultVoice("en", tgMale, "v-gone");
  Form->PageAs<TPage>(piBroadcast).Refresh();
  // A cached line, log rows and a hub list to show.
  Form->Service().Synthesize(TTtsRequest::Make("各位旅客请注意，CA981 航班现在开始登机", "zh", tgFemale, 1.0f));
  TRequestLog request;
  request.Time = NowLocal();
  request.Peer = "10.0.0.7";
  request.Language = "zh";
  request.Voice = voice.Display;
  request.Status = 200;
  request.ElapsedMs = 412;
  request.AudioMs = 3200;
  request.Note = "airline CCA";
  Form->PageAs<TLogPage>(piLog).AddRequest(request);
  // A local server plays the hub and gives the same three entries to every request. It has to live
  // until the refresh has finished.
  test::TRawHttpServer hub([](const test::TRawRequest&, test::TRawConnection& c) {
    c.Reply(200, R"json({"ok":true,"items":[
      {"id":"a1","userId":"成田ops","title":"搭乗案内(女性)","language":"ja","gender":"female","voices":1,"downloads":12,
       "createdAt":"2026-11-02T08:00:00Z","url":"http://127.0.0.1:9/a1","note":"羽田 T3 で録音"},
      {"id":"b1","userId":"pvg-desk","title":"登机广播 男声","language":"zh","gender":"male","voices":1,"downloads":3,
       "createdAt":"2026-10-20T08:00:00Z","url":"http://127.0.0.1:9/b1","note":"浦东 T2"},
      {"id":"c1","userId":"lhr","title":"Gate calls","language":"en","gender":"female","voices":2,"downloads":40,
       "createdAt":"2026-09-01T08:00:00Z","url":"http://127.0.0.1:9/c1","note":""}]})json");
  });
  Form->Config().ChangeSettings([&](TSettings& s) { s.Online.HubUrl = hub.Base() + "/API/hub.php"; });
  Form->PageAs<THubPage>(piHub).OnHubRefreshClick();
  // The refresh runs on after the click handler returns, so the loop keeps handling events until
  // the page is no longer busy, for ten seconds at most.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (Form->PageAs<THubPage>(piHub).Busy() && std::chrono::steady_clock::now() < end) Pump(50ms);
  Form->show();
  Form->PageAs<TSettingsPage>(piSettings).FBtnAdvanced->click();  // the advanced panel open
  QComboBox& box = Form->UiLanguageBox();
  // One full round of pictures per language. Whatever a round changes, such as window size,
  // template and preview mode, it has to put back, or the next language starts from a different
  // state.
  for (const char* lang : {"中文", "日本語", "English"}) {
    emit box.activated(box.findText(lang));
    for (TPageId id : {piService, piPreview, piVoices, piBroadcast, piHub, piCache, piModels, piLog, piSettings}) {
      Form->ShowPage(id);
      Pump(200ms);
      // The name joins the page ID and the index of the selected language, which keeps pages and
      // languages apart.
      EXPECT_TRUE(Form->grab().save(QString(dir) + "/page" + QString::number(id) + "-" + QString::number(box.currentIndex()) +
                                    ".png"));
    }
    const QString suffix = "-" + QString::number(box.currentIndex()) + ".png";
    // The page with the most controls at the window's smallest size.
    const QSize size = Form->size();
    Form->resize(Form->minimumSize());
    Form->ShowPage(piBroadcast);
    Pump(200ms);
    EXPECT_TRUE(Form->grab().save(QString(dir) + "/broadcast-min" + suffix));
    Form->resize(size);
    auto& preview = Form->PageAs<TPreviewPage>(piPreview);
    preview.SetMode(pmAnnouncement);
    preview.FEdAnnText[0]->setText("各位旅客请注意，CA981 航班现在开始登机");
    preview.FEdAnnText[1]->setText("Flight CA981 to Frankfurt is now boarding at gate B12");
    Form->ShowPage(piPreview);
    Pump(200ms);
    EXPECT_TRUE(Form->grab().save(QString(dir) + "/preview-announcement" + suffix));
    // Stops the test if the template is not found, because the slot fields below are used without
    // a null check.
    ASSERT_TRUE(preview.SelectTemplate("gate_change"));
    for (const auto& [slot, value] : std::vector<std::pair<std::string, QString>>{
             {"airline", "CCA"}, {"flight", "CA981"}, {"destination", "FRA"}, {"old_gate", "A3"}, {"gate", "B12"}})
      preview.SlotEdit(slot)->setText(value);
    Pump(200ms);
    EXPECT_TRUE(Form->grab().save(QString(dir) + "/preview-template" + suffix));
    Form->resize(Form->minimumSize());
    preview.SlotEdit("destination")->setText("ZAG");  // a place places.json lacks
    Pump(200ms);
    EXPECT_TRUE(Form->grab().save(QString(dir) + "/preview-template-min" + suffix));
    // Undoes the unknown place and the small size before the template is cleared.
    preview.SlotEdit("destination")->setText("FRA");
    Form->resize(size);
    preview.FCbTemplate->setCurrentIndex(0);
    // The handler is called directly after the index is set, so the page follows the change before
    // the mode is switched back.
    preview.OnTemplateChange();
    preview.SetMode(pmDefault);
    // This and the dialogs below are stack objects with the main window as parent. They leave
    // scope while Form still exists, so the parent never tries to delete them. They are opened
    // with show(), which returns at once and lets the pictures be taken.
    TClipTextForm clip(Form.get(), "/srv/announcements/recordings/2026/gate-4-boarding-call-female.wav",
                       QString::fromStdString(spec.Clips.front().Text));
    clip.show();
    Pump(200ms);
    EXPECT_TRUE(clip.grab().save(QString(dir) + "/clip-text" + suffix));
    // The advanced settings, which the page's scroll area hides below the fold.
    QWidget* rate = Form->PageAs<TSettingsPage>(piSettings).FEdRateLimit;
    EXPECT_TRUE(rate->parentWidget()->grab().save(QString(dir) + "/settings-advanced" + suffix));
    TPlaceForm place(Form.get(), {true, "ZAG", {{"en", "Zagreb"}}});
    place.show();
    Pump(200ms);
    EXPECT_TRUE(place.grab().save(QString(dir) + "/place" + suffix));
    // The forms list the voice and the bindings set up at the start, including those whose voice
    // is gone.
    for (THubKind kind : {hkVoices, hkBroadcasts}) {
      TShareForm share(Form.get(), kind, Form->Config(), Form->Node().Voices());
      share.show();
      Pump(200ms);
      EXPECT_TRUE(share.grab().save(QString(dir) + "/share" + QString::number(kind) + suffix));
    }
  }
}

TEST(WavPlayer, RefusesWithoutSoundAndNeverCrashes) {
  TWavPlayer player;
  std::int64_t now = 1000;
  // The player takes its time from this variable, so the test moves the clock without waiting.
  player.Tick = [&now] { return now; };
  // Empty data is refused and leaves the player idle, whether or not there is a sound device.
  EXPECT_FALSE(player.Play({}, 100));
  EXPECT_FALSE(player.Playing());
  // Both outcomes are valid, as the machine may have no sound device; a refusal must leave the
  // player idle.
  if (!player.Play(PcmToWav(TPcmBuffer::Silence(16000, 200)), 200)) {
    EXPECT_FALSE(player.Playing());  // no audio device here: refused, nothing else happens
    return;
  }
  // playing until the expected end, whatever the device does
  now = 1100;
  // Playback began at 1000 with a length of 200. At 1100 half of it has passed, so it is still
  // playing; at 1300 it is past its expected end.
  EXPECT_TRUE(player.Playing());
  now = 1300;
  EXPECT_FALSE(player.Playing());
  // Stopping after the sound has ended is allowed and changes nothing.
  player.Stop();
  EXPECT_FALSE(player.Playing());
}

}  // namespace
}  // namespace kavro
