// The Cache, Log and Community hub pages in the real window, offscreen, against the real
// service and a local stand-in hub that keeps what is uploaded to it.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "config/api_keys.h"
#include "i18n/catalogue.h"
#include "main_form.h"
#include "online/update_check.h"
#include "pages/cache_page.h"
#include "pages/hub_page.h"
#include "pages/log_page.h"
#include "prompt_log.h"
#include "pump.h"
#include "support/raw_http_server.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::PumpUntil;
using nlohmann::json;
using namespace std::chrono_literals;

// Plays the hub: keeps each upload with its fields and file, answers duplicates by
// fingerprint, serves the files and takes shares down by their delete key.
class TStandInHub {
 public:
  // Item is what a list request returns and has to hold a "url", since downloads are matched
  // against it. The other fields stay on the hub's side: Fingerprint finds duplicates, DeleteKey
  // takes the share down and Kind picks the list it appears in.
  struct TShare {
    json Item;
    std::string Fingerprint;
    std::string DeleteKey;
    std::string Kind;
    std::string File;
  };
  std::string Url() const { return FServer.Base() + "/API/hub.php"; }
  std::vector<test::TRawRequest> Requests() const { return FServer.Requests(); }
  void Add(TShare share) {
    std::lock_guard guard(FLock);
    FShares.push_back(std::move(share));
  }
  std::size_t Count() {
    std::lock_guard guard(FLock);
    return FShares.size();
  }
  // The download count also sets the day of creation, count % 9 + 1: 5 gives 6 March and 9 gives 1
  // March. A share with more downloads can therefore be the older one, which lets a test tell
  // sorting by date from sorting by downloads.
  json Item(const std::string& id, const std::string& user, const std::string& title, const std::string& language,
            int downloads) const {
    return {{"id", id},       {"userId", user},       {"title", title},
            {"language", language}, {"gender", "female"}, {"voices", 1},
            {"downloads", downloads}, {"createdAt", "2026-03-0" + std::to_string(downloads % 9 + 1) + "T10:00:00Z"},
            {"url", FServer.Base() + "/files/" + id}};
  }

