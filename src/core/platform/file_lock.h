#pragma once
// An advisory lock on a file of its own (flock), held for a read-change-write of a file that
// another process may change too (config.json and the key commands).
#include <string>

namespace kavro {

class TFileLock {
 public:
  // Waits at most `timeoutMs` for the lock; Held() says whether it was had.
  TFileLock(const std::string& path, int timeoutMs);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  int FFd = -1;
  bool FHeld = false;
};

}  // namespace kavro
