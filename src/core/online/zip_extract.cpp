/*
 * Unpacks a zip archive into a folder it creates itself, and removes that folder again if an entry
 * is refused or fails. ExtractZipInto opens the archive and runs TExtraction, which takes the
 * entries in order: One checks the name, type and uniqueness before anything is created for the
 * entry, then WriteEntry inflates its data. Errors travel up as text, with an empty string meaning
 * success. The set of seen paths and the running byte total span the whole archive.
 */
#include "online/zip_extract.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zip.h>

#include "i18n/catalogue.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

using TArchive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using TEntry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// The entry's path parts, or an empty list when the name could lead outside the folder.
std::vector<std::string> SafeParts(const std::string& name) {
  // An empty list means refusal, and a name with no real part, such as "./", ends up the same way.
  if (name.empty() || name.front() == '/') return {};
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a/./b//c" gives a, b, c: empty and "." parts are dropped, which also absorbs the trailing
  // slash of a folder entry. When no slash is left, start becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// Zip entries made on Unix carry the file type in the upper half of the external attributes.
bool PlainFileOrFolder(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return true;
  // Attributes 0xA1FF0000 shift down to 0xA1FF, whose type bits are 0xA000, a symbolic link, so
  // the entry is refused. 0x81A4 is a regular file and passes. Type 0 means that the archive
  // recorded none.
  const mode_t type = (attributes >> 16) & S_IFMT;
  return type == 0 || type == S_IFREG || type == S_IFDIR;
}

class TExtraction {
 public:
  TExtraction(zip_t* zip, const fs::path& target, const TExtractLimits& limits)
      : FZip(zip), FTarget(target), FLimits(limits) {}

  std::string Run() {
    const zip_int64_t count = zip_get_num_entries(FZip, 0);
    // The entry count is checked before the first entry is touched; a negative count is refused as
    // well.
    if (count < 0 || count > FLimits.MaxEntries)
      return TrFormat("压缩包的条目过多（%d）", static_cast<long long>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i)
      if (std::string error = One(i); !error.empty()) return error;
    return "";
  }

 private:
  std::string One(zip_uint64_t index) {
    const char* raw = zip_get_name(FZip, index, ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    const auto parts = SafeParts(name);
    if (parts.empty()) return TrFormat("条目“%s”会写到目标文件夹之外", name);
    if (!PlainFileOrFolder(FZip, index)) return TrFormat("条目“%s”不是普通文件或文件夹", name);
    fs::path path = FTarget;
    // The key is built from the cleaned parts, so "a/b", "a//b" and the folder "a/b/" all become
    // "/a/b" and count as the same entry.
    std::string key;
    for (const auto& p : parts) {
      path /= p;
      key += "/" + p;
    }
    if (!FSeen.insert(key).second) return TrFormat("条目“%s”重复出现", name);
    std::error_code ec;
    if (name.back() == '/') {
      fs::create_directories(path, ec);
      return ec ? ec.message() : "";
    }
    // Archives need not list folders before the files in them, so the parent is created here when
    // missing.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
    return WriteEntry(index, path, name);
  }

  std::string WriteEntry(zip_uint64_t index, const fs::path& path, const std::string& name) {
    TEntry entry(zip_fopen_index(FZip, index, 0), &zip_fclose);
    if (!entry) return zip_strerror(FZip);
    // O_EXCL makes the open fail if the path already exists, so an entry cannot overwrite a file
    // or write through a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fs::path(path).string() + ": " + std::generic_category().message(errno);
    std::vector<char> buffer(1 << 16);
    std::int64_t written = 0;
    std::string error;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) {
        error = zip_file_strerror(entry.get());
        break;
      }
      if (n == 0) break;
      written += n;
      FTotal += n;
      // Counted from the bytes really inflated, not from the sizes the archive declares, and
      // tested before the chunk of up to 64 KiB is written. FTotal carries over from entry to
      // entry.
      if (written > FLimits.MaxEntryBytes || FTotal > FLimits.MaxTotalBytes) {
        error = TrFormat("条目“%s”解压后超出大小上限", name);
        break;
      }
      if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) {
        error = std::generic_category().message(errno);
        break;
      }
    }
    // The loop leaves by break so that the file is closed on this one path. A failing close can
    // reveal a late write error, but it does not replace an earlier reason.
    if (::close(fd) != 0 && error.empty()) error = std::generic_category().message(errno);
    return error;
  }

  zip_t* FZip;
  fs::path FTarget;
  TExtractLimits FLimits;
  std::set<std::string> FSeen;
  std::int64_t FTotal = 0;
};

}  // namespace

std::string ExtractZipInto(const std::string& archive, const std::string& targetDir, const TExtractLimits& limits) {
  int code = 0;
  // The archive is only read, so zip_discard is enough to release it; it closes without writing
  // anything back.
  TArchive zip(zip_open(archive.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  std::error_code ec;
  // Requiring a new folder is what allows the remove_all below to delete the whole tree without
  // touching files that were there before.
  if (fs::exists(targetDir, ec) || !fs::create_directories(targetDir, ec)) return ec ? ec.message() : "exists";
  std::string error = TExtraction(zip.get(), targetDir, limits).Run();
  if (!error.empty()) fs::remove_all(targetDir, ec);
  return error;
}

}  // namespace kavro