 private:
  // Takes one part out of a multipart body: from the blank line after its header up to the next
  // boundary. The name is put between quotes, so the file part is asked for as file";
  // filename="share-upload.cln, which matches its whole header. A missing part gives an empty
  // string.
  static std::string Field(const std::string& body, const std::string& name) {
    const auto at = body.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    const auto start = body.find("\r\n\r\n", at) + 4;
    return body.substr(start, body.find("\r\n--", start) - start);
  }
  void Serve(const test::TRawRequest& r, test::TRawConnection& c) {
    // The stalling branches come before the lock is taken. A request held up while owning FLock
    // would block Add and Count, which the tests call from the window's thread.
    if (Stall && r.Target.rfind("/files/", 0) == 0) {
      // A hub that answers and then hardly sends anything, until the client goes away.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1024, 'x'));
      while (!FServer.Stopping() && c.Write("x")) std::this_thread::sleep_for(50ms);
      return;
    }
    // Nothing is written in this wait, so it does not notice a client that leaves; it ends when
    // Stall is cleared or the server stops. Both flags are needed for it, so that lists can still
    // be answered while transfers hang.
    if (Stall && r.Target.find("a=list") != std::string::npos && StallLists) {
      // A hub that takes the list request and never answers.
      while (!FServer.Stopping() && Stall) std::this_thread::sleep_for(50ms);
      return;
    }
    if (Stall && r.Target.find("a=upload") != std::string::npos) {
      // A hub that takes the upload and never answers.
      while (!FServer.Stopping() && Stall) std::this_thread::sleep_for(50ms);
      return;
    }
    // Held for the rest of the request, so that looking for a duplicate and storing a new share
    // happen as one step.
    std::lock_guard guard(FLock);
    // Compares the whole address, so a share is served under the url in its Item even if that does
    // not match its id.
    if (r.Target.rfind("/files/", 0) == 0) {
      for (const TShare& s : FShares)
        if (s.Item["url"].get<std::string>() == FServer.Base() + r.Target) {
          c.Reply(200, s.File, "application/octet-stream");
          return;
        }
      c.Reply(404, "gone", "text/plain");
      return;
    }
    if (r.Target.find("a=list") != std::string::npos) {
      json items = json::array();
      for (const TShare& s : FShares)
        if (r.Target.find("kind=" + s.Kind) != std::string::npos) items.push_back(s.Item);
      c.Reply(200, json{{"ok", true}, {"items", items}}.dump());
      return;
    }
    // A known fingerprint is answered with 409 and details of the share already there; "mine" is
    // true when the same user id uploaded it. Nothing is stored in that case.
    if (r.Target.find("a=upload") != std::string::npos) {
      const std::string fp = Field(r.Body, "fp"), user = Field(r.Body, "userid");
      for (const TShare& s : FShares)
        if (s.Fingerprint == fp) {
          c.Reply(409, json{{"existingId", s.Item["id"]}, {"existingTitle", s.Item["title"]},
                            {"existingUser", s.Item["userId"]}, {"mine", s.Item["userId"] == user}}
                           .dump());
          return;
        }
      // Numbers are used up only by shares that are stored: the first is h1, a refused duplicate
      // takes none, and the next one stored is h2.
      const std::string id = "h" + std::to_string(++FNext);
      TShare share{Item(id, user, Field(r.Body, "title"), Field(r.Body, "language"), 0), fp, "key-" + id,
                   Field(r.Body, "kind"), Field(r.Body, "file\"; filename=\"share-upload.cln")};
      // Item() fills in "female" for every share, so the gender that was really sent has to be put
      // in its place.
      share.Item["gender"] = Field(r.Body, "gender");
      FShares.push_back(share);
      c.Reply(200, json{{"ok", true}, {"id", id}, {"url", "x"}, {"deleteKey", share.DeleteKey}}.dump());
      return;
    }
    if (r.Target.find("a=delete") != std::string::npos) {
      // The key alone decides what goes; no id is compared. If nothing was erased the key was
      // unknown, and the answer is 403.
      const std::string key = json::parse(r.Body).value("deleteKey", "");
      const auto before = FShares.size();
      std::erase_if(FShares, [&](const TShare& s) { return s.DeleteKey == key; });
      c.Reply(FShares.size() < before ? 200 : 403, "{}");
      return;
    }
    c.Reply(404, "{}");
  }


 public:
  std::atomic<bool> Stall{false};  // file downloads trickle, uploads get no answer
  std::atomic<bool> StallLists{false};  // with Stall, list requests get no answer either

 private:
  std::mutex FLock;  // guards FShares and FNext
  std::vector<TShare> FShares;
  int FNext = 0;
  // Declared last so that the lock, the shares and the flags exist before the first request can
  // arrive, and are still there while the server is being destroyed.
  test::TRawHttpServer FServer{[this](const test::TRawRequest& r, test::TRawConnection& c) { Serve(r, c); }};
};

