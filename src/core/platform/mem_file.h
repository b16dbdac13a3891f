#pragma once
// Bytes held in an anonymous in-memory file, so that sockets can be sent them by the kernel
// (sendfile) without another copy through the process for every answer.
#include <cstddef>
#include <memory>

#include "types/text.h"

namespace kavro {

class TMemFile {
 public:
  // Null when the system refuses one; callers then send the bytes themselves.
  static std::shared_ptr<const TMemFile> Make(const TBytes& bytes);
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
