// The cores a process may use: the cgroup quota's text, the process's cgroup, and the
// affinity a listener sizes its threads from.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_listener.h"
#include "platform/cpu_budget.h"

namespace kavro {
namespace {

TEST(CpuBudgetTest, QuotasAndCgroupsAreRead) {
  const struct {
    const char* cpuMax;
    int cores;
  } quotas[] = {{"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1},
                {"-1 100000", 0},   {"", 0},                  {"lots 100000", 0},    {"100000 0", 0}};
  for (const auto& q : quotas) EXPECT_EQ(CoresOfQuota(q.cpuMax), q.cores) << q.cpuMax;
  EXPECT_EQ(CgroupOf("0::/system.slice/kavro.service\n"), "/system.slice/kavro.service");
  EXPECT_EQ(CgroupOf("12:cpu,cpuacct:/docker/abc\n0::/user.slice\n"), "/user.slice");
  EXPECT_EQ(CgroupOf("0::/\n"), "");
  EXPECT_EQ(CgroupOf("12:cpu:/docker/abc\n"), "");
}

int CountListenerThreads() {
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads += name == "KAVRO http";
  }
  return threads;
}

// The count once the threads have named themselves (they do so as they start).
int ListenerThreads(int expected) {
  int seen = CountListenerThreads();
  for (int i = 0; i < 200 && seen != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = CountListenerThreads();
  }
  return seen;
}

// Threads inherit the affinity of the thread that starts them, as a process under taskset does.
TEST(CpuBudgetTest, TheListenerSizesItselfToTheAllowedCores) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs three cores to restrict to two";
  const int whole = UsableCores();  // a cgroup quota may hold it below the affinity
  EXPECT_LE(whole, CPU_COUNT(&all));
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  EXPECT_EQ(UsableCores(), std::min(2, whole));
  {
    THttpListener listener([](THttpRequest, TRespond respond) { respond(MakeReply(200, "text/plain", "")); });
    listener.Start("127.0.0.1", 0);
    EXPECT_EQ(ListenerThreads(2), 2);
    listener.Stop();
    listener.WaitForConnections();
  }
  THttpLimits limits;
  limits.Threads = 3;  // server.ioThreads wins
  {
    THttpListener listener([](THttpRequest, TRespond respond) { respond(MakeReply(200, "text/plain", "")); }, limits);
    listener.Start("127.0.0.1", 0);
    EXPECT_EQ(ListenerThreads(3), 3);
    listener.Stop();
    listener.WaitForConnections();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), whole);
}

}  // namespace
}  // namespace kavro