// Fixture for pages that need both the service and a hub. A test creates its own home folder and
// passes it to Open, because one of them works with two in turn. Hub is declared before Form, so
// it outlives the window that sends requests to it.
class WindowPagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Form.reset();
    SetUiLanguage(ulAuto);
  }
  // The settings are written before the window is built and point it at the local hub, so the hub
  // page sends its requests there.
  void Open(const test::TTempHome& home) {
    home.WriteText("data/config.json",
                   json{{"server", {{"autoStart", false}, {"uiLanguage", "en"}, {"bind", "127.0.0.1"}}},
                        {"online", {{"hubUrl", Hub.Url()}}}}
                       .dump());
    Form = std::make_unique<TMainForm>();
    TPrompts& p = Form->Prompts();
    Log.Install(p);
    // Port 0 lets the system pick a free one, so test runs do not collide; BoundPort tells which
    // it was.
    Form->Config().ChangeSettings([](TSettings& s) { s.Port = 0; });  // any free port
    // Stands for the share dialog and always confirms it. The kind comes from the page and
    // everything else from Choice, which a test fills in before it clicks Share.
    p.Share = [this](THubKind kind, const TAppConfig&, const TVoiceLibrary&, TShareChoice& choice) {
      choice = Choice;
      choice.Kind = kind;
      return true;
    };
  }
  // Goes through the service and refreshes no page. The length of the name sets the pitch, so
  // names of different lengths give different clips.
  TVoiceInfo Clone(const std::string& name) {
    TVoiceCloneSpec spec;
    spec.Display = name;
    spec.Language = "en";
    spec.Gender = tgFemale;
    TPcmBuffer pcm;
    pcm.SampleRate = 16000;
    for (int n = 0; n < 16000; ++n) pcm.Data.push_back(0.3f * std::sin(n * 0.01f * (1 + name.size())));
    spec.Clips.push_back({PcmToWav(pcm), "Boarding now."});
    return Form->Service().CloneVoice(spec);
  }
  TTtsResult Speak(const std::string& text, const std::string& language = "en") {
    return Form->Service().Synthesize(TTtsRequest::Make(text, language, tgFemale, 1.0f));
  }
  // Reads a column from top to bottom, so that one comparison covers both which rows are shown and
  // their order.
  std::vector<std::string> Column(QTreeWidget* list, int column) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) texts.push_back(list->topLevelItem(i)->text(column).toStdString());
    return texts;
  }
  THubPage& Hub_() { return Form->PageAs<THubPage>(piHub); }
  // Serves for lists, uploads and downloads alike, since Busy covers them all. It returns at once
  // when nothing is running, so it belongs after the click that starts the work.
  bool Listed() {
    return PumpUntil([&] { return !Hub_().Busy(); });
  }
  std::string Status() { return Form->StatusLine(); }

  TStandInHub Hub;
  std::unique_ptr<TMainForm> Form;
  test::TPromptLog Log;
  // Short names for the vectors inside Log, which must therefore be declared before them.
  std::vector<std::string>& Notices = Log.Notices;
  std::vector<std::string>& Questions = Log.Questions;
  std::vector<std::string>& Informed = Log.Informed;
  TShareChoice Choice;
};

