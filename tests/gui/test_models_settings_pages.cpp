// The Models and Settings pages in the real window, offscreen, against a local stand-in
// model host, the stand-in inference server and the stand-in GPU libraries.
#include <atomic>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/s2_local_engine.h"
#include "i18n/catalogue.h"
#include "main_form.h"
#include "platform/http_client.h"
#include "pages/models_page.h"
#include "pages/settings_page.h"
#include "pages/service_page.h"
#include "prompt_log.h"
#include "pump.h"
#include "support/raw_http_server.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::PumpUntil;
using namespace std::chrono_literals;

// Serves 6 MiB for every path; while Slow is set, 1 MiB at once and then a trickle.
class TModelHost {
 public:
  // The handler captures this and may run as soon as the server is up. FServer is declared last,
  // so Served and Slow exist before it starts and outlive it when the host is destroyed.
  TModelHost() : FServer([this](const test::TRawRequest& r, test::TRawConnection& c) { Serve(r, c); }) {}
  std::string Served = std::string(6u << 20, 'm');
  // Atomic because the test changes it while a request may be in progress. Serve() reads it once
  // for each request, so a change takes effect with the next request and not in the middle of a
  // running one.
  std::atomic<bool> Slow{false};
  std::string Base() const { return FServer.Base(); }
  std::vector<test::TRawRequest> Requests() const { return FServer.Requests(); }

