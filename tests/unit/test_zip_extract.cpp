/*
 * Writes small archives, runs ExtractZipInto on them and checks both its answer and the disk. An
 * empty string means success; otherwise the string gives the reason. A refused archive must leave
 * no target folder, even when some of its entries were harmless.
 */
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "online/zip_extract.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Every file below the home, relative to it.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ZipExtract, PlainArchiveUnpacksWithFolders) {
  test::TTempHome home;
  // The trailing slash marks "lib/" as a folder, and "./notes.txt" must land as plain notes.txt.
  test::WriteZip(home.Path("ok.zip"), {{"s2", "binary"}, {"lib/", ""}, {"lib/libggml.so", "lib"}, {"./notes.txt", "n"}});
  EXPECT_EQ(ExtractZipInto(home.Path("ok.zip"), home.Path("out")), "");
  EXPECT_EQ(home.ReadText("out/s2"), "binary");
  EXPECT_EQ(home.ReadText("out/lib/libggml.so"), "lib");
  EXPECT_EQ(home.ReadText("out/notes.txt"), "n");
}

TEST(ZipExtract, HostileArchivesWriteNothing) {
  // The type bits of the Unix mode mark an entry as a link or a pipe; the name alone would not
  // show it.
  const unsigned kLink = S_IFLNK | 0777;
  const unsigned kFifo = S_IFIFO | 0644;
  const struct {
    const char* name;
    std::vector<test::TZipEntry> entries;
    const char* reason;
  } cases[] = {
      {"climbs out", {{"s2", "x"}, {"../escaped", "x"}}, "outside the target folder"},
      {"climbs out deeper", {{"lib/../../escaped", "x"}}, "outside the target folder"},
      {"absolute", {{"/tmp/kavro-absolute-entry", "x"}}, "outside the target folder"},
      {"backslash", {{"..\\escaped", "x"}}, "outside the target folder"},
      {"control character", {{"bad\x01name", "x"}}, "outside the target folder"},
      {"symlink", {{"s2", "x"}, {"link", "/etc/passwd", kLink}}, "not a plain file or folder"},
      {"fifo", {{"pipe", "", kFifo}}, "not a plain file or folder"},
      {"same name twice", {{"s2", "x"}, {"./s2", "y"}}, "appears twice"},
      {"file then folder of the same name", {{"lib", "x"}, {"lib/", ""}}, "appears twice"},
      {"too big when inflated", {{"zeros", std::string(3000, '\0')}}, "beyond the size limit"},
      {"too big in all", {{"a", std::string(900, '\0')}, {"b", std::string(900, '\0')}}, "beyond the size limit"},
      {"too many entries", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}}, "too many entries"},
  };
  // Small limits keep the archives tiny. Five entries exceed 4, and 3000 bytes exceed 1000. Two
  // files of 900 pass one by one, but their 1800 bytes exceed the total of 1500.
  TExtractLimits limits;
  limits.MaxEntries = 4;
  limits.MaxEntryBytes = 1000;
  limits.MaxTotalBytes = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempHome home;
    test::WriteZip(home.Path("bad.zip"), c.entries);
    // The target lies two levels below the home, so an entry that climbs one level up would still
    // show in the file list below.
    const std::string error = ExtractZipInto(home.Path("bad.zip"), home.Path("engine/out"), limits);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(home.Path("engine/out")));
    EXPECT_EQ(FilesUnder(home.Dir()), std::vector<std::string>{"bad.zip"});
    // An absolute path would land outside the home, where FilesUnder can't see it.
    EXPECT_FALSE(fs::exists("/tmp/kavro-absolute-entry"));
  }
}

TEST(ZipExtract, DamagedArchivesAreRefused) {
  test::TTempHome home;
  home.WriteText("text.zip", "not a zip at all");
  // An unreadable or missing archive is reported through the returned text, like a refused one.
  EXPECT_NE(ExtractZipInto(home.Path("text.zip"), home.Path("out")), "");
  EXPECT_NE(ExtractZipInto(home.Path("missing.zip"), home.Path("out")), "");
  EXPECT_FALSE(fs::exists(home.Path("out")));
}

}  // namespace
}  // namespace kavro
