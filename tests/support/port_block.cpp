#include "support/port_block.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavro::test {

int PortBlock(int first, int size, int blocks) {
  static std::mutex lock;  // guards claimed
  static std::map<int, int> claimed;  // first port of a family -> its block's first port
  std::lock_guard guard(lock);
  if (const auto it = claimed.find(first); it != claimed.end()) return it->second;
  // Start where the process id points, so that processes rarely try the same lock first.
  const int start = static_cast<int>(getpid() % blocks);
  int port = first + start * size;
  for (int i = 0; i < blocks; ++i) {
    const int block = (start + i) % blocks;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kavro-test-ports-" + std::to_string(first) + "-" + std::to_string(block) + ".lock"))
                                 .string();
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {  // kept open: the lock goes with the process
      port = first + block * size;
      break;
    }
    ::close(fd);
  }
  claimed[first] = port;
  return port;
}

THeldPort::THeldPort() {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof addr;
  if (FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    FPort = ntohs(addr.sin_port);
}

THeldPort::~THeldPort() {
  if (FFd >= 0) ::close(FFd);
}

}  // namespace kavro::test