TEST_F(WindowPagesTest, CacheFiltersPlaysDeletesSeveralAndClears) {
  test::TTempHome home;
  Open(home);
  // No voice is cloned in this test, so the service has to make one itself for Speak to work.
  Form->Config().ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  auto& page = Form->PageAs<TCachePage>(piCache);
  page.FBtnCacheClear->click();  // empty: no question
  EXPECT_TRUE(Questions.empty());
  EXPECT_EQ(Status(), "Cache cleared");
  page.FBtnCachePlay->click();
  EXPECT_EQ(Notices, std::vector<std::string>{"Select a row above first."});

  Speak("Flight CCA981 is boarding");
  Speak("Gate change for MU5101");
  Speak("Final call", "zh");
  page.FBtnCacheRefresh->click();
  ASSERT_EQ(page.FLvCache->topLevelItemCount(), 3);
  EXPECT_EQ(page.FLvCache->topLevelItem(0)->text(5), "Final call");  // newest first
  // The filter ignores the spaces around the text and the case of its letters: " cca " finds
  // "CCA981".
  page.FEdCacheFilter->setText(" cca ");
  EXPECT_EQ(Column(page.FLvCache, 5), std::vector<std::string>{"Flight CCA981 is boarding"});
  EXPECT_NE(page.FLblCacheStats->text().toStdString().find("3 entries (1 shown)"), std::string::npos);
  page.FEdCacheFilter->clear();
  ASSERT_GE(page.FCbCacheVoice->count(), 2);
  EXPECT_EQ(page.FCbCacheVoice->itemText(0), "(all voices)");
  // Rows and the voice selector show the voice's name; its id is in the tip and the item data.
  const std::string voiceId = page.FLvCache->topLevelItem(0)->toolTip(0).toStdString();
  TVoiceInfo voice;
  ASSERT_TRUE(Form->Node().Voices().Find(voiceId, voice));
  EXPECT_EQ(page.FLvCache->topLevelItem(0)->text(0).toStdString(), voice.Display);
  EXPECT_EQ(page.FCbCacheVoice->findText(Q(voice.Display)) > 0, true);
  page.FCbCacheVoice->setCurrentIndex(page.FCbCacheVoice->findData(Q(voiceId)));
  // Qt emits activated only when a user picks an entry, not for setCurrentIndex, so the signal is
  // sent by hand to make the page filter.
  emit page.FCbCacheVoice->activated(page.FCbCacheVoice->currentIndex());
  for (int i = 0; i < page.FLvCache->topLevelItemCount(); ++i)
    EXPECT_EQ(page.FLvCache->topLevelItem(i)->toolTip(0).toStdString(), voiceId);
  page.FCbCacheVoice->setCurrentIndex(0);
  emit page.FCbCacheVoice->activated(0);

  page.FLvCache->topLevelItem(0)->setSelected(true);
  page.FBtnCachePlay->click();  // no sound device here: nothing to see but no notice either
  // The one notice is still the earlier one about no row being selected.
  EXPECT_EQ(Notices.size(), 1u);
  // A file gone from under the cache is dropped from the index when played.
  const auto snapshot = Form->Node().Cache().Snapshot();
  const std::string key = page.FLvCache->topLevelItem(0)->data(0, Qt::UserRole).toString().toStdString();
  // Only the file is deleted; the index still lists the entry, and playing it is what brings the
  // difference to light.
  for (const auto& [k, entry] : snapshot)
    if (k == key) fs::remove(TAppConfig::CacheDir() + entry.FileName);
  page.FBtnCachePlay->click();
  EXPECT_EQ(Notices.back(), "That cache file could not be read, so it was dropped from the index.");
  EXPECT_EQ(page.FLvCache->topLevelItemCount(), 2);

  page.FLvCache->topLevelItem(0)->setSelected(true);
  page.FLvCache->topLevelItem(1)->setSelected(true);
  page.FBtnCacheDelete->click();
  EXPECT_EQ(Status(), "Deleted 2 cache entries");
  EXPECT_EQ(page.FLvCache->topLevelItemCount(), 0);

  // One entry is needed for the question to appear, since clearing an empty cache asks nothing.
  // Answer is true by default, so the clearing goes ahead.
  Speak("One more line");
  page.FBtnCacheClear->click();
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0].rfind("Clear the cache? There are 1 entries taking", 0), 0u) << Questions[0];
  EXPECT_EQ(Form->Node().Cache().Stats().Count, 0);
}

