/*
 * Starts a program in its own process group and later reaps or kills it. The fork is queued for
 * the spawner thread while the caller waits for the pid; the child sets itself up and execs, and
 * the parent records the pid under the object's lock. The state queries and the kill share one
 * reaping routine that remembers the outcome, because a child can be waited for only once. A
 * separate helper cuts command-line text into words.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro {
namespace {

// Runs every fork on one thread that lives as long as the program.
class TSpawner {
 public:
  static TSpawner& Instance() {
    static TSpawner spawner;
    return spawner;
  }

  // Blocks until the spawner thread has run fn; an exception from fn comes out of get() here. A
  // queued task must not call Run itself, since the only thread that could serve it would be
  // waiting.
  template <typename Fn>
  auto Run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(FLock);
      FTasks.emplace_back([&task] { task(); });
    }
    FWake.notify_one();
    return result.get();
  }

  ~TSpawner() {
    {
      std::lock_guard lock(FLock);
      FStopping = true;
    }
    FWake.notify_one();
    if (FThread.joinable()) FThread.join();
  }

 private:
  TSpawner() : FThread([this] { Loop(); }) {}

  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(FLock);
        FWake.wait(lock, [this] { return FStopping || !FTasks.empty(); });
        // Stopping does not drop work: the loop ends only once the queue is empty.
        if (FTasks.empty()) return;
        task = std::move(FTasks.front());
        FTasks.pop_front();
      }
      // Runs without the lock, so other threads can queue tasks meanwhile.
      task();
    }
  }

  std::mutex FLock;  // guards FTasks and FStopping
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  bool FStopping = false;
  // Declared last, so that the lock, the condition and the queue exist before the thread starts
  // using them.
  std::thread FThread;
};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(char* const* argv, const char* workDir, int outFd, pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the program died before the death signal was armed
  // A blocked signal stays blocked across exec, and an ignored SIGPIPE stays ignored, so both are
  // reset for the new program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, 0);
  if (outFd >= 0) {
    dup2(outFd, 1);
    dup2(outFd, 2);
  }
  syscall(SYS_close_range, 3U, ~0U, 0U);
  if (workDir[0] != '\0' && chdir(workDir) != 0) _exit(127);
  execv(argv[0], argv);
  _exit(127);
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool TChildProcess::Start(const TSpawnSpec& spec, int& error) {
  // An earlier child is ended first; otherwise its pid would be overwritten and it could no longer
  // be reaped.
  Kill();
  std::vector<char*> argv;
  // Built before the fork, because the child must not allocate. The pointers refer to the strings
  // in spec, which stay alive while Run waits.
  for (const auto& word : spec.Argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  int outFd = -1;
  if (spec.OutputFd >= 0)
    outFd = spec.OutputFd;
  else if (!spec.OutputFile.empty())
    outFd = open(spec.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Exec failures show up as exit code 127; fork failures are reported here.
  const pid_t pid = TSpawner::Instance().Run([&]() -> pid_t {
    const pid_t child = fork();
    if (child == 0) ExecChild(argv.data(), spec.WorkDir.c_str(), outFd, parent);
    // errno belongs to the thread, so it has to be read here on the spawner thread.
    if (child < 0) error = errno;
    return child;
  });
  if (outFd >= 0 && outFd != spec.OutputFd) close(outFd);
  if (pid < 0) return false;
  // Also set the group from here, so a kill right after start cannot miss it.
  setpgid(pid, pid);
  std::lock_guard lock(FLock);
  FPid = pid;
  FReaped = false;
  FExitCode = 0;
  error = 0;
  return true;
}

// The caller holds FLock. Without blocking, waitpid gives 0 for a running child, which leaves the
// state as it was and returns false.
bool TChildProcess::ReapLocked(bool block) {
  if (FPid == 0 || FReaped) return FReaped;
  int status = 0;
  pid_t r;
  do r = waitpid(FPid, &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == FPid) {
    FReaped = true;
    FExitCode = ExitCodeOf(status);
  } else if (r < 0) {
    FReaped = true;  // reaped elsewhere; nothing more to wait for
    FExitCode = -1;
  }
  return FReaped;
}

void TChildProcess::Kill() {
  pid_t pid = 0;
  {
    std::lock_guard lock(FLock);
    if (FPid == 0) return;
    ReapLocked(false);
    // Once reaped, the id may belong to someone else: only an unreaped group is killed.
    if (!FReaped) pid = FPid;
    // Clearing the pid under the lock leaves this call as its only owner: a second Kill returns at
    // once, and the wait below can block without holding up the other methods.
    FPid = 0;
  }
  if (pid == 0) return;
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool TChildProcess::Alive() {
  std::lock_guard lock(FLock);
  return FPid != 0 && !ReapLocked(false);
}

pid_t TChildProcess::Pid() const {
  std::lock_guard lock(FLock);
  return FPid;
}

// Also gives 0 while the child is still running, so the value means something only after the child
// has ended.
int TChildProcess::ExitCode() {
  std::lock_guard lock(FLock);
  ReapLocked(false);
  return FExitCode;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Tracks that a word has begun even if it has no characters yet, so a "" b gives three words,
  // the middle one empty.
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // Inside double quotes a backslash escapes only a double quote or another backslash; inside
      // single quotes it is an ordinary character.
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
        word += text[++i];
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      inWord = true;
    } else if (static_cast<unsigned char>(c) <= 32) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace kavro
