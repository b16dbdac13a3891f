/*
 * Checks how release versions are compared, how the REST release list and the Atom feed are each
 * turned into a TUpdateInfo, and how CheckForUpdate moves from the first to the second. Two tests
 * feed literal text straight to the parsers. The last one runs the whole path over HTTP against a
 * local server whose answers are swapped between calls, so each step there builds on the answers
 * set before it.
 */
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "i18n/catalogue.h"
#include "platform/http_client.h"
#include "online/update_check.h"
#include "support/raw_http_server.h"
#include "kavro_version.h"

namespace kavro {
namespace {

// Parts compare as numbers from left to right: 0.3.9 comes before 0.3.10 because 9 < 10, although
// as text it would sort after. A missing part and a non-numeric one both count as 0, and blanks
// around a part do not matter.
TEST(UpdateCheck, VersionsCompareByNumber) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.3.9", "0.3.10", -1}, {"1.0", "1.0.0", 0},         {"1.0.x", "1.0.0", 0},
               {"0.3.26218", "0.3.26218", 0}, {"0.4.1", "0.3.26218", 1}, {" 2 . 1", "2.0.9", 1}};
  for (const auto& c : cases) {
    // The result is matched exactly, so it has to be -1, 0 or 1 and not just any value of the
    // right sign. The swapped call checks that the order is symmetric.
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateCheck, ReleaseListsAndFeeds) {
  // The error texts expected below are the English ones, so the language is fixed here and put
  // back to ulAuto at the end.
  SetUiLanguage(ulEn);
  const std::string longNotes = "  " + std::string(2000, 'n') + "  ";
  // 0.4.1 has to win over the older entry before it. The higher 0.5.0 and 0.6.0 do not count
  // because one is a draft and the other a prerelease, even with "yes" in place of a boolean. The
  // tag without a version, the stray number and the stray string must not spoil the parse.
  const TUpdateInfo info = ParseReleases(R"([
    {"tag_name":"kavro-v0.3.26218","html_url":"https://web/r1","body":"old"},
    {"tag_name":"KAVRO-V0.4.1","html_url":"https://web/r2","body":")" + longNotes + R"(",
     "assets":[7,{"name":"checksums.txt","browser_download_url":"https://dl/sums"},
               {"name":"KAVRO_Setup.zip","browser_download_url":"https://dl/zip"},
               {"name":"kavro_setup_0.4.1.EXE","browser_download_url":"https://dl/setup"}]},
    {"tag_name":"kavro-v0.5.0","draft":true,"html_url":"https://web/draft"},
    {"tag_name":"kavro-v0.6.0","prerelease":"yes","html_url":"https://web/pre"},
    {"tag_name":"kavro-v","html_url":"https://web/empty"},
    {"tag_name":"kavro-v0.4.1","html_url":"https://web/same-version-later"},
    "not an object"])");
  EXPECT_TRUE(info.Ok);
  EXPECT_TRUE(info.Newer);
  EXPECT_EQ(info.Latest, "0.4.1");
  EXPECT_EQ(info.Current, KAVRO_VERSION_TEXT);
  // The later entry with the same version does not replace the first, so the page stays r2.
  EXPECT_EQ(info.PageUrl, "https://web/r2");
  // The blanks around the notes are gone and the 2000 characters are cut to 600.
  EXPECT_EQ(info.Notes, std::string(600, 'n'));

  // Together with the check above, this needs a KAVRO_VERSION_TEXT of at least 0.3.26218 and below
  // 0.4.1.
  const TUpdateInfo same = ParseReleases(R"([{"tag_name":"kavro-v0.3.26218","html_url":"p"}])");
  EXPECT_TRUE(same.Ok);
  EXPECT_FALSE(same.Newer);
  // An object in place of a list is unreadable, while a readable list without a matching tag is a
  // different error.
  EXPECT_EQ(ParseReleases(R"({"message":"x"})").Error, "Could not read GitHub’s response");
  EXPECT_EQ(ParseReleases(R"([{"tag_name":"other-v1"}])").Error, "No KAVRO release found on GitHub");

