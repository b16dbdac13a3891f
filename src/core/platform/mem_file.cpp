#include "platform/mem_file.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kavro {

std::shared_ptr<const TMemFile> TMemFile::Make(const TBytes& bytes) {
  const int fd = ::memfd_create("kavro-answer", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  return std::shared_ptr<const TMemFile>(new TMemFile(fd, bytes.size()));
}

TMemFile::~TMemFile() { ::close(FFd); }

}  // namespace kavro
