// The supervisor's heartbeat goes out only while the health check passes.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service/health_watchdog.h"

namespace kavro {
namespace {

TEST(HealthWatchdogTest, BeatsOnlyWhileTheCheckPasses) {
  std::atomic<bool> healthy{true};
  std::atomic<int> beats{0}, checks{0};
  THealthWatchdog watchdog(
      40, [&] { ++checks; return healthy.load(); }, [&] { ++beats; });
  const auto waitFor = [](const std::atomic<int>& counter, int target) {
    for (int i = 0; i < 500 && counter < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter >= target;
  };
  ASSERT_TRUE(waitFor(beats, 3));
  healthy = false;
  const int checked = checks;
  ASSERT_TRUE(waitFor(checks, checked + 2));  // a check that began before the change has ended
  const int before = beats;
  ASSERT_TRUE(waitFor(checks, checked + 5));
  EXPECT_EQ(beats, before);
}

TEST(HealthWatchdogTest, NoIntervalMeansNoThread) {
  std::atomic<int> checks{0};
  {
    THealthWatchdog watchdog(0, [&] { ++checks; return true; }, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace kavro
