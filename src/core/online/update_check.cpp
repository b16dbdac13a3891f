/*
 * Looks up the highest published version and decides whether it is newer than the running one.
 * CheckForUpdate fetches the release list through FetchText and gives it to ParseReleases; if
 * either step fails it tries the Atom feed with ParseAtom. Both parsers filter tags through
 * TagVersion, keep the highest by CompareVersions and let Finish fill in the result. Nothing is
 * shared between calls, and failures come back as text in Error.
 */
#include "online/update_check.h"

#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "i18n/network_texts.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "types/text.h"

namespace kavro {
using nlohmann::json;

namespace {

constexpr const char* kSource = "update";
constexpr const char* kRepositoryName = "Talvane";
constexpr std::string_view kTagPrefix = "kavro-v";
constexpr int kNotesLimit = 600;

// A missing part reads as 0, which makes "1.2" equal to "1.2.0".
long long PartNumber(const std::vector<std::string>& parts, std::size_t i) {
  if (i >= parts.size()) return 0;
  int value = 0;
  return ParseInt(Trim(parts[i]), value) ? value : 0;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// The version of a release tag, or "" when the tag is not one of ours.
std::string TagVersion(const std::string& tag) {
  return StartsWithNoCase(tag, kTagPrefix) ? tag.substr(kTagPrefix.size()) : "";
}

// A missing member counts as false, so a release without the "draft" or "prerelease" field is
// still considered.
bool Flag(const json& object, const char* key) {
  const json* value = JsonMember(object, key);
  return value && JsonToBool(*value);
}

// Current was set from the built-in version when the struct was created, so the comparison needs
// just the version found.
void Finish(TUpdateInfo& info, const std::string& version) {
  info.Ok = true;
  info.Latest = version;
  info.Newer = CompareVersions(info.Latest, info.Current) > 0;
}

std::string TrueFalse(bool value) { return value ? "True" : "False"; }

}  // namespace

// Parts are compared as numbers from the left and the first difference decides: "1.10.0" against
// "1.9.3" compares 10 with 9 and gives 1, where a text comparison would say the opposite.
int CompareVersions(const std::string& a, const std::string& b) {
  const auto pa = SplitText(a, '.'), pb = SplitText(b, '.');
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long long x = PartNumber(pa, i), y = PartNumber(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// `body` is written on status 200 and left alone otherwise. Status 403 is reported as the API's
// call limit; other codes are shown by number.
bool FetchText(const std::string& url, std::string& body, std::string& error) {
  THttpOptions options(10000, 20000);
  options.FollowRedirects = true;
  options.Headers = {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"};
  const THttpResponse response = HttpRequest("GET", url, "", {}, options);
  if (!response.Transferred) {
    error = FailureText(response);
    TAppLog::WarnFmt(kSource, "GET %s failed: %s", url, FailureText(response));
    return false;
  }
  if (response.Status == 200) {
    body = response.Body;
    return true;
  }
  error = response.Status == 403 ? Tr("已达到 GitHub API 的调用上限 —— 请稍后再试")
                                 : TrFormat("GitHub 返回了 %d", response.Status);
  TAppLog::WarnFmt(kSource, "GET %s -> HTTP %d", url, response.Status);
  return false;
}

// The order of the list does not matter: from 1.3.0, 1.5.0 and 1.4.2 the second is kept. Page and
// notes are replaced together with the version, so they describe the same release. Of two equal
// versions the first one stays.
TUpdateInfo ParseReleases(const std::string& body) {
  TUpdateInfo info;
  json doc;
  if (!ParseJsonText(body, doc) || !doc.is_array()) {
    info.Error = Tr("无法读取 GitHub 的响应");
    return info;
  }
  std::string kept;
  for (const auto& release : doc) {
    if (!release.is_object() || Flag(release, "draft") || Flag(release, "prerelease")) continue;
    const std::string version = TagVersion(JsonTextMember(release, "tag_name"));
    if (version.empty() || (!kept.empty() && CompareVersions(version, kept) <= 0)) continue;
    kept = version;
    info.PageUrl = JsonTextMember(release, "html_url");
    info.Notes = Utf16Prefix(Trim(JsonTextMember(release, "body")), kNotesLimit);
  }
  if (kept.empty())
    info.Error = Tr("GitHub 上没有找到 KAVRO 的发布版本");
  else
    Finish(info, kept);
  return info;
}

// Scans the feed as plain text instead of parsing XML. At each marker it widens to the surrounding
// double quotes to get the whole link, and the text between the marker and the closing quote is
// the tag. Notes stay empty.
TUpdateInfo ParseAtom(const std::string& text) {
  TUpdateInfo info;
  static constexpr std::string_view kMarker = "/releases/tag/";
  std::string kept;
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(kMarker, from);
    if (at == std::string::npos) break;
    const auto open = text.rfind('"', at);
    const std::size_t start = open == std::string::npos ? 0 : open + 1;
    const auto close = text.find('"', at);
    const std::size_t end = close == std::string::npos ? text.size() : close;
    const std::string link = text.substr(start, end - start);
    // The marker holds no quote, so `end` lies at or beyond its last character and the length
    // cannot go below zero.
    const std::string version = TagVersion(text.substr(at + kMarker.size(), end - at - kMarker.size()));
    if (!version.empty() && (kept.empty() || CompareVersions(version, kept) > 0)) {
      kept = version;
      info.PageUrl = link;
    }
    if (close == std::string::npos) break;
    // Continuing from the closing quote moves past this marker, so the loop ends.
    from = close;
  }
  if (kept.empty())
    info.Error = Tr("GitHub 上没有找到 KAVRO 的发布版本");
  else
    Finish(info, kept);
  return info;
}

std::string ReleasesPageUrl(const TOnlineSettings& settings) {
  return settings.GitHubWeb + "/" + settings.RepositoryOwner + "/" + kRepositoryName + "/releases";
}

std::string UpdateLinkUrl(const TUpdateInfo& info, const TOnlineSettings& settings) {
  const std::string url = info.Ok && info.Newer && !info.PageUrl.empty() ? info.PageUrl : ReleasesPageUrl(settings);
  // When there is no colon, find gives npos and npos + 1 wraps to 0, so the scheme is empty and
  // the address is refused. Lower-casing lets "HTTPS:" pass.
  const std::string scheme = LowerAscii(url.substr(0, url.find(':') + 1));
  return scheme == "http:" || scheme == "https:" ? url : "";
}

TUpdateInfo CheckForUpdate(const TOnlineSettings& settings) {
  TUpdateInfo result;
  std::string body, error;
  // One page of up to 30 releases is asked for; older ones beyond it are not compared.
  const std::string api = settings.GitHubApi + "/repos/" + settings.RepositoryOwner + "/" + kRepositoryName +
                          "/releases?per_page=30";
  if (FetchText(api, body, error)) {
    result = ParseReleases(body);
    // A readable answer without a usable release also falls through to the feed, with its error
    // kept in `result`.
    if (result.Ok) {
      TAppLog::InfoFmt(kSource, "update check via API: latest %s, running %s, newer=%s", result.Latest,
                       result.Current, TrueFalse(result.Newer));
      return result;
    }
  } else {
    result.Error = error;
  }
  std::string feed, feedError;
  const std::string atom = ReleasesPageUrl(settings) + ".atom";
  if (FetchText(atom, feed, feedError)) {
    TUpdateInfo fromFeed = ParseAtom(feed);
    if (fromFeed.Ok) {
      TAppLog::InfoFmt(kSource, "update check via atom: latest %s, running %s, newer=%s", fromFeed.Latest,
                       fromFeed.Current, TrueFalse(fromFeed.Newer));
      return fromFeed;
    }
  }
  // The API's reason is preferred; the feed's is used when the first left none.
  if (result.Error.empty()) result.Error = feedError;
  return result;
}

}  // namespace kavro
