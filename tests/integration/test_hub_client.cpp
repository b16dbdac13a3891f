/*
 * Runs the hub client against a local HTTP server that repeats one canned answer, then checks what
 * the caller gets back and what was sent. A test sets the answer first, calls a client function
 * with the server's address, and reads the recorded requests afterwards. The calling test is
 * blocked while its request is served, so the handler shares the answer with it under a lock.
 * Sorting and filtering are checked on items built in memory.
 */
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "online/hub_client.h"
#include "types/text.h"
#include "support/raw_http_server.h"
#include "support/temp_home.h"
#include "kavro_version.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Plays the hub: every request gets the answer the test set last.
class THub {
 public:
  void Answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard guard(FLock);
    FStatus = status;
    FBody = std::move(body);
    FType = std::move(type);
  }
  std::string Url() const { return FServer.Base() + "/API/hub.php"; }
  std::vector<test::TRawRequest> Requests() const { return FServer.Requests(); }

 private:
  std::mutex FLock;  // guards the answer
  int FStatus = 200;
  std::string FBody = "{}";
  std::string FType = "application/json";
  // Declared last on purpose: the handler reads the lock and the answer fields through this, so
  // they must be constructed before the server starts and destroyed after it stops.
  test::TRawHttpServer FServer{[this](const test::TRawRequest&, test::TRawConnection& c) {
    std::lock_guard guard(FLock);
    c.Reply(FStatus, FBody, FType);
  }};
};

class HubClientTest : public ::testing::Test {
 protected:
  // The tests compare message texts word for word, so the language is pinned to English; it is a
  // process-wide setting, which is why TearDown puts it back.
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
  THub Hub;
  test::TTempHome Home;
};

TEST_F(HubClientTest, ListAnswers) {
  // The second row sends five entries and keeps two. "b" has no url, the third has no id and 7 is
  // not an object, while "d" stays although its voices value is a string. An "ok" of "yes" counts
  // as true.
  const struct {
    const char* name;
    int status;
    const char* body;
    bool ok;
    std::size_t items;
    const char* error;
  } cases[] = {
      {"no items member", 200, R"({"ok":true})", true, 0, ""},
      {"items without id or url dropped", 200,
       R"({"ok":"yes","items":[{"id":"a","url":"http://x/a"},{"id":"b"},{"url":"http://x/c"},7,{"id":"d","url":"u","voices":"3"}]})",
       true, 2, ""},
      {"error text", 200, R"({"ok":false,"error":"maintenance"})", false, 0, "maintenance"},
      {"no error text", 200, R"({"ok":false})", false, 0, "The hub service reported an error"},
      {"html page", 200, "<html>gateway</html>", false, 0, "Could not read the hub service's response"},
      {"server error", 502, "", false, 0, "The hub service returned 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub.Answer(c.status, c.body);
    const THubResult r = HubList(Hub.Url(), hkBroadcasts);
    EXPECT_EQ(r.Ok, c.ok);
    EXPECT_EQ(r.Items.size(), c.items);
    EXPECT_EQ(r.Error, c.error);
  }
  EXPECT_EQ(Hub.Requests().back().Target, "/API/hub.php?a=list&kind=broadcasts");
  // Parsing alone, without a server: this covers the fields that the table above does not look at.
  const THubResult r = ParseHubList(
      R"({"ok":true,"items":[{"id":"s1","userId":"Bob","title":"Gate calls","language":"en","gender":"female",
      "voices":2,"bindings":5,"note":"n","appVersion":"0.3.26218","file":"s1.cln","size":1234,"downloads":9,
      "createdAt":"2026-03-01T10:00:00Z","url":"https://hub/s1.cln"}]})");
  ASSERT_EQ(r.Items.size(), 1u);
  const THubItem& item = r.Items[0];
  EXPECT_EQ(item.Describe(), "Gate calls  @Bob");
  EXPECT_EQ(item.Voices, 2);
  EXPECT_EQ(item.Bindings, 5);
  EXPECT_EQ(item.Size, 1234);
  EXPECT_EQ(item.Downloads, 9);
  EXPECT_GT(item.CreatedAt, 0);
  EXPECT_EQ(item.FileName, "s1.cln");

  const std::string down = Home.Path("x/none");
  std::string error;
  // Nothing is expected to listen on port 1, so the connection fails. Only the presence of some
  // error text is required here.
  EXPECT_FALSE(HubList("http://127.0.0.1:1/API/hub.php", hkVoices).Error.empty());
  EXPECT_FALSE(HubDownload(THubItem{}, down, error));
  EXPECT_EQ(error, "This entry has no download URL");
}

