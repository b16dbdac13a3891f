#include "platform/file_lock.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavro {

TFileLock::TFileLock(const std::string& path, int timeoutMs) {
  // An empty file; one another user made can still be locked through a read-only descriptor.
  FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (FFd < 0) FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (FFd < 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!(FHeld = ::flock(FFd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TFileLock::~TFileLock() {
  if (FFd < 0) return;
  if (FHeld) ::flock(FFd, LOCK_UN);
  ::close(FFd);
}

}  // namespace kavro
