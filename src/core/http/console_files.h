#pragma once
// The operator's console: static pages, scripts and styles from the console folder installed
// with the program, read once at start and served from memory with the headers that keep a
// browser from running anything else in them or framing them.
#include <map>
#include <string>

#include "http/http_message.h"

namespace kavro {

class TConsoleFiles {
 public:
  // Reads every file under `folder` (empty: the console folder beside the program).
  explicit TConsoleFiles(std::string folder = "");
  // The answer to GET or HEAD of `path` ("/console/", "/console/app.js"); 404 for a file the
  // folder does not hold, whatever the path spells.
  THttpReply Answer(const std::string& path) const;
  bool Empty() const { return FFiles.empty(); }
  // The catalogue rows the scripts use (a row's Chinese text in quotes in a .js file), as
  // {"zh text": {"zh": ..., "ja": ..., "en": ...}}: the console's texts come from the one
  // catalogue the window uses.
  const std::string& Texts() const { return FTexts; }
  std::size_t TotalBytes() const;

 private:
  struct TFile {
    std::string ContentType;
    std::string Body;
  };
  std::map<std::string, TFile> FFiles;  // by path under the folder ("app.js", "pages/service.js")
  std::string FFolder;
  std::string FTexts;
};

// The headers every console file goes out with.
void AddConsoleHeaders(THttpReply& reply);

}  // namespace kavro