TEST_F(WindowPagesTest, LogShowsLinesAndRequestsLiveAndDropsTheOldest) {
  test::TTempHome home;
  Open(home);
  Form->Config().ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  auto& page = Form->PageAs<TLogPage>(piLog);
  Form->ServicePage().OnStartClick();
  ASSERT_TRUE(Form->Http().Running());
  std::string body, error;
  const std::string url = "http://127.0.0.1:" + std::to_string(Form->Http().BoundPort()) + "/v1/tts?text=Hello&language=en";
  // The request runs on a thread of its own because this one has to keep the event loop going for
  // the row to appear. body and error belong to that thread until join.
  std::thread client([&] { FetchText(url, body, error); });
  ASSERT_TRUE(PumpUntil([&] { return page.FLvRequests->topLevelItemCount() > 0; }));
  client.join();
  const QTreeWidgetItem* row = page.FLvRequests->topLevelItem(0);
  EXPECT_EQ(row->text(2), "en");
  EXPECT_EQ(row->text(4), "200");
  EXPECT_TRUE(row->text(5).endsWith(" ms"));
  EXPECT_FALSE(page.FMemoLog->toPlainText().isEmpty());
  const auto voices = Form->Node().Voices().All();
  // The only voice is the one the service made for this request, so its name must be the one in
  // the row.
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(row->text(3).toStdString(), voices.front().Display);  // the voice's name, not its id
  // A request refused for want of a key is listed too, with its reason.
  std::string secret, fault;
  // The first key makes the service require one. The secret is not sent, so the same address that
  // was answered with 200 now gives 401.
  ASSERT_TRUE(Form->Config().AddApiKey("desk", ksSpeak, secret, fault)) << fault;
  std::thread refused([&] { FetchText(url, body, error); });
  ASSERT_TRUE(PumpUntil([&] { return page.FLvRequests->topLevelItemCount() > 1; }));
  refused.join();
  EXPECT_EQ(page.FLvRequests->topLevelItem(1)->text(4), "401");
  EXPECT_EQ(page.FLvRequests->topLevelItem(1)->text(8).toStdString(),
            "this service needs an API key: send Authorization: Bearer <key> with the request");

  page.OnClearLogClick();
  EXPECT_EQ(page.FLvRequests->topLevelItemCount(), 0);
  EXPECT_EQ(page.FLvRequests->headerItem()->text(1), "Client address");
  const auto fromPeer = [](int n) {
    TRequestLog r;
    r.Peer = "10.0.0." + std::to_string(n);
    return r;
  };
  // Peers 0 to 500 make 501 rows, one more than the limit, so only the very first is dropped. The
  // address is shown as plain text, so 500 as a last part does no harm.
  for (int i = 0; i < 501; ++i) page.AddRequest(fromPeer(i));
  // Past 500 rows the oldest go, one for each new one.
  ASSERT_EQ(page.FLvRequests->topLevelItemCount(), 500);
  EXPECT_EQ(page.FLvRequests->topLevelItem(0)->text(1), "10.0.0.1");
  EXPECT_EQ(page.FLvRequests->topLevelItem(499)->text(1), "10.0.0.500");
  page.FMemoLog->clear();
  for (int i = 0; i <= 1000; ++i) page.AppendLine("line " + std::to_string(i));
  EXPECT_EQ(page.FMemoLog->blockCount(), 1000);
  EXPECT_TRUE(page.FMemoLog->toPlainText().startsWith("line 1\n"));
  EXPECT_TRUE(page.FMemoLog->toPlainText().endsWith("line 1000"));
}

