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

void ReplaceFileBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  CreateParent(path);
  const std::string tmp = path + ".tmp";
  {
    TFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.Get() < 0) ThrowErrno("cannot create", tmp);
    // An older tmp file keeps its mode through O_TRUNC; set it again.
    if (::fchmod(fd.Get(), mode) != 0) ThrowErrno("cannot set the mode of", tmp);
    WriteAll(fd.Get(), bytes.data(), bytes.size(), tmp);
    if (::fsync(fd.Get()) != 0) ThrowErrno("cannot flush", tmp);
    if (::close(fd.Release()) != 0) ThrowErrno("cannot write", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowErrno("cannot replace", path);
  const auto parent = std::filesystem::path(path).parent_path();
  TFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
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
