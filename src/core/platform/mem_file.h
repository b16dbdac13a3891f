#pragma once
// Bytes held in an anonymous in-memory file, so that sockets can be sent them by the kernel
// (sendfile) without another copy through the process for every answer. Each one costs a
// descriptor, so only answers large enough to gain from it get one, and only so many at a
// time: the rest go out from memory.
#include <cstddef>
#include <memory>

#include "platform/bytes.h"

namespace kavro {

class TMemFile {
 public:
  // Smaller answers go out in one write from memory anyway.
  static constexpr std::size_t kMinBytes = 64 * 1024;
  // Files alive at once, far below any descriptor limit the service runs with.
  static constexpr int kMaxLive = 256;

  // Null when the bytes are too few, kMaxLive files are alive, or the system refuses one;
  // callers then send the bytes themselves.
  static std::shared_ptr<const TMemFile> Make(const TBytes& bytes);
  static int Live();
  ~TMemFile();
  TMemFile(const TMemFile&) = delete;
  TMemFile& operator=(const TMemFile&) = delete;

  int Fd() const { return FFd; }
  std::size_t Size() const { return FSize; }

 private:
  TMemFile(int fd, std::size_t size) : FFd(fd), FSize(size) {}
  int FFd;
  std::size_t FSize;
};

}  // namespace kavro