 private:
  // Does not look at the path, so the tokenizer and the model come out at the same size. The start
  // asked for must not lie beyond the end of Served, where substr() throws.
  void Serve(const test::TRawRequest& r, test::TRawConnection& c) {
    std::size_t from = 0;
    const std::string range = r.Header("range");
    // For "bytes=1048576-" substr(6) leaves "1048576-", and stoul() stops at the dash and gives
    // 1048576. The answer is then a 206 with the remaining 5 MiB. Without the header from stays 0
    // and the whole body goes out with a 200.
    if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
    const std::string body = Served.substr(from);
    c.Write(std::string(from ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    // The first 1 MiB lets the progress bar move at once. The other 5 MiB of a full body go out as
    // 640 pieces of 8192 bytes with 20 ms after each, at least 12.8 seconds, which leaves time to
    // cancel and still fits the 30 seconds PumpUntil() waits by default. When Slow is off, first
    // equals the size and the loop does not run.
    const std::size_t first = Slow ? std::min<std::size_t>(body.size(), 1u << 20) : body.size();
    if (!c.Write(body.substr(0, first))) return;
    for (std::size_t at = first; at < body.size(); at += 8192) {
      // A cancelled download closes the connection; the failed write then ends the handler instead
      // of letting it sleep through the rest.
      if (!c.Write(body.substr(at, 8192))) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  test::TRawHttpServer FServer;
};

// A port nothing listens on right now.
int FreePort() {
  // The port in the zeroed address is 0, so bind() lets the system choose a free one and
  // getsockname() reads back which it was. The socket is closed before returning, so nothing
  // reserves the number and callers should use it soon.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Shared ground for tests of the Models and Settings pages. Unlike SetUp(), which just writes the
// settings, Open() is left to each test, because some must first put an engine or GPU files in
// place for the window to find.
class PagesTest : public ::testing::Test {
 protected:
  // Main host and mirror both point at the local host, so whichever source is chosen, a model
  // download stays on this machine.
  void SetUp() override {
    Home.WriteText("data/config.json", nlohmann::json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}, {"bind", "127.0.0.1"}}},
                                                      {"online",
                                                       {{"modelHost", Host.Base()},
                                                        {"modelMirror", Host.Base()},
                                                        {"modelRepository", "org/s2"}}}}
                                           .dump());
  }
  // Also used to restart the window within a test; reset Form first, or two windows exist for a
  // moment. The port is set to 0 after the window is built, so what the pages loaded while being
  // built still comes from the file.
  void Open() {
    Form = std::make_unique<TMainForm>();
    Log.Install(Form->Prompts());
    Form->Config().ChangeSettings([](TSettings& s) { s.Port = 0; });  // any free port until a test picks one
  }
  // Log is declared after Form and would be destroyed first, so the window is closed here while
  // its prompts can still reach the log.
  void TearDown() override {
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  TModelsPage& Models() { return Form->PageAs<TModelsPage>(piModels); }
  TSettingsPage& Settings() { return Form->PageAs<TSettingsPage>(piSettings); }
  std::string Status() { return Form->StatusLine(); }

  TModelHost Host;
  test::TTempHome Home;
  std::unique_ptr<TMainForm> Form;
  test::TPromptLog Log;
  // These three are references into Log, so clearing Notices clears the log's own list. Log has to
  // stay declared above them.
  std::vector<std::string>& Notices = Log.Notices;
  std::vector<std::string>& Questions = Log.Questions;
  std::vector<std::string>& Opened = Log.Opened;
};

TEST_F(PagesTest, DownloadCancelResumeThenApplyRestartsTheEngineWithIt) {
  // The engine program is linked into place before the window opens.
  fs::create_directories(Home.Path("engine"));
  fs::create_symlink(KAVRO_STANDIN, Home.Path("engine/s2"));
  Open();
  Form->ShowPage(piModels);
  EXPECT_EQ(Models().FLblProgress->text(), "Idle");
  EXPECT_FALSE(Models().FBtnCancelDownload->isEnabled());
  // The single entry is the automatic choice, not a model. It keeps index 0, and installed models
  // follow from index 1.
  EXPECT_EQ(Models().FCbInstalled->count(), 1);
  EXPECT_NE(Models().FLblModelState->text().toStdString().find("Installed     0 (none yet"), std::string::npos);

  // The first variant is the one at index 0 of the selector, so its file name is what the
  // question, the label and the files below must show.
  const TModelVariant variant = ModelVariants().front();
  Models().FCbQuant->setCurrentIndex(0);
  // The primary host is the default; the mirror is the second choice.
  EXPECT_EQ(Models().FCbSource->currentIndex(), 0);
  EXPECT_TRUE(Models().FCbSource->itemText(1).startsWith("Mirror"));
  // Set before the click, because the host reads it when a request arrives.
  Host.Slow = true;
  Models().FBtnDownload->click();
  ASSERT_EQ(Questions.size(), 1u);
  // rfind() with position 0 matches at the very start or not at all, so this checks how the text
  // begins and leaves open the size that follows.
  EXPECT_EQ(Questions[0].rfind("Download " + variant.FileName + " (", 0), 0u) << Questions[0];
  EXPECT_NE(Questions[0].find("Source: " + Host.Base()), std::string::npos);
  EXPECT_FALSE(Models().FBtnDownload->isEnabled());
  EXPECT_TRUE(Models().FBtnCancelDownload->isEnabled());
  // The tokenizer comes first; cancel once the model itself is on its way.
  ASSERT_TRUE(PumpUntil([&] {
    // The progress bar alone could be showing the tokenizer, so the label must name the model as
    // well. A cancel before that would leave no partial model to resume.
    return Models().FPbDownload->value() > 0 && Models().FLblProgress->text().contains(Q(variant.FileName));
  }));
  Models().FBtnCancelDownload->click();
  // The Download button coming back is the sign that the cancelled work has ended. The size of the
  // partial file is read after that, when it no longer grows.
  ASSERT_TRUE(PumpUntil([&] { return Models().FBtnDownload->isEnabled(); }));
  EXPECT_FALSE(Models().FBtnCancelDownload->isEnabled());
  const std::string partial = Home.Path("models/" + variant.FileName + ".part");
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, Host.Served.size());
  // The model gets its final name once it is complete; until then the data stays under the .part
  // name, where the next download looks for it.
  EXPECT_FALSE(fs::exists(Home.Path("models/" + variant.FileName)));

  Host.Slow = false;
  Models().FBtnDownload->click();
  ASSERT_TRUE(PumpUntil([&] { return Models().FBtnDownload->isEnabled(); }));
  EXPECT_EQ(fs::file_size(Home.Path("models/" + variant.FileName)), Host.Served.size());
  // The second download asks for what is missing. Had 1048576 bytes been kept, the header would be
  // "bytes=1048576-", the host would send 5242880 more, and the joined file would have the full
  // 6291456.
  EXPECT_EQ(Host.Requests().back().Header("range"), "bytes=" + std::to_string(kept) + "-");
  ASSERT_EQ(Models().FCbInstalled->count(), 2);
  EXPECT_NE(Models().FLblModelState->text().toStdString().find("Tokenizer     ready"), std::string::npos);

  Models().FCbInstalled->setCurrentIndex(1);
  Models().FBtnApplyModel->click();
  EXPECT_EQ(Form->Config().Settings().Engine.ModelFile, variant.FileName);
  EXPECT_FALSE(Form->Config().Settings().Engine.UseMirror);
  EXPECT_EQ(Status(), "Switched to " + variant.FileName + "; restarting the engine…");
  // The status line changes with the click, but the engine comes up in the background, so the path
  // of the loaded model is checked once it reports ready.
  ASSERT_TRUE(PumpUntil([&] { return Form->Node().Engines().Health().Ready; }));
  EXPECT_EQ(Form->Node().Engines().Local()->ModelPath(), Home.Path("models/" + variant.FileName));

  // Unloading asks first and gives the memory back; loading brings the engine back.
  Form->ServicePage().FBtnUnload->click();
  EXPECT_EQ(Questions.back().rfind("Unload the model and give the memory back?\n\n", 0), 0u) << Questions.back();
  EXPECT_TRUE(Form->Node().Engines().Unloaded());
  EXPECT_EQ(Status(), "Model unloaded — memory released");
  Form->OnTimer();  // the statistics wait until the message could be read
  EXPECT_EQ(Status(), "Model unloaded — memory released");
  // The same button loads the model again after it has unloaded it.
  Form->ServicePage().FBtnUnload->click();
  EXPECT_FALSE(Form->Node().Engines().Unloaded());
  EXPECT_EQ(Status(), "Loading the model...");
  // The engine line follows the engine by itself, on both pages, once it is ready again.
  ASSERT_TRUE(PumpUntil([&] { return Form->Node().Engines().Health().Ready; }));
  EXPECT_TRUE(PumpUntil(
      [&] {
        // Both labels must have dropped the loading text. No tick is run by hand here: PumpUntil()
        // runs the event loop, and the window's own updates have five seconds to do it.
        return !Form->ServicePage().FLblEngine->text().contains("loading the model") &&
               !Models().FLblModelState->text().contains("loading the model");
      },
      std::chrono::seconds(5)))
      << Form->ServicePage().FLblEngine->text().toStdString();

  Models().FCbInstalled->setCurrentIndex(0);
  Models().FBtnApplyModel->click();
  // An empty file name stands for the automatic choice.
  EXPECT_EQ(Form->Config().Settings().Engine.ModelFile, "");
  EXPECT_EQ(Status(), "Back to auto model pick; restarting the engine…");
  EXPECT_TRUE(Notices.empty()) << Notices.front();
}

TEST_F(PagesTest, SaveAndApplyMovesTheApiAndEverySettingSurvivesARestart) {
  Open();
  auto& page = Settings();
  // The service is started first, so that saving has to move a running API to the new port and not
  // merely store a number.
  Form->ServicePage().OnStartClick();
  ASSERT_TRUE(Form->Http().Running());
  const int port = FreePort();
  page.FEdPort->setText(QString::number(port));
  // The numbers in these fields all differ from one another, so two settings swapped on the way to
  // the file or back would show in the list compared after the restart.
  page.FEdRateLimit->setText("120");
  page.FEdTimeout->setText("600000");
  page.FEdTemperature->setText("0.7");
  page.FEdTopP->setText("0.9");
  page.FEdTopK->setText("12");
  page.FEdMaxText->setText("300");
  page.FEdQueueLimit->setText("8");
  page.FEdCacheCap->setText("64");
  page.FEdGpuLayers->setText("20");
  page.FEdThreads->setText("3");
  page.FEdMaxTokens->setText("2048");
  page.FEdExtraArgs->setText(" --flash-attn ");
  page.FCkCloseToTray->setChecked(false);
  page.FCkCache->setChecked(false);
  page.FCkAutoDefault->setChecked(false);
  page.FCbSpeedMode->setCurrentIndex(2);
  page.FBtnSaveSettings->click();
  EXPECT_EQ(Status(), "Settings saved");
  ASSERT_TRUE(Form->Http().Running());
  std::string body, error;
  // Running() does not say where the service listens; a request to the new port does.
  EXPECT_TRUE(FetchText("http://127.0.0.1:" + std::to_string(port) + "/v1/health", body, error)) << error;

  const TSettings saved = Form->Config().Settings();
  EXPECT_EQ(saved.Port, port);
  EXPECT_EQ(saved.RateLimitPerMinute, 120);
  EXPECT_EQ(saved.RequestTimeoutMs, 600000);
  EXPECT_EQ(saved.Engine.Temperature, 0.7f);
  EXPECT_EQ(saved.SpeedMode, smLocalResample);
  EXPECT_FALSE(saved.MinimizeToTray);

  // A refused value (a typo, out of range, a port another program listens on) leaves the
  // settings, the file and the running service as they were.
  const int busy = FreePort();
  // Takes the port and listens without accepting anything, which is enough to keep it in use until
  // the close() after the loop.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(busy));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a listener in place the third case would be a valid port and the save would go
  // through, so the test stops here if the port could not be taken.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // The whole text is kept, so that a refused save can be shown to leave the file exactly as it
  // was.
  const std::string file = Home.ReadText("data/config.json");
  const struct {
    std::string port;
    std::string fault;
  } refusals[] = {
      {"abc", "\"Port\" must be a whole number from 1 to 65535, not \"abc\""},
      {"70000", "\"Port\" must be a whole number from 1 to 65535, not \"70000\""},
      {std::to_string(busy), "port " + std::to_string(busy) + " is already in use."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.port);
    Notices.clear();
    page.FEdPort->setText(QString::fromStdString(r.port));
    // A valid change goes along with each refused port. It must not be stored either: saving takes
    // all the fields or none, so TopK stays at 12.
    page.FEdTopK->setText("99");
    page.FBtnSaveSettings->click();
    ASSERT_EQ(Notices.size(), 1u);
    EXPECT_EQ(Notices[0].rfind(r.fault, 0), 0u) << Notices[0];
    EXPECT_TRUE(Form->Http().Running());
    EXPECT_EQ(Form->Http().BoundPort(), port);
    EXPECT_EQ(Form->Config().Settings().Engine.TopK, 12);
    EXPECT_EQ(Home.ReadText("data/config.json"), file);
  }
  close(blocker);
  EXPECT_TRUE(FetchText("http://127.0.0.1:" + std::to_string(port) + "/v1/health", body, error)) << error;
  Notices.clear();

  std::vector<std::string> shown;
  // The first window has to be gone before Open() builds the next, as it still holds the port and
  // the settings.
  Form.reset();
  Open();
  for (QLineEdit* edit : {Settings().FEdPort, Settings().FEdRateLimit, Settings().FEdTimeout, Settings().FEdTemperature,
                          Settings().FEdTopP, Settings().FEdTopK, Settings().FEdMaxText, Settings().FEdQueueLimit,
                          Settings().FEdCacheCap, Settings().FEdGpuLayers, Settings().FEdThreads, Settings().FEdMaxTokens,
                          Settings().FEdExtraArgs})
    shown.push_back(edit->text().toStdString());
  // Temperature and top-p come back with two decimals, and the extra arguments without the spaces
  // typed around them. The port is the one from the file, which the page loaded before Open() set
  // it to 0.
  EXPECT_EQ(shown, (std::vector<std::string>{std::to_string(port), "120", "600000", "0.70", "0.90", "12", "300", "8", "64",
                                             "20", "3", "2048", "--flash-attn"}));
  EXPECT_FALSE(Settings().FCkCloseToTray->isChecked());
  EXPECT_FALSE(Settings().FCkCache->isChecked());
  EXPECT_FALSE(Settings().FCkAutoDefault->isChecked());
  EXPECT_EQ(Settings().FCbSpeedMode->currentIndex(), 2);

  // Reset keeps the data, where the service listens, and every security, site and fleet setting;
  // the running service still matches.
  Form->Config().SetAirlineVoice("CCA", "en", tgAuto, "v-kept");
  Form->ServicePage().OnStartClick();
  ASSERT_TRUE(Form->Http().Running());
  Form->Config().ChangeSettings([](TSettings& s) {  // set once the service runs: the files are not there
    s.TlsCert = "/etc/kavro/cert.pem";
    s.CorsOrigins = {"https://ops.example"};
    s.LoudnessLufs = -16;
    s.LibraryPostgres = "host=db.example dbname=kavro";
    s.Online.HubUrl = "https://hub.example/api";
  });
  // The two can differ: with a port setting of 0 the service listens on whichever port it was
  // given. The reset must leave the setting and the running service alone, so each is compared
  // with its own value.
  const int listening = Form->Http().BoundPort();
  const int portSetting = Form->Config().Settings().Port;
  Settings().FBtnResetSettings->click();
  EXPECT_EQ(Questions.back().rfind("Reset the synthesis, cache, engine and window settings on this page to their defaults?\n"
                                    "The port, bind address, admin networks and rate limit stay;", 0),
            0u) << Questions.back();
  EXPECT_EQ(Settings().FEdPort->text(), QString::number(portSetting));
  // TopK goes from the saved 12 to its default of 40, which shows that the reset took place; the
  // checks after it are about what it must keep.
  EXPECT_EQ(Form->Config().Settings().Engine.TopK, 40);
  const TSettings after = Form->Config().Settings();
  EXPECT_EQ(after.TlsCert, "/etc/kavro/cert.pem");
  EXPECT_EQ(after.CorsOrigins, std::vector<std::string>{"https://ops.example"});
  EXPECT_EQ(after.LoudnessLufs, -16);
  EXPECT_EQ(after.LibraryPostgres, "host=db.example dbname=kavro");
  EXPECT_EQ(after.Online.HubUrl, "https://hub.example/api");
  EXPECT_EQ(after.RateLimitPerMinute, 120);
  EXPECT_EQ(Form->Config().AirlineVoice("CCA", "en", tgAuto), "v-kept");
  EXPECT_TRUE(Form->Http().Running());
  EXPECT_EQ(Form->Http().BoundPort(), listening);
  // A second TAppConfig loads the stored settings anew, so this checks what was written and not
  // what the window holds in memory.
  TAppConfig stored;
  stored.Load();
  EXPECT_EQ(stored.AirlineVoice("CCA", "en", tgAuto), "v-kept");
  EXPECT_EQ(stored.Settings().Engine.TopK, 40);
}

// A key is made on the page, shown once (never listed or stored), used by the running
// service at once, and revoked after a question.
TEST_F(PagesTest, ApiKeysAreAddedShownOnceAndRevoked) {
  Open();
  auto& page = Settings();
  // The text with the examples is on the Service page and has to follow the keys made here. The
  // reference stays good as long as this window does; the text is read again for each check.
  auto& usage = *Form->PageAs<TServicePage>(piService).FMemoUsage;
  EXPECT_NE(usage.toPlainText().toStdString().find("# Mode: the speaking routes are open to every address"), std::string::npos);
  // The space makes the name invalid, so no key may come of it.
  page.FEdKeyName->setText("gate desk");
  page.FBtnAddKey->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"a key's name is 1 to 64 letters, digits, \".\", \"_\" and \"-\""});
  EXPECT_TRUE(Form->Config().ApiKeys().empty());

  page.FEdKeyName->setText("gate-desk");
  page.FCkScopeAdmin->setChecked(true);
  page.FBtnAddKey->click();
  ASSERT_EQ(Log.Secrets.size(), 1u);
  // Refers to the entry inside the log, so it holds as long as no other secret is recorded.
  const auto& [text, secret] = Log.Secrets.front();
  EXPECT_EQ(text, "Key \"gate-desk\" (speak,admin) added. It is shown this once only: copy it now and give it to the client "
                  "that will use it.");
  EXPECT_EQ(Form->Config().KeyFor(secret)->Name, "gate-desk");
  ASSERT_EQ(page.FLstKeys->count(), 1);
  EXPECT_EQ(page.FLstKeys->item(0)->text(), "gate-desk — scopes: speak,admin");
  EXPECT_EQ(page.FEdKeyName->text(), "");
  // The settings can find the key by its secret, yet the file must not contain the secret as text.
  EXPECT_EQ(Home.ReadText("data/config.json").find(secret), std::string::npos);
  EXPECT_NE(usage.toPlainText().toStdString().find("# Mode: API keys required."), std::string::npos);
  EXPECT_NE(usage.toPlainText().toStdString().find("-H \"Authorization: Bearer $KAVRO_KEY\""), std::string::npos);

  // With no row selected there is nothing to revoke, so the button stays off until the next line
  // picks one.
  EXPECT_FALSE(page.FBtnRevokeKey->isEnabled());
  page.FLstKeys->setCurrentRow(0);
  Log.Answer = false;
  page.FBtnRevokeKey->click();
  EXPECT_EQ(Questions.back(), "Revoke the key \"gate-desk\"? Clients using it are refused at once.");
  EXPECT_EQ(page.FLstKeys->count(), 1);
  Log.Answer = true;
  page.FBtnRevokeKey->click();
  EXPECT_EQ(page.FLstKeys->count(), 0);
  // With the last key gone, keys are no longer asked for.
  EXPECT_FALSE(Form->Config().KeysRequired());
  EXPECT_EQ(Status(), "key \"gate-desk\" revoked");
  TAppConfig stored;
  stored.Load();
  EXPECT_TRUE(stored.ApiKeys().empty());
}

