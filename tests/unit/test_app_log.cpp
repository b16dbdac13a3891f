/*
 * Checks the process-wide log: what it keeps, how it formats and escapes text, and how it hands
 * entries and requests to handlers. The lists and hooks are static, so the fixture empties the
 * lists before and after each test and takes the hooks off at the end. What is logged is read back
 * as a snapshot, or reaches a handler directly or through a dispatcher when one is set.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "log/app_log.h"

namespace kavro {
namespace {

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override { TAppLog::Clear(); }
  // The handlers capture locals of a test by reference, so they must be gone before another test
  // logs.
  void TearDown() override {
    TAppLog::SetOnEntry(nullptr);
    TAppLog::SetOnRequest(nullptr);
    TAppLog::SetDispatcher(nullptr);
    TAppLog::Clear();
  }
};

TEST_F(AppLogTest, KeepsTheNewest2000Entries) {
  for (int i = 0; i <= 2000; ++i) TAppLog::InfoFmt("test", "line %d", i);
  const auto entries = TAppLog::Snapshot();
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(entries.front().Text, "line 1");
  EXPECT_EQ(entries.back().Text, "line 2000");
}

TEST_F(AppLogTest, FormatsTimeLevelSourceAndText) {
  TLogEntry e{EncodeDateTime({2026, 8, 6, 14, 3, 7, 500}), llInfo, "service", "Ready"};
  EXPECT_EQ(e.Format(), "14:03:07.500 [INFO] service: Ready");
  // 42 milliseconds must come out as .042, not .42.
  e.Time = EncodeDateTime({2026, 8, 6, 8, 5, 9, 42});
  e.Level = llWarn;
  e.Source = "audio";
  EXPECT_EQ(e.Format(), "08:05:09.042 [WARN] audio: Ready");
}

// Nothing a client sends can start a line, steer a terminal or turn a line around on screen
// (an audit line that seems to end in another status).
TEST_F(AppLogTest, EveryHiddenMarkIsWrittenOut) {
  // The row of neighbours takes code points just outside the escaped ranges: U+2027 before U+2028,
  // U+202F after U+202E, U+2065 and U+206A around U+2066 to U+2069. A sequence cut off after two
  // of its three bytes passes through unchanged.
  const struct {
    std::string given;
    std::string logged;
  } cases[] = {
      {"plain text, 中文, かな", "plain text, 中文, かな"},
      {"a\nb\r\tc\x1b[31m\x7f", "a\\nb\\r\\tc\\x1b[31m\\x7f"},
      {"next\u0085line", "next\\u0085line"},
      {"\u0080\u009f", "\\u0080\\u009f"},
      {"line\u2028paragraph\u2029", "line\\u2028paragraph\\u2029"},
      {"-> 403 \u202e002 <-", "-> 403 \\u202e002 <-"},
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\u2027\u202f\u2065\u206a\u00a0", "\u2027\u202f\u2065\u206a\u00a0"},  // neighbours stay
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(EscapeControls(c.given), c.logged);
  }
  // Snapshot already holds the escaped text, so a reader need not escape it again; note and peer
  // of a request get the same treatment.
  TAppLog::Warn("audit", "key desk: POST /v1/tts -> 200\u202e\u2028[INFO] forged");
  EXPECT_EQ(TAppLog::Snapshot().back().Text, "key desk: POST /v1/tts -> 200\\u202e\\u2028[INFO] forged");
  TRequestLog record;
  record.Route = "/v1/tts";
  record.Note = "note\u2066 forged\u2069";
  record.Peer = "10.0.0.1\u0085";
  TAppLog::Request(record);
  EXPECT_EQ(TAppLog::RequestSnapshot().back().Note, "note\\u2066 forged\\u2069");
  EXPECT_EQ(TAppLog::RequestSnapshot().back().Peer, "10.0.0.1\\u0085");
}

TEST_F(AppLogTest, ShorthandsPickTheirLevels) {
  TAppLog::Info("a", "i");
  TAppLog::Warn("a", "w");
  TAppLog::ErrorFmt("a", "%s=%.1f", "x", 1.25);
  const auto entries = TAppLog::Snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Level, llInfo);
  EXPECT_EQ(entries[1].Level, llWarn);
  EXPECT_EQ(entries[2].Level, llError);
  // 1.25 is exact in binary and lies halfway between 1.2 and 1.3, and the tie goes to the even
  // digit.
  EXPECT_EQ(entries[2].Text, "x=1.2");
}

TEST_F(AppLogTest, MissingFormatArgumentRaisesToTheCaller) {
  EXPECT_THROW(TAppLog::InfoFmt("a", "%s and %d", "one"), fmt::format_error);
}

TEST_F(AppLogTest, ClearEmptiesBothLists) {
  TAppLog::Info("a", "x");
  TAppLog::Request(TRequestLog{});
  TAppLog::Clear();
  EXPECT_TRUE(TAppLog::Snapshot().empty());
  EXPECT_TRUE(TAppLog::RequestSnapshot().empty());
}

TEST_F(AppLogTest, HooksRunOutsideTheLockWithoutADispatcher) {
  std::vector<std::string> seen;
  // A handler that reads the log back would deadlock if it ran under the lock.
  TAppLog::SetOnEntry([&](const TLogEntry& e) { seen.push_back(e.Text + "/" + std::to_string(TAppLog::Snapshot().size())); });
  TAppLog::Info("a", "one");
  TAppLog::Info("a", "two");
  // The number after the slash includes the entry itself, so it is stored before the handler runs,
  // and the handler has finished when Info returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"one/1", "two/2"}));
}

TEST_F(AppLogTest, DispatcherDeliversEntriesAndRequestsInOrder) {
  std::vector<std::function<void()>> queue;  // stands in for the UI thread's message queue
  TAppLog::SetDispatcher([&](std::function<void()> call) { queue.push_back(std::move(call)); });
  std::vector<std::string> seen;
  TAppLog::SetOnEntry([&](const TLogEntry& e) { seen.push_back(e.Text); });
  TAppLog::SetOnRequest([&](const TRequestLog& r) { seen.push_back(r.Route); });
  TAppLog::Info("a", "first");
  TRequestLog record;
  record.Route = "/v1/tts";
  TAppLog::Request(record);
  TAppLog::Info("a", "last");
  // Nothing reaches the handlers until the queued calls run; entries and requests share the one
  // queue, so their order holds.
  EXPECT_TRUE(seen.empty());
  for (auto& call : queue) call();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "/v1/tts", "last"}));
}

TEST_F(AppLogTest, ManyThreadsLogWithoutLosingLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) TAppLog::InfoFmt("t", "%d-%d", t, i);
    });
  for (auto& th : threads) th.join();
  // 4 times 300 is 1200, below the 2000 kept, so a smaller number can only mean lost lines.
  EXPECT_EQ(TAppLog::Snapshot().size(), 1200u);
}

}  // namespace
}  // namespace kavro
