#include "platform/durable_file.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// The writers of one stored file.
struct TFileLine {
  std::mutex WriteLock;     // serialises the writers of this one file, across their disk work by design
  std::uint64_t Stored = 0;  // guarded by WriteLock; the newest ticket on disk
};

std::mutex GLinesLock;  // guards GLines and GIssued
// Entries are never erased, so the newest stored ticket is remembered between writes.
std::unordered_map<std::string, std::shared_ptr<TFileLine>> GLines;  // guarded by GLinesLock
std::unordered_map<std::string, std::uint64_t> GIssued;              // guarded by GLinesLock
std::atomic<std::uint64_t> GTempCounter{0};

[[noreturn]] void Fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

std::shared_ptr<TFileLine> LineOf(const std::string& path) {
  std::lock_guard lock(GLinesLock);
  auto& line = GLines[path];
  if (!line) line = std::make_shared<TFileLine>();
  return line;
}

void FlushFolder(const std::string& path) {
  const auto parent = fs::path(path).parent_path();
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename is already done by now, so a folder that cannot be opened does not turn the write
  // into a failure.
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes the bytes to a new temporary file beside `path` and returns its name.
std::string WriteTemporary(const std::string& path, std::string_view bytes, const TDurableWrite& how) {
  mode_t mode = how.Mode;
  struct stat old {};
  const bool keep = how.KeepOwnerAndMode && ::stat(path.c_str(), &old) == 0;
  if (keep) mode = old.st_mode & 07777;
  const std::string tmp = path + std::string(TDurableFile::kTempMarker) + std::to_string(::getpid()) + "-" +
                          std::to_string(++GTempCounter);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) Fail(errno, "cannot create", tmp);
  try {
    // The umask may have taken bits away; the mode asked for is the mode stored.
    if (::fchmod(fd, mode) != 0) Fail(errno, "cannot set the mode of", tmp);
    // Only root may give a file away; anyone else writes files that are theirs already.
    if (keep && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::geteuid() == 0 &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
      Fail(errno, "cannot set the owner of", tmp);
    WriteAll(fd, bytes, tmp);
    if (how.Flush && ::fsync(fd) != 0) Fail(errno, "cannot flush", tmp);
    const int closed = ::close(fd);
    if (closed != 0) {
      ::unlink(tmp.c_str());
      Fail(errno, "cannot write", tmp);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  return tmp;
}

void PutInPlace(const std::string& tmp, const std::string& path, const TDurableWrite& how) {
  if (!how.Backup.empty() && ::access(path.c_str(), F_OK) == 0) {
    ::unlink(how.Backup.c_str());
    // Without a backup the replacement still goes ahead.
    (void)::link(path.c_str(), how.Backup.c_str());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    Fail(error, "cannot replace", path);
  }
  if (how.Flush) FlushFolder(path);
}

void StoreDurably(const std::string& path, std::string_view bytes, const TDurableWrite& how) {
  const auto parent = fs::path(path).parent_path();
  // The temporary is created in this folder, so the folder must exist first. Sharing it with the
  // target also keeps both on one file system, as rename requires.
  if (!parent.empty()) CreateDirectories(parent.string());
  PutInPlace(WriteTemporary(path, bytes, how), path, how);
}

}  // namespace

TWriteTicket TDurableFile::Reserve(const std::string& path) {
  std::lock_guard lock(GLinesLock);
  // The first ticket is 1 and Stored starts at 0, so a path's first write is never taken for an
  // old one.
  return {path, ++GIssued[path]};
}

bool TDurableFile::Write(const TWriteTicket& ticket, std::string_view bytes, const TDurableWrite& how) {
  const auto line = LineOf(ticket.Path);
  std::lock_guard write(line->WriteLock);
  // If ticket 5 was stored first, ticket 4 stops here, and so does a second write with ticket 5.
  if (ticket.Number <= line->Stored) return false;
  StoreDurably(ticket.Path, bytes, how);
  // Reached only when storing did not throw, so after a failure the same ticket can be tried
  // again.
  line->Stored = ticket.Number;
  return true;
}

void TDurableFile::WriteNow(const std::string& path, std::string_view bytes, const TDurableWrite& how) {
  StoreDurably(path, bytes, how);
}

int TDurableFile::RemoveLeftovers(const std::string& folder, const std::string& fileName) {
  const std::string prefix = fileName + std::string(kTempMarker);
  // A write of this very process may be under way; only those of processes gone are leftovers.
  const std::string mine = std::string(kTempMarker) + std::to_string(::getpid()) + "-";
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = (fileName.empty() ? name.find(kTempMarker) != std::string::npos : name.starts_with(prefix)) &&
                      name.find(mine) == std::string::npos;
    std::error_code rm;
    if (ours && it->is_regular_file(rm) && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace kavro