// A client changes keys and settings while the page is open: the list follows and revoking acts
// on the key shown; Save writes only what the operator changed, and asks before overwriting a
// value changed elsewhere; the window follows a language chosen elsewhere.
TEST_F(PagesTest, TheSettingsPageFollowsChangesMadeElsewhere) {
  Open();
  auto& page = Settings();
  auto& config = Form->Config();
  std::string secret, fault;
  // The names are plain character pointers, so one side is made a string; otherwise == would
  // compare addresses.
  for (const char* name : {"desk-a", "desk-b", "ops-admin"})
    ASSERT_TRUE(config.AddApiKey(name, std::string(name) == "ops-admin" ? ksAdmin : ksSpeak, secret, fault));
  page.Tick();
  ASSERT_EQ(page.FLstKeys->count(), 3);
  // Revoked before the next tick, so the page still lists three keys when row 1 is picked. After
  // the tick the list is one shorter, and a selection kept by row number could end up on
  // "ops-admin" and revoke the admin key.
  config.RevokeApiKey("desk-a");  // by a client
  page.FLstKeys->setCurrentRow(1);  // "desk-b" as the operator saw the list
  const std::string chosen = page.SelectedKey();
  page.Tick();
  EXPECT_EQ(page.FLstKeys->count(), 2);
  EXPECT_EQ(page.SelectedKey(), chosen) << "the selection follows its key, not its row";
  page.FBtnRevokeKey->click();
  EXPECT_EQ(Questions.back(), "Revoke the key \"" + chosen + "\"? Clients using it are refused at once.");
  std::vector<std::string> left;
  for (const TApiKey& key : config.ApiKeys()) left.push_back(key.Name);
  EXPECT_EQ(left.size(), 1u);
  EXPECT_NE(std::find(left.begin(), left.end(), "ops-admin"), left.end()) << "the admin key stays";

  // A client sets the queue limit and the time-out; the operator edits only the cache.
  config.ChangeSettings([](TSettings& s) {
    s.QueueLimit = 32;
    s.RequestTimeoutMs = 90000;
  });
  page.Tick();  // the untouched fields show the client's values
  // Finds a field by the path of its setting. The result can be null, so the three paths used
  // below are checked first.
  const auto edit = [&](const std::string& path) { return page.EditOf(path); };
  ASSERT_TRUE(edit("synthesis.queueLimit") && edit("cache.budgetMB") && edit("synthesis.maxTextLength"));
  EXPECT_EQ(edit("synthesis.queueLimit")->text().toStdString(), "32");
  edit("cache.budgetMB")->setText("300");
  edit("synthesis.maxTextLength")->setText("4000");
  // No tick follows, so the page still holds the typed 4000 when Save is clicked and the stored
  // value has become 2000. That clash is what the question is about.
  config.ChangeSettings([](TSettings& s) { s.MaxTextLength = 2000; });  // changed elsewhere too
  Log.Answer = false;  // keep the client's
  // The list already holds the question about the key, so the test counts from here.
  const std::size_t asked = Questions.size();
  page.FBtnSaveSettings->click();
  ASSERT_EQ(Questions.size(), asked + 1);
  EXPECT_NE(Questions.back().find("synthesis.maxTextLength"), std::string::npos) << Questions.back();
  EXPECT_EQ(config.Settings().QueueLimit, 32);
  EXPECT_EQ(config.Settings().RequestTimeoutMs, 90000);
  // The no settles the disputed value alone: the cache budget typed in the same visit is stored,
  // and the text length stays at the client's 2000.
  EXPECT_EQ(config.Settings().CacheBudgetMB, 300);
  EXPECT_EQ(config.Settings().MaxTextLength, 2000);
  EXPECT_EQ(edit("synthesis.maxTextLength")->text().toStdString(), "2000");
  Log.Answer = true;

  // A language chosen by a client: the window and its selector follow.
  config.ChangeSettings([](TSettings& s) { s.UiLanguage = ulJa; });
  page.Tick();
  EXPECT_EQ(CurrentUiLanguage(), ulJa);
  // The selector carries the language's enum value as data beside each entry, so the check does
  // not depend on the order of the list or on translated names.
  EXPECT_EQ(page.FCbUiLang->currentData().toInt(), int(ulJa));
}

