/*
 * Copies large answers into anonymous in-memory files and counts how many are alive, giving up
 * with null whenever one cannot be made.
 */
#include "platform/mem_file.h"

#include <atomic>

#include <sys/mman.h>
#include <unistd.h>

namespace kavro {
namespace {

std::atomic<int> GLive{0};  // files made and not yet closed

}  // namespace

std::shared_ptr<const TMemFile> TMemFile::Make(const TBytes& bytes) {
  if (bytes.size() < kMinBytes) return nullptr;
  // Counting before checking keeps parallel callers within the limit: an old value of 255 still
  // passes, 256 is refused and the count taken back.
  if (GLive.fetch_add(1) >= kMaxLive) {
    --GLive;
    return nullptr;
  }
  const int fd = ::memfd_create("kavro-answer", MFD_CLOEXEC);
  if (fd < 0) {
    --GLive;
    return nullptr;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      --GLive;
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  return std::shared_ptr<const TMemFile>(new TMemFile(fd, bytes.size()));
}

int TMemFile::Live() { return GLive; }

TMemFile::~TMemFile() {
  ::close(FFd);
  --GLive;
}

}  // namespace kavro
