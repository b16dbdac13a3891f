#pragma once
// Child processes that die with the program: each runs in its own process group with
// PR_SET_PDEATHSIG(SIGKILL), forked from one long-lived spawner thread (the death signal
// follows the thread that forked, not the process).
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavro {

struct TSpawnSpec {
  std::vector<std::string> Argv;  // Argv[0] is the program path
  std::string WorkDir;
  std::string OutputFile;  // stdout and stderr, truncated; empty or unopenable: inherited
  int OutputFd = -1;       // stdout and stderr onto this descriptor instead (the caller closes it)
};

class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess() { Kill(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // False with errno's value in `error` when the program could not be started.
  bool Start(const TSpawnSpec& spec, int& error);
  // Kills the whole process group and reaps the child. Harmless when there is none.
  void Kill();
  bool Alive();
  pid_t Pid() const;
  // Exit code of a child that has ended: its own code, or 128 + signal for a signal death.
  int ExitCode();

 private:
  bool ReapLocked(bool block);

  mutable std::mutex FLock;  // guards FPid, FReaped and FExitCode
  pid_t FPid = 0;            // guarded by FLock
  bool FReaped = false;      // guarded by FLock
  int FExitCode = 0;         // guarded by FLock
};

// Splits a command-line text into words the way a shell would quote them ('…', "…", \),
// without expanding anything.
std::vector<std::string> SplitCommandLine(const std::string& text);

}  // namespace kavro
