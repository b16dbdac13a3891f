#pragma once
// Unpacking a downloaded zip archive into a fresh folder. Every entry must stay inside that
// folder: names that are absolute, climb out with "..", hold a backslash or a control
// character, links and special files, and names that appear twice are refused, and the
// bytes actually inflated are counted against the limits.
#include <cstdint>
#include <string>

namespace kavro {

struct TExtractLimits {
  int MaxEntries = 10000;
  std::int64_t MaxEntryBytes = 4LL << 30;
  std::int64_t MaxTotalBytes = 8LL << 30;
};

// Extracts into `targetDir`, which must not exist yet. On failure returns the reason and
// removes whatever was written; on success returns "".
std::string ExtractZipInto(const std::string& archive, const std::string& targetDir,
                           const TExtractLimits& limits = {});

}  // namespace kavro
