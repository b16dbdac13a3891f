/*
 * Loads the console folder into memory in the constructor and answers requests from that map
 * alone, so a change on disk shows only in a new object. A path such as "/console/../x" is just a
 * name the map lacks and gets the 404. The scripts are searched for catalogue texts after loading,
 * so the files have to be read first. Each kind of answer, the 404 included, carries the console
 * headers.
 */
#include "http/console_files.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
const char* const kSource = "console";

// Also decides what is served: an empty result makes the constructor skip the file. The match is
// exact, so "app.js.map" and "LOGO.PNG" are both left out.
std::string ContentTypeOf(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "";
}

}  // namespace

void AddConsoleHeaders(THttpReply& reply) {
  // Scripts and styles only from the console's own files; the API on the same origin; audio
  // played from blobs the page made; no page may frame the console.
  reply.Headers.emplace_back("Content-Security-Policy",
                             "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
                             "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
                             "form-action 'self'; frame-ancestors 'none'");
  reply.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.Headers.emplace_back("X-Frame-Options", "DENY");
  reply.Headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.Headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  // A browser may keep a copy but has to ask again before using it, so an updated page is not
  // hidden by an old one.
  reply.Headers.emplace_back("Cache-Control", "no-cache");
}

TConsoleFiles::TConsoleFiles(std::string folder) : FFolder(std::move(folder)) {
  if (FFolder.empty()) FFolder = ProgramFile("console");
  std::error_code ec;
  const fs::path root(FFolder);
  // With an error_code the walk ends on a failure instead of throwing; a missing folder simply
  // leaves the map empty.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string type = ContentTypeOf(it->path());
    if (type.empty()) continue;
    try {
      const TBytes bytes = ReadFileBytes(it->path().string());
      // The key is what follows "/console/" in a request, with forward slashes: pages/service.js
      // under the root becomes "pages/service.js".
      FFiles[it->path().lexically_relative(root).generic_string()] = {type, std::string(bytes.begin(), bytes.end())};
    } catch (const std::exception& e) {
      // One unreadable file is left out and the rest are still served.
      TAppLog::WarnFmt(kSource, "cannot read %s: %s", it->path().string(), e.what());
    }
  }
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  for (const TCatalogueRow& row : CatalogueRows()) {
    // Both quotes are part of the search, so a row is not found inside a longer text. A script has
    // to write the text in double quotes exactly as the catalogue has it, or the row is missing
    // from texts.json.
    const std::string quoted = "\"" + row.Zh + "\"";
    for (const auto& [name, file] : FFiles)
      if (name.ends_with(".js") && file.Body.find(quoted) != std::string::npos) {
        texts[row.Zh] = {{"zh", row.Zh}, {"ja", row.Ja}, {"en", row.En}};
        break;
      }
  }
  FTexts = texts.dump(-1, ' ', true);
  if (FFiles.empty()) TAppLog::InfoFmt(kSource, "no console in %s: /console/ answers 404", FFolder);
}

std::size_t TConsoleFiles::TotalBytes() const {
  std::size_t total = 0;
  for (const auto& [name, file] : FFiles) total += file.Body.size();
  return total;
}

THttpReply TConsoleFiles::Answer(const std::string& path) const {
  // "/console/" is 9 characters: "/console/app.js" gives "app.js", and "/console/" itself gives
  // nothing and becomes index.html. The size test also keeps substr from throwing on a shorter
  // path.
  std::string name = path.size() > 9 ? path.substr(9) : "";  // after "/console/"
  if (name.empty()) name = "index.html";
  // Tested before the map, so a texts.json in the folder would not be served.
  if (name == "texts.json") {
    THttpReply texts = MakeReply(200, "application/json", FTexts);
    AddConsoleHeaders(texts);
    return texts;
  }
  const auto it = FFiles.find(name);
  if (it == FFiles.end()) {
    THttpReply missing = MakeReply(404, "text/plain; charset=utf-8", "not found\n");
    AddConsoleHeaders(missing);
    return missing;
  }
  THttpReply reply = MakeReply(200, it->second.ContentType, it->second.Body);
  AddConsoleHeaders(reply);
  return reply;
}

}  // namespace kavro