TEST_F(WindowPagesTest, HubListsFiltersSharesImportsAndTakesDown) {
  // Held by pointer so that the folder can be removed in the middle of the test, before the second
  // installation is set up.
  auto first = std::make_unique<test::TTempHome>();
  Open(*first);
  const TVoiceInfo gate = Clone("Gate agent");
  // The broadcast share further down picks this binding by its key.
  Form->Config().SetAirlineVoice("CCA", "en", tgFemale, gate.Id);
  Hub.Add({Hub.Item("a1", "ann", "Cabin crew", "ja", 5), "fp-a1", "", "voices", "not a pack"});
  Hub.Add({Hub.Item("b1", "bob", "Apron", "en", 9), "fp-b1", "", "voices", "not a pack"});
  auto& page = Hub_();
  // Before the first list: gender and sort work, language and uploader wait for it and say so.
  EXPECT_EQ(page.FCbHubGender->count(), 3);
  EXPECT_TRUE(page.FCbHubGender->isEnabled());
  EXPECT_EQ(page.FCbHubLang->count(), 1);
  EXPECT_FALSE(page.FCbHubLang->isEnabled());
  EXPECT_EQ(page.FCbHubUser->toolTip(), "Filtering by language and uploader works once the list is in - press Refresh.");
  page.FBtnHubRefresh->click();
  page.FBtnHubRefresh->click();  // a second click while the first runs starts nothing
  ASSERT_TRUE(Listed());
  // Had the second click started a fetch of its own, the hub would have seen two requests.
  EXPECT_EQ(Hub.Requests().size(), 1u);
  // By date, not by downloads: a count of 5 dates Cabin crew to 6 March, while Apron's 9 dates it
  // to 1 March.
  EXPECT_EQ(Column(page.FLvHub, 0), (std::vector<std::string>{"Cabin crew", "Apron"}));  // newest first
  EXPECT_EQ(page.FLblHubStatus->text(), "2 of 2");
  page.FCbHubLang->setCurrentIndex(page.FCbHubLang->findText("ja"));
  emit page.FCbHubLang->activated(page.FCbHubLang->currentIndex());
  EXPECT_EQ(Column(page.FLvHub, 0), std::vector<std::string>{"Cabin crew"});
  EXPECT_EQ(page.FLblHubStatus->text(), "1 of 2");
  page.FCbHubLang->setCurrentIndex(0);
  // Setting the box in code emits no activated signal, so the new order shows only once the search
  // text refreshes the list. Both titles contain an "a", so the search hides neither.
  page.FCbHubSort->setCurrentIndex(hsTitle);
  page.FEdHubSearch->setText("a");  // refreshes the list
  EXPECT_EQ(Column(page.FLvHub, 0), (std::vector<std::string>{"Apron", "Cabin crew"}));

  // Share the voice: the delete key and the user id are kept; a second upload is a duplicate.
  Choice.UserId = "ops";
  Choice.Title = "Gate voice";
  // For voices Picked holds voice ids; for broadcasts it holds binding keys such as
  // "CCA:en:female".
  Choice.Picked = {gate.Id};
  page.FBtnHubShare->click();
  // The click returns while the upload is still running, so the page must be busy already and
  // refuse another share.
  EXPECT_TRUE(page.Busy());
  EXPECT_FALSE(page.FBtnHubShare->isEnabled());
  ASSERT_TRUE(Listed());
  ASSERT_EQ(Informed.size(), 1u);
  EXPECT_EQ(Informed[0], "Shared. Share ID: h1\nIt shows up in everyone else’s hub list right away.");
  EXPECT_EQ(Form->Config().HubDeleteKey("h1"), "key-h1");
  EXPECT_EQ(Form->Config().Settings().HubUserId, "ops");
  EXPECT_FALSE(fs::exists(TAppConfig::CacheDir() + "share-upload.cln"));
  // The two shares added at the start and the new one: the page fetches the list again by itself
  // after an upload.
  EXPECT_EQ(page.FLvHub->topLevelItemCount(), 3);
  // The same voice gives the same fingerprint, so the hub answers 409. The user id is "ops" both
  // times, hence the wording for one's own share.
  page.FBtnHubShare->click();
  ASSERT_TRUE(Listed());
  EXPECT_EQ(Informed.back(), "You have already shared this content: \"Gate voice\"\n"
                             "No need to upload it again — the one in the hub is this.");
  ASSERT_TRUE(Listed());

  // A broadcast share, then taken down again from this PC.
  page.FCbHubKind->setCurrentIndex(hkBroadcasts);
  emit page.FCbHubKind->activated(hkBroadcasts);
  ASSERT_TRUE(Listed());
  EXPECT_EQ(page.FLvHub->topLevelItemCount(), 0);
  Choice.Title = "CCA in English";
  Choice.Picked = {"CCA:en:female"};
  page.FBtnHubShare->click();
  ASSERT_TRUE(Listed());
  ASSERT_EQ(page.FLvHub->topLevelItemCount(), 1);
  EXPECT_EQ(page.FLvHub->topLevelItem(0)->text(3), "female");
  page.FBtnHubUnshare->click();
  EXPECT_EQ(Notices.back(), "Select the share you want to take down.");
  page.FLvHub->topLevelItem(0)->setSelected(true);
  page.FBtnHubUnshare->click();
  EXPECT_EQ(Questions.back(), "Take \"CCA in English\" down from the hub?");
  ASSERT_TRUE(Listed());
  EXPECT_EQ(page.FLvHub->topLevelItemCount(), 0);
  // The broadcast share is h2, because the refused duplicate used no number. Its key is dropped
  // once the share is down.
  EXPECT_EQ(Form->Config().HubDeleteKey("h2"), "");
  EXPECT_EQ(Hub.Count(), 3u);

  // A second, empty installation downloads the shared voice.
  Form.reset();
  // The window is closed before the folder it works in is removed.
  first.reset();
  test::TTempHome second;
  Open(second);
  Notices.clear();
  json evil = Hub.Item("../../evil", "mallory", "Evil", "en", 1);
  // Item() would build the address from the hostile id. With a plain one the download succeeds, so
  // the test reaches the step where the id is used to name a file.
  evil["url"] = Hub.Url().substr(0, Hub.Url().find("/API")) + "/files/evil";
  Hub.Add({evil, "fp-evil", "", "voices", "not a pack"});
  Hub.Add({Hub.Item("/", "mallory", "Nothing", "en", 0), "fp-none", "", "voices", "not a pack"});
  Hub_().FBtnHubRefresh->click();
  ASSERT_TRUE(Listed());
  const auto titles = Column(Hub_().FLvHub, 0);
  const auto row = [&](const std::string& title) {
    // The index is that of the title in the list as captured above, so the rows must not be sorted
    // or fetched again between the two.
    return Hub_().FLvHub->topLevelItem(static_cast<int>(std::find(titles.begin(), titles.end(), title) - titles.begin()));
  };
  Hub_().FLvHub->setCurrentItem(row("Gate voice"));
  Hub_().FBtnHubDownload->click();
  ASSERT_TRUE(Listed());
  ASSERT_EQ(Form->Node().Voices().Count(), 1);
  EXPECT_EQ(Form->Node().Voices().All().front().Display, "Gate agent");
  EXPECT_EQ(Informed.back().rfind("\"Gate voice\" imported.\nvoices 1 (1 new", 0), 0u) << Informed.back();
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  // The imported row is still the current one, but the delete key was stored in the first
  // installation's settings only.
  Hub_().FBtnHubUnshare->click();
  EXPECT_EQ(Notices.back(), "This share was not uploaded from this PC, so it cannot be taken down.\n"
                            "The delete credential only exists on the machine that uploaded it.");
  // Three shares were left before and two were added here; the refused removal took none away.
  EXPECT_EQ(Hub.Count(), 5u);

  // Hostile ids never name a file outside the cache folder.
  Hub_().FLvHub->setCurrentItem(row("Evil"));
  Hub_().FBtnHubDownload->click();
  ASSERT_TRUE(Listed());
  EXPECT_EQ(Notices.back().rfind("This share could not be imported: ", 0), 0u) << Notices.back();
  Hub_().FLvHub->setCurrentItem(row("Nothing"));
  Hub_().FBtnHubDownload->click();
  EXPECT_EQ(Notices.back(), "Download failed: this entry's id cannot be used");
  for (const auto& entry : fs::recursive_directory_iterator(second.Dir()))
    EXPECT_EQ(entry.path().filename().string().find(".cln"), std::string::npos) << entry.path();
  // The walk above covers only the inside of the home folder, so a place outside it is checked as
  // well.
  EXPECT_FALSE(fs::exists(fs::path(second.Dir()).parent_path().parent_path() / "evil.cln"));
}