TEST_F(HubClientTest, DownloadKeepsOnlyComplete) {
  THubItem item;
  item.Url = Hub.Url() + "?file=s1";
  item.FileName = "s1.cln";
  std::string error;
  Hub.Answer(200, "pack-bytes", "application/octet-stream");
  EXPECT_TRUE(HubDownload(item, Home.Path("dl/s1.cln"), error)) << error;
  EXPECT_EQ(Home.ReadText("dl/s1.cln"), "pack-bytes");
  // The second download aims at the path where the first one left a complete file. After the 404
  // neither the error page nor that earlier file may be there.
  Hub.Answer(404, "<html>gone</html>", "text/html");
  EXPECT_FALSE(HubDownload(item, Home.Path("dl/s1.cln"), error));
  EXPECT_EQ(error, "Download failed (HTTP 404)");
  EXPECT_FALSE(fs::exists(Home.Path("dl/s1.cln")));
}

TEST_F(HubClientTest, UploadAnswers) {
  THubUpload upload;
  upload.Kind = hkVoices;
  upload.PackPath = Home.Path("voice.cln");
  upload.UserId = "Bob";
  // The quotes sit inside a form value; the fields that follow must still be found in their order.
  upload.Title = "Gate \"A\" calls";
  upload.Fingerprint = "abc123";
  upload.Voices = 1;
  // 10 MB is counted as 10 * 1024 * 1024 = 10485760 bytes.
  Home.WriteText("voice.cln", std::string(10485760, 'p'));  // exactly the limit: sent

  Hub.Answer(200, R"({"ok":true,"id":"s9","url":"https://hub/s9","deleteKey":"k-secret"})");
  THubUploadResult r = HubUpload(Hub.Url(), upload);
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Id, "s9");
  EXPECT_EQ(r.DeleteKey, "k-secret");
  // Requests() returns a new vector, so the request is copied; a reference into that temporary
  // would dangle after this line.
  const test::TRawRequest sent = Hub.Requests().back();
  EXPECT_EQ(sent.Target, "/API/hub.php?a=upload");
  // the fields in their order, then the file under its own name
  std::size_t at = 0;
  // Note, language, gender and bindings were never set on the upload, yet their fields are
  // expected all the same.
  for (const char* field : {"\"kind\"", "\"fp\"", "\"userid\"", "\"title\"", "\"note\"", "\"language\"", "\"gender\"",
                            "\"voices\"", "\"bindings\"", "\"appversion\"", "\"file\"; filename=\"voice.cln\""}) {
    // Each search begins where the previous field was found, so a field sent too early is not
    // found and the test stops with its name.
    const auto next = sent.Body.find(std::string("name=") + field, at);
    ASSERT_NE(next, std::string::npos) << field;
    at = next;
  }
  EXPECT_NE(sent.Body.find(KAVRO_VERSION_TEXT), std::string::npos);

  // A 409 is a duplicate even when its body is not JSON, and it leaves Error empty, so callers
  // have to look at Duplicate as well. A 415 gets the special text only when the body carries the
  // one_per_upload code. A 200 is a success only with JSON that says ok.
  const struct {
    const char* name;
    int status;
    const char* body;
    bool duplicate;
    const char* error;
  } cases[] = {
      {"duplicate with details", 409, R"({"existingId":"s1","existingTitle":"Old","existingUser":"Ann","mine":"1"})", true, ""},
      {"duplicate without JSON", 409, "Conflict", true, ""},
      {"too many", 429, "slow down", false, "Too many uploads — try again later (5 per hour)."},
      {"too large", 413, "", false, "The server rejected the package as too large (limit 10 MB)."},
      {"one per upload", 415, R"({"error":"one_per_upload"})", false,
       "Only one per upload — this package holds more than one. Upload them separately."},
      {"other 415", 415, "bad type", false, "Upload failed (HTTP 415)"},
      {"not JSON", 200, "<html>", false, "Could not read the hub service's response"},
      {"refused", 200, R"({"ok":false})", false, "The hub service reported an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub.Answer(c.status, c.body);
    r = HubUpload(Hub.Url(), upload);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Duplicate, c.duplicate);
    EXPECT_EQ(r.Error, c.error);
  }
  Hub.Answer(409, R"({"existingId":"s1","existingTitle":"Old","existingUser":"Ann","mine":true})");
  r = HubUpload(Hub.Url(), upload);
  EXPECT_EQ(r.Id, "s1");
  EXPECT_EQ(r.DupTitle, "Old");
  EXPECT_EQ(r.DupUser, "Ann");
  EXPECT_TRUE(r.DupMine);

  // The three uploads below are refused before anything is sent; the count is compared again at
  // the end to prove it.
  const std::size_t before = Hub.Requests().size();
  // 10485761 / 1048576 rounds to 10.0, so the message shows the same figure as the limit it
  // exceeds.
  Home.WriteText("voice.cln", std::string(10485761, 'p'));  // one byte over: refused here
  r = HubUpload(Hub.Url(), upload);
  EXPECT_EQ(r.Error,
            "This package is 10.0 MB, over the 10 MB limit.\nUse mp3 reference audio, or drop a few clips — wav is "
            "several times larger than mp3 for the same clip.");
  upload.PackPath = Home.Path("gone.cln");
  EXPECT_EQ(HubUpload(Hub.Url(), upload).Error, "The file to upload is gone");
  // A pack that cannot be read is an error to show, never an exception out of the call.
  upload.PackPath = "/proc/self/clear_refs";  // a regular file whose reading fails, even for root
  // Declared outside the macro, because a variable declared in its statement would be gone before
  // the checks below.
  THubUploadResult unreadable;
  EXPECT_NO_THROW(unreadable = HubUpload(Hub.Url(), upload));
  EXPECT_FALSE(unreadable.Ok);
  EXPECT_TRUE(StartsWith(unreadable.Error, "cannot read the file to upload: ")) << unreadable.Error;
  EXPECT_EQ(Hub.Requests().size(), before);
}

