#pragma once
// Writes small zip archives by hand for the tests, hostile ones included.
#include <string>
#include <vector>

namespace kavro::test {

struct TZipEntry {
  std::string Name;
  std::string Data;
  unsigned UnixMode = 0;  // 0: left to the library; else the type and permission bits stored
};

// Entries in order; a name given twice overwrites the earlier entry.
void WriteZip(const std::string& path, const std::vector<TZipEntry>& entries);

}  // namespace kavro::test