TEST_F(PagesTest, AdvancedPanelEngineLogAndUpdateLink) {
  Open();
  auto& page = Settings();
  // isVisibleTo() tells whether the panel would show if the page did. isVisible() would be false
  // either way while the page itself is out of view.
  EXPECT_FALSE(page.FPnlAdvanced->isVisibleTo(&page));
  EXPECT_EQ(page.FBtnAdvanced->text(), "Advanced…");
  page.FBtnAdvanced->click();
  EXPECT_TRUE(page.FPnlAdvanced->isVisibleTo(&page));
  EXPECT_EQ(page.FBtnAdvanced->text(), "Hide advanced");
  EXPECT_TRUE(Form->Config().Settings().ShowAdvanced);
  page.FBtnEngineLog->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"No engine log yet — the inference process has never started.\n"
                                              "Check that engine/s2 and models/*.gguf are both present."});
  // Written by hand in place of an engine run; with the file there the same button opens it
  // instead of giving the notice.
  Home.WriteText("logs/s2-engine.log", "started\n");
  page.FBtnEngineLog->click();
  page.FBtnModelsDir->click();
  EXPECT_TRUE(fs::is_directory(Home.Path("models")));
  // No update check has run: the link opens the releases page of the configured host.
  emit page.FLblGitHub->linkActivated("#");
  // One entry for each of the three clicks that open something, in the order they were made; the
  // first click on the log button gave a notice and added none.
  ASSERT_EQ(Opened.size(), 3u);
  EXPECT_EQ(Opened[0], "file://" + Home.Path("logs/s2-engine.log"));
  EXPECT_EQ(Opened[1], "file://" + Home.Path("models/"));
  EXPECT_EQ(Opened[2], "https://github.com/kavro-project/Talvane/releases");

  // An update check that cannot reach its host says so.
  Form->Config().ChangeSettings([&](TSettings& s) { s.Online.GitHubApi = s.Online.GitHubWeb = "http://127.0.0.1:9"; });
  // The button is off and the label changed as soon as the click returns, before the event loop
  // runs again. The button coming back on is the sign that the check has ended.
  page.FBtnCheckUpdate->click();
  EXPECT_FALSE(page.FBtnCheckUpdate->isEnabled());
  EXPECT_EQ(page.FLblUpdate->text(), "Checking...");
  ASSERT_TRUE(PumpUntil([&] { return page.FBtnCheckUpdate->isEnabled(); }));
  // Only the beginning is compared, as the reason after it comes from the failed connection.
  EXPECT_TRUE(page.FLblUpdate->text().startsWith("Cannot check: ")) << page.FLblUpdate->text().toStdString();
}

