#pragma once
// Finds the newest published release of the program and compares it with the running one.
// Asks the code host's REST API first and falls back to the public release feed.
#include <string>

#include "config/app_config.h"
#include "kavro_version.h"

namespace kavro {

struct TUpdateInfo {
  bool Ok = false;
  bool Newer = false;
  std::string Latest;
  std::string Current = KAVRO_VERSION_TEXT;
  std::string PageUrl;
  std::string Notes;     // trimmed, at most 600 characters; empty from the feed
  std::string Error;
};

// -1, 0 or 1; missing or non-numeric parts count as 0.
int CompareVersions(const std::string& a, const std::string& b);
// The body on status 200; otherwise false with the reason in `error`.
bool FetchText(const std::string& url, std::string& body, std::string& error);
TUpdateInfo ParseReleases(const std::string& body);
TUpdateInfo ParseAtom(const std::string& text);
// The program's releases page, opened when the check found nothing newer to link to.
std::string ReleasesPageUrl(const TOnlineSettings& settings);
// The page an update link opens: the newer release's own page when the check gave one,
// else the releases page. Only http and https addresses come back; anything else gives "".
std::string UpdateLinkUrl(const TUpdateInfo& info, const TOnlineSettings& settings);
// Blocks for up to two requests; run it off the window's thread.
TUpdateInfo CheckForUpdate(const TOnlineSettings& settings);

}  // namespace kavro