// A hub that stalls never freezes the window, and the download or upload it holds up can be cancelled.
TEST_F(WindowPagesTest, AStalledHubKeepsTheWindowAnsweringAndTransfersCancel) {
  test::TTempHome home;
  Open(home);
  Hub.Add({Hub.Item("s1", "sam", "Slow", "en", 1), "fp-s1", "", "voices", "never arrives"});
  Hub_().FBtnHubRefresh->click();
  ASSERT_TRUE(Listed());
  ASSERT_EQ(Hub_().FLvHub->topLevelItemCount(), 1);
  Hub_().FLvHub->setCurrentItem(Hub_().FLvHub->topLevelItem(0));
  EXPECT_FALSE(Hub_().FBtnHubCancel->isEnabled());
  // Set only after the list has arrived, since the row to download has to be there first.
  Hub.Stall = true;
  int ticks = 0;
  QTimer timer;
  timer.setInterval(20);
  // The count grows only while the event loop runs. 25 ticks of 20 ms therefore mean about half a
  // second in which the window kept answering.
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  Hub_().FBtnHubDownload->click();
  EXPECT_TRUE(Hub_().Busy());
  EXPECT_FALSE(Hub_().FBtnHubDownload->isEnabled());
  EXPECT_TRUE(Hub_().FBtnHubCancel->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 25; }));  // the loop runs while the hub stalls
  // Still busy after that half second, so the transfer really was held up and the cancel below has
  // something to stop.
  EXPECT_TRUE(Hub_().Busy());
  Hub_().FBtnHubCancel->click();
  ASSERT_TRUE(Listed());
  EXPECT_EQ(Hub_().FLblHubStatus->text(), "Download cancelled");
  EXPECT_TRUE(Hub_().FBtnHubDownload->isEnabled());
  EXPECT_FALSE(Hub_().FBtnHubCancel->isEnabled());
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_EQ(Form->Node().Voices().Count(), 0);

  // An upload the hub never answers can be cancelled the same way.
  Choice.UserId = "ops";
  Choice.Title = "Never answered";
  Choice.Picked = {Clone("Gate").Id};
  Hub_().FBtnHubShare->click();
  EXPECT_TRUE(Hub_().FBtnHubCancel->isEnabled());
  // The timer keeps running through the whole test, so each wait counts from the value at its own
  // start.
  const int before = ticks;
  ASSERT_TRUE(PumpUntil([&] { return ticks >= before + 25; }));
  EXPECT_TRUE(Hub_().Busy());
  Hub_().FBtnHubCancel->click();
  ASSERT_TRUE(PumpUntil([&] { return Hub_().FLblHubStatus->text() == "Upload cancelled"; }));
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_TRUE(Log.Informed.empty());
  // Only the share added at the start: the stalled upload was never stored by the hub.
  EXPECT_EQ(Hub.Count(), 1u);

  // So can a list the hub never answers.
  Hub.StallLists = true;
  // The hub now holds back lists as well. They were answered until here, so that the download and
  // the upload could each be tested alone.
  Hub_().FBtnHubRefresh->click();
  EXPECT_TRUE(Hub_().FBtnHubCancel->isEnabled());
  const int listing = ticks;
  ASSERT_TRUE(PumpUntil([&] { return ticks >= listing + 25; }));
  EXPECT_TRUE(Hub_().Busy());
  Hub_().FBtnHubCancel->click();
  ASSERT_TRUE(PumpUntil([&] { return Hub_().FLblHubStatus->text() == "Fetching the list was cancelled"; }))
      << Hub_().FLblHubStatus->text().toStdString();
  EXPECT_FALSE(Hub_().Busy());
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  // Lets the hub's waiting requests return without an answer, so they do not linger until the
  // server stops.
  Hub.Stall = false;
  // The packed upload goes with the worker that held it.
  EXPECT_TRUE(PumpUntil([&] {
    // The whole home folder is searched again on each round, because the worker removes its file
    // at a moment the test cannot know.
    for (const auto& entry : fs::recursive_directory_iterator(home.Dir()))
      if (entry.path().filename().string().find(".cln") != std::string::npos) return false;
    return true;
  }));
}

}  // namespace
}  // namespace kavro
