#pragma once
// A block of loopback ports that no other test process running at the same time holds: block
// i of `blocks` (first + i * size ... + size - 1), claimed by a lock file in the temporary
// folder that is held until the process ends. The same process always gets the same block.
namespace kavro::test {

int PortBlock(int first, int size, int blocks);

// A port bound on every address and never listened on while this lives: nobody else can serve on
// it, so a connection to it is refused unless something was wrongly allowed to take it over.
class THeldPort {
 public:
  THeldPort();
  ~THeldPort();
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

}  // namespace kavro::test