TEST_F(HubClientTest, DeleteSendsTheKeyAsJsonAndNeverLogsIt) {
  // The log is shared by the process; clearing it leaves only entries from this test for the
  // search at the end.
  TAppLog::Clear();
  std::string error;
  EXPECT_FALSE(HubDelete(Hub.Url(), "", error));
  EXPECT_EQ(error, "No delete credential — you can only take down shares uploaded from this PC.");
  // The quote, backslash, newline and control character all need escaping in JSON. The space after
  // \x01 matters: a hex escape takes every hex digit that follows, so "\x01chars" would swallow
  // the c.
  const std::string key = "k\"ey\\with\nodd\x01 chars";
  // An empty body is enough for a delete; the status alone decides, unlike an upload.
  Hub.Answer(200, "");
  EXPECT_TRUE(HubDelete(Hub.Url(), key, error)) << error;
  const test::TRawRequest sent = Hub.Requests().back();
  EXPECT_EQ(sent.Target, "/API/hub.php?a=delete");
  EXPECT_EQ(sent.Header("content-type"), "application/json");
  EXPECT_EQ(json::parse(sent.Body), json({{"deleteKey", key}}));
  Hub.Answer(403, "");
  EXPECT_FALSE(HubDelete(Hub.Url(), key, error));
  EXPECT_EQ(error, "Delete failed (HTTP 403)");
  // Searching for the first four characters also catches an entry that holds only a shortened key.
  // The refused delete is covered as well as the successful one.
  for (const auto& entry : TAppLog::Snapshot()) EXPECT_EQ(entry.Text.find("k\"ey"), std::string::npos);
}

THubItem Item(const char* id, const char* user, const char* title, const char* lang, int downloads, double created,
              const char* note = "") {
  THubItem i;
  i.Id = id;
  i.UserId = user;
  i.Title = title;
  i.Language = lang;
  i.Downloads = downloads;
  i.CreatedAt = created;
  i.Note = note;
  i.Url = "u";
  return i;
}

std::vector<std::string> Ids(const std::vector<THubItem>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.Id);
  return ids;
}

TEST_F(HubClientTest, ArrangeFiltersAndSorts) {
  // Chosen for ties: c and d share a date and differ in title only by case, a and c share
  // downloads and, apart from case, the uploader.
  const std::vector<THubItem> items = {Item("c", "bob", "beta", "EN", 5, 46000, "has ALPHA inside"),
                                       Item("a", "Bob", "Alpha", "en", 5, 0),
                                       Item("b", "", "gamma", "fr", 9, 46001),
                                       Item("d", "ann", "Beta", "zh", 1, 46000)};
  const struct {
    THubSort sort;
    std::vector<std::string> ids;
  } sorts[] = {{hsNewest, {"b", "c", "d", "a"}},  {hsOldest, {"a", "c", "d", "b"}},
               {hsDownloads, {"b", "a", "c", "d"}}, {hsTitle, {"a", "c", "d", "b"}},
               {hsUploader, {"b", "d", "a", "c"}},  {static_cast<THubSort>(42), {"b", "c", "d", "a"}}};
  // By downloads b has 9, a and c have 5, d has 1; a precedes c although c comes first in the
  // input, so such ties are not left in input order. An empty uploader sorts first, and a sort
  // value outside the enum gives the newest-first order.
  for (const auto& s : sorts) EXPECT_EQ(Ids(HubArrange(items, {}, s.sort)), s.ids) << int(s.sort);

  // The search text is trimmed and matched without regard to case: a matches by its title, c by
  // "ALPHA" in its note.
  EXPECT_EQ(Ids(HubArrange(items, {" alpha ", "", "", ""}, hsTitle)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Ids(HubArrange(items, {"", "en", "", ""}, hsTitle)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Ids(HubArrange(items, {"", "", "", "BOB"}, hsTitle)), (std::vector<std::string>{"a", "c"}));
  // Names that differ only in case merge into the spelling met first, here "bob" and "EN" from
  // item c. The empty uploader of item b is left out.
  EXPECT_EQ(HubUploaders(items), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(HubLanguages(items), (std::vector<std::string>{"EN", "fr", "zh"}));
  EXPECT_EQ(HubKindName(hkBroadcasts), "broadcasts");
  EXPECT_EQ(HubKindDisplay(hkVoices), "Voices");
}

}  // namespace
}  // namespace kavro