TEST_F(PagesTest, TheGpuListFollowsTheComputeBackEnd) {
  // The GPU files and the probe program are linked in before the window opens.
  fs::create_directories(Home.Path("engine"));
  fs::create_symlink(std::string(KAVRO_GPU_FIXTURES) + "/cuda-ok", Home.Path("engine/cuda"));
  fs::create_symlink(KAVRO_GPUPROBE, Home.Path("KAVRO.GpuProbe"));
  Open();
  auto& page = Settings();
  // The enum values serve as positions in the selector, so its entries must keep the order of the
  // enum. The handler is called directly, so the step does not depend on an index set by code
  // raising the signal that a user's choice does.
  page.FCbCompute->setCurrentIndex(cbCpu);
  page.OnComputeChange();
  EXPECT_FALSE(page.FCbGpu->isEnabled());
  EXPECT_TRUE(page.FCbCompute->itemText(cbCuda).endsWith(" — not in this engine build"));  // no engine/cuda/s2

  page.FCbCompute->setCurrentIndex(cbCuda);
  page.OnComputeChange();
  EXPECT_TRUE(page.FCbGpu->isEnabled());
  // The probe runs in the background. Until its answer arrives the list may show the placeholder
  // "GPU #0", so the wait is for both devices and a real name in the first entry.
  ASSERT_TRUE(PumpUntil([&] { return page.FCbGpu->count() == 2 && page.FCbGpu->itemText(0) != "GPU #0"; }));
  EXPECT_EQ(page.FCbGpu->itemText(0).toStdString(), "0 — NVIDIA GeForce RTX 3060");
  // Picks the second device, so that the saved GpuDevice of 1 cannot be mistaken for the first
  // entry's 0.
  page.FCbGpu->setCurrentIndex(1);
  page.FBtnSaveSettings->click();
  EXPECT_EQ(Form->Config().Settings().Engine.Compute, cbCuda);
  EXPECT_EQ(Form->Config().Settings().Engine.GpuDevice, 1);

  page.FCbCompute->setCurrentIndex(cbVulkan);
  page.OnComputeChange();  // nothing under engine/vulkan: the probe finds no device
  ASSERT_TRUE(PumpUntil([&] { return page.FCbGpu->itemText(0) == "No usable GPU found"; }));
}

}  // namespace
}  // namespace kavro
