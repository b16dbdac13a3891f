#include "platform/files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { if (FFd >= 0) ::close(FFd); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  int Release() { int fd = FFd; FFd = -1; return fd; }

 private:
  int FFd;
};

void WriteAll(int fd, const void* data, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write", path);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void CreateParent(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) CreateDirectories(parent.string());
}

}  // namespace

TBytes ReadFileBytes(const std::string& path) {
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return {};
    ThrowErrno("cannot open", path);
  }
  TBytes out;
  struct stat st{};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read", path);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void WriteFileBytes(const std::string& path, const TBytes& bytes) {
  CreateParent(path);
  TFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) ThrowErrno("cannot create", path);
  WriteAll(fd.Get(), bytes.data(), bytes.size(), path);
  if (::close(fd.Release()) != 0) ThrowErrno("cannot write", path);
}

void WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode) {
  CreateParent(path);
  TFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) ThrowErrno("cannot create", path);
  // An older file keeps its mode through O_TRUNC; set it again.
  if (::fchmod(fd.Get(), mode) != 0) ThrowErrno("cannot set the mode of", path);
  WriteAll(fd.Get(), bytes.data(), bytes.size(), path);
  if (::fsync(fd.Get()) != 0) ThrowErrno("cannot flush", path);
  if (::close(fd.Release()) != 0) ThrowErrno("cannot write", path);
}

int ReplaceWithBackup(const std::string& from, const std::string& to, const std::string& backup) {
  if (!backup.empty() && ::access(to.c_str(), F_OK) == 0) {
    ::unlink(backup.c_str());
    // Without a backup the replacement still goes ahead: a plain rename.
    (void)::link(to.c_str(), backup.c_str());
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  const auto parent = std::filesystem::path(to).parent_path();
  TFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return 0;
}

void ReplaceFileBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  WriteFileSynced(tmp, bytes, mode);
  if (const int error = ReplaceWithBackup(tmp, path, ""); error != 0) {
    errno = error;
    ThrowErrno("cannot replace", path);
  }
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void CreateDirectories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create folder " + dir);
}

}  // namespace kavro