  // The text is not well-formed XML on purpose. The id holds a tag without a version, which is
  // passed over, and 0.9 beats 0.4.1 because 9 > 4 in the second part.
  const TUpdateInfo feed = ParseAtom(
      R"(<feed><link href="https://web/o/Talvane/releases/tag/kavro-v0.4.1"/><id>tag:/releases/tag/kavro-v</id>)"
      R"(<link href="https://web/o/Talvane/releases/tag/kavro-v0.3.9"/>/releases/tag/kavro-v0.9)");
  EXPECT_TRUE(feed.Ok);
  EXPECT_EQ(feed.Latest, "0.9");  // the last link runs to the end of the text
  EXPECT_EQ(feed.PageUrl, "/>/releases/tag/kavro-v0.9");  // from the previous quote
  EXPECT_EQ(ParseAtom("<feed/>").Error, "No KAVRO release found on GitHub");
  SetUiLanguage(ulAuto);
}

// Plays the code host: the REST list and the feed, each with its own answer.
TEST(UpdateCheck, FallsBackToTheFeed) {
  SetUiLanguage(ulEn);
  std::mutex lock;  // guards answers
  std::map<std::string, std::pair<int, std::string>> answers;
  // The handler runs on the server's worker threads while the test changes the answers, hence the
  // lock. A target must match to the last character, query included, or it gets a 404.
  test::TRawHttpServer server([&](const test::TRawRequest& r, test::TRawConnection& c) {
    std::lock_guard guard(lock);
    const auto it = answers.find(r.Target);
    if (it == answers.end())
      c.Reply(404, "");
    else
      c.Reply(it->second.first, it->second.second);
  });
  TOnlineSettings settings;
  settings.GitHubApi = server.Base() + "/api";
  settings.GitHubWeb = server.Base() + "/web";
  settings.RepositoryOwner = "owner";
  const std::string rest = "/api/repos/owner/Talvane/releases?per_page=30";
  const std::string atom = "/web/owner/Talvane/releases.atom";
  const auto answer = [&](const std::string& target, int status, std::string body) {
    std::lock_guard guard(lock);
    answers[target] = {status, std::move(body)};
  };

  // A refused REST call alone must not fail the check, as the feed still has the answer.
  answer(rest, 403, R"({"message":"rate limited"})");
  answer(atom, 200, R"(<feed><link href="https://web/owner/Talvane/releases/tag/kavro-v0.4.1"/></feed>)");
  TUpdateInfo info = CheckForUpdate(settings);
  EXPECT_TRUE(info.Ok);
  EXPECT_TRUE(info.Newer);
  EXPECT_EQ(info.PageUrl, "https://web/owner/Talvane/releases/tag/kavro-v0.4.1");
  const auto requests = server.Requests();
  // Fatal on a mismatch, because the lines below index both entries. The first request is the REST
  // list and the second the feed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[1].Header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(requests[1].Header("user-agent"), kUserAgent);

  // With both sources failing, the error reported is that of the REST call, not the feed's 500.
  answer(atom, 500, "");
  info = CheckForUpdate(settings);
  EXPECT_FALSE(info.Ok);
  EXPECT_EQ(info.Error, "GitHub API rate limit reached - try again shortly");

  answer(rest, 200, R"([{"tag_name":"kavro-v0.3.1","html_url":"https://web/r"}])");
  info = CheckForUpdate(settings);
  EXPECT_TRUE(info.Ok);
  EXPECT_FALSE(info.Newer);
  EXPECT_EQ(info.Latest, "0.3.1");

  // The feed still answers 500 from here on, so the error texts below come from the REST answer:
  // an empty list, then its status 502.
  answer(rest, 200, "[]");
  info = CheckForUpdate(settings);
  EXPECT_EQ(info.Error, "No KAVRO release found on GitHub");
  answer(rest, 502, "");
  EXPECT_EQ(CheckForUpdate(settings).Error, "GitHub returned 502");
  SetUiLanguage(ulAuto);
}

}  // namespace
}  // namespace kavro
