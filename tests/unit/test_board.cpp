#include <atomic>
#include <filesystem>
#include <future>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "board/board.h"
#include "http/board_streams.h"
#include "i18n/catalogue.h"
#include "support/temp_home.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using json = nlohmann::json;

TBoardEntry Draft(std::vector<std::string> zones, const std::string& text, int expiresS = 600,
                  TBoardPriority priority = bpNormal) {
  TBoardEntry entry;
  entry.Zones = std::move(zones);
  entry.ExpiresS = expiresS;
  entry.Priority = priority;
  entry.Texts = {{"en", text, -1, -1}};
  return entry;
}

std::vector<std::string> Texts(const std::vector<TBoardEntry>& entries) {
  std::vector<std::string> out;
  for (const TBoardEntry& e : entries) out.push_back(e.Texts.at(0).Text);
  return out;
}

// What a stream has to send now, or "(waiting)" when it waits for an event (the piece that
// comes later then goes to a result nobody reads).
std::string Drain(TPieceSource& stream, bool* last = nullptr) {
  struct TResult {
    std::string Bytes = "(waiting)";
    bool Last = false;
  };
  auto result = std::make_shared<TResult>();
  stream.Next([result](TPiece piece) {
    result->Bytes = piece.Bytes;
    result->Last = piece.Last;
  });
  if (last) *last = result->Last;
  return result->Bytes;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
  std::int64_t now = 1'800'000'000'000;
  test::TTempHome home;
  std::string file = home.Path("board.json");
  std::unique_ptr<TBoard> board = std::make_unique<TBoard>(file, [this] { return now; });
};

TEST_F(BoardTest, DisplayBlocksAreCheckedMemberByMember) {
  const auto display = DisplayFromJson(json::parse(R"({"display": {"zones": ["T1-A", "T1-A", "gate.7"]}})"));
  ASSERT_TRUE(display);
  EXPECT_EQ(display->Zones, (std::vector<std::string>{"T1-A", "gate.7"}));
  EXPECT_EQ(display->Priority, bpNormal);
  EXPECT_EQ(display->ExpiresS, 600);
  EXPECT_FALSE(DisplayFromJson(json::parse(R"({"parts": []})")));
  json many = json::array();
  for (int i = 0; i < 33; ++i) many.push_back("Z" + std::to_string(i));
  const struct {
    json display;
    const char* message;
  } refused[] = {
      {"T1", "display must be an object"},
      {json::object(), "display.zones must be an array of 1 to 32 zone names"},
      {{{"zones", json::array()}}, "display.zones must be an array of 1 to 32 zone names"},
      {{{"zones", many}}, "display.zones has 33 zones, over the limit of 32"},
      {{{"zones", {"T1 A"}}}, "The zone name \"T1 A\" is not valid"},
      {{{"zones", {"-T1"}}}, "The zone name \"-T1\" is not valid"},
      {{{"zones", {std::string(33, 'a')}}}, "is not valid"},
      {{{"zones", {7}}}, "The zone name \"7\" is not valid"},
      {{{"zones", {"T1"}}, {"priority", "loud"}}, "display.priority must be normal or urgent, not \"loud\""},
      {{{"zones", {"T1"}}, {"expires_s", 9}}, "display.expires_s must be a whole number of seconds from 10 to 86400"},
      {{{"zones", {"T1"}}, {"expires_s", 86401}}, "from 10 to 86400"},
      {{{"zones", {"T1"}}, {"expires_s", 60.5}}, "from 10 to 86400"},
      {{{"zones", {"T1"}}, {"colour", "red"}}, "display has no member \"colour\""},
  };
  for (const auto& r : refused) {
    try {
      DisplayFromJson(json{{"display", r.display}});
      ADD_FAILURE() << "taken: " << r.display;
    } catch (const ETtsError& e) {
      EXPECT_EQ(e.FCode, ecBadRequest);
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

// Publishing and expiry, step by step: what each zone shows after each.
TEST_F(BoardTest, PublishedAnnouncementsAreCurrentUntilTheirTimeThenEarlier) {
  const TBoardEntry a = board->Publish(Draft({"T1", "T2"}, "a", 60));
  now += 1000;
  const TBoardEntry b = board->Publish(Draft({"T1"}, "b", 10, bpUrgent));
  now += 1000;
  board->Publish(Draft({"T2"}, "c", 600));
  EXPECT_NE(a.Id, b.Id);
  EXPECT_EQ(b.TimeMs, a.TimeMs + 1000);
  const struct {
    std::int64_t advanceMs;
    const char* zone;
    std::vector<std::string> current, earlier;
  } steps[] = {
      {0, "T1", {"b", "a"}, {}},
      {0, "T2", {"c", "a"}, {}},
      {0, "", {"c", "b", "a"}, {}},
      {0, "T3", {}, {}},
      {9000, "T1", {"a"}, {"b"}},  // b's ten seconds are up
      {60000, "T1", {}, {"b", "a"}},
      {0, "T2", {"c"}, {"a"}},
  };
  for (const auto& step : steps) {
    now += step.advanceMs;
    board->ExpireDue();
    const TBoardView view = board->View(step.zone);
    EXPECT_EQ(Texts(view.Current), step.current) << step.zone << " at +" << step.advanceMs;
    EXPECT_EQ(Texts(view.Earlier), step.earlier) << step.zone << " at +" << step.advanceMs;
  }
  EXPECT_EQ(board->LastSeq(), 5);  // three published, two expired

  // Kept: a board read again from its file has the same entries and numbers.
  board.reset();
  TBoard again(file, [this] { return now; });
  EXPECT_EQ(again.LastSeq(), 5);
  EXPECT_EQ(Texts(again.View("T2").Current), std::vector<std::string>{"c"});
  const TBoard::TAttachment caughtUp = again.Attach(3, "T1", 20, [](const TBoardEvent*) { return true; });
  ASSERT_FALSE(caughtUp.Whole);
  ASSERT_EQ(caughtUp.Missed.size(), 2u);
  EXPECT_EQ(caughtUp.Missed[0].Kind, beExpired);
  EXPECT_EQ(caughtUp.Missed[0].Entry.Id, b.Id);
  EXPECT_EQ(caughtUp.Missed[1].Entry.Id, a.Id);
  EXPECT_TRUE(again.Attach(std::nullopt, "T1", 20, [](const TBoardEvent*) { return true; }).Whole);
  EXPECT_TRUE(again.Attach(99, "T1", 20, [](const TBoardEvent*) { return true; }).Whole);  // another board's number
}

TEST_F(BoardTest, ABoardThatCannotBeKeptRefusesAndChangesNothing) {
  board->Publish(Draft({"T1"}, "kept"));
  // The folder of the file turns into a file: no write can succeed.
  test::TTempHome other;
  const std::string blocked = other.Path("not-a-folder");
  other.WriteText("not-a-folder", "x");
  TBoard broken(blocked + "/board.json", [this] { return now; });
  EXPECT_THROW(broken.Publish(Draft({"T1"}, "lost")), ETtsError);
  EXPECT_EQ(broken.LastSeq(), 0);
  EXPECT_TRUE(broken.View("T1").Current.empty());

  // A file that cannot be read is set aside and the board starts empty.
  home.WriteText("broken.json", "{\"last_seq\": 3, \"entries\": [");
  TBoard fresh(home.Path("broken.json"), [this] { return now; });
  EXPECT_EQ(fresh.LastSeq(), 0);
  EXPECT_TRUE(std::filesystem::exists(home.Path("broken.json.bad")));

  // Numbers no board writes (an edited file) are brought into range, never read as they are.
  home.WriteText("edited.json", R"({"last_seq": 1e300, "events": [], "entries": [{"id": "b-1", "time_ms": -1e300,
    "zones": ["T1"], "priority": "normal", "expires_s": 1e300, "started_at_ms": 18446744073709551615,
    "texts": [{"language": "en", "text": "edited", "start_ms": 1e300, "end_ms": -1e300}]}]})");
  TBoard edited(home.Path("edited.json"), [this] { return now; });
  EXPECT_EQ(edited.LastSeq(), std::int64_t{1} << 53);
  EXPECT_FALSE(std::filesystem::exists(home.Path("edited.json.bad")));
}

// Past the bound on current announcements, each publication moves the oldest to the earlier
// ones with an expiry event, urgent or not; the file stays as large as the bound.
TEST_F(BoardTest, ABoardHoldsABoundedNumberOfCurrentAnnouncements) {
  const int bound = static_cast<int>(TBoard::kMaxCurrent);
  board->Publish(Draft({"T1"}, "0", 86400, bpUrgent));
  for (int i = 1; i < bound + 2; ++i) board->Publish(Draft({"T1"}, std::to_string(i), 86400));
  const TBoardView view = board->View("T1");
  ASSERT_EQ(view.Current.size(), TBoard::kMaxCurrent);
  EXPECT_EQ(view.Current.front().Texts[0].Text, std::to_string(bound + 1));
  EXPECT_EQ(view.Current.back().Texts[0].Text, "2");
  EXPECT_EQ(Texts(view.Earlier), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(board->LastSeq(), bound + 2 + 2);  // every publication, and two expiries
  const auto size = std::filesystem::file_size(file);
  for (int i = 0; i < 50; ++i) board->Publish(Draft({"T1"}, std::to_string(1000 + i), 86400));
  EXPECT_LT(std::filesystem::file_size(file), size * 3 / 2);
}

// Started, the board tells its followers from a thread of its own: parallel publishers' events
// reach a screen, each once and in the order of their numbers, while screens attach and leave.
TEST_F(BoardTest, AStartedBoardTellsFollowersInOrderFromItsOwnThread) {
  board->Start();
  TBoardStreams streams(*board);
  auto screen = streams.Open("T1", std::nullopt, 100);
  ASSERT_TRUE(screen);
  EXPECT_NE(Drain(*screen).find("event: board"), std::string::npos);
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p)
    publishers.emplace_back([this, p] {
      for (int i = 0; i < 10; ++i) board->Publish(Draft({"T1"}, std::to_string(p * 10 + i)));
    });
  std::thread passers([&streams] {
    for (int i = 0; i < 20; ++i) streams.Open("T1", std::nullopt, 100)->Cancel();
  });
  std::string got;
  for (int i = 0; i < 400 && std::count(got.begin(), got.end(), '\n') < 40 * 4; ++i) {
    std::promise<std::string> piece;
    screen->Next([&piece](TPiece p) { piece.set_value(p.Bytes); });
    got += piece.get_future().get();
  }
  for (auto& p : publishers) p.join();
  passers.join();
  std::vector<int> seqs;
  for (std::size_t at = got.find("id: "); at != std::string::npos; at = got.find("id: ", at + 1))
    seqs.push_back(std::stoi(got.substr(at + 4)));
  std::vector<int> expected(40);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seqs, expected) << got;
  EXPECT_EQ(streams.Count(), 1);
  board->Stop();
}

TEST_F(BoardTest, ParallelPublishersGetEveryAnnouncementKeptWithItsOwnNumber) {
  std::vector<std::future<TBoardEntry>> made;
  for (int i = 0; i < 8; ++i)
    made.push_back(std::async(std::launch::async, [this, i] { return board->Publish(Draft({"T1"}, std::to_string(i))); }));
  for (auto& f : made) f.get();
  board.reset();
  TBoard again(file, [this] { return now; });
  EXPECT_EQ(again.LastSeq(), 8);
  EXPECT_EQ(again.View("T1").Current.size(), 8u);
}

// Screens: the first view, events in order, a zone's own only, a bound on their number, a
// heartbeat, and a screen that stops reading let go instead of buffered without end.
TEST_F(BoardTest, StreamsFollowTheBoardWithinTheirBounds) {
  board = std::make_unique<TBoard>("", [this] { return now; });  // in memory: hundreds of events
  TBoardStreams streams(*board);
  auto screen = streams.Open("T1", std::nullopt, 2);
  ASSERT_TRUE(screen);
  const std::string first = Drain(*screen);
  EXPECT_NE(first.find("retry: 2000"), std::string::npos);
  EXPECT_NE(first.find("id: 0\nevent: board\ndata: {\"seq\":0,\"now_ms\":1800000000000,\"current\":[],\"earlier\":[]}"), std::string::npos) << first;

  board->Publish(Draft({"T2"}, "elsewhere"));
  const TBoardEntry mine = board->Publish(Draft({"T1"}, "Gate B12 open"));
  const std::string next = Drain(*screen);
  EXPECT_EQ(next.find("elsewhere"), std::string::npos);
  EXPECT_EQ(next.rfind("id: 2\nevent: published\ndata: {\"id\":\"" + mine.Id, 0), 0u) << next;

  // A follower waiting for its next piece gets the event as soon as it is published.
  std::promise<std::string> arrived;
  screen->Next([&](TPiece piece) { arrived.set_value(piece.Bytes); });
  board->Publish(Draft({"T1"}, "Later"));
  EXPECT_NE(arrived.get_future().get().find("Later"), std::string::npos);

  auto second = streams.Open("", 1, 2);  // every zone, after event 1
  ASSERT_TRUE(second);
  EXPECT_FALSE(streams.Open("T1", std::nullopt, 2)) << "a third stream past a bound of two";
  const std::string missed = Drain(*second);
  EXPECT_EQ(missed.find("event: board"), std::string::npos);
  EXPECT_NE(missed.find("id: 2\nevent: published"), std::string::npos);
  EXPECT_NE(missed.find("id: 3\nevent: published"), std::string::npos);

  streams.SetHeartbeatMs(20);
  std::promise<std::string> beat;
  second->Next([&](TPiece piece) { beat.set_value(piece.Bytes); });
  EXPECT_EQ(beat.get_future().get(), ": heartbeat\n\n");

  // The first screen stops asking: what waits for it is bounded, then it ends with the reason.
  for (int i = 0; i < 2000 && streams.Dropped() == 0; ++i) {
    board->Publish(Draft({"T1"}, std::string(400, 'x')));
    Drain(*second);  // the other screen keeps up
  }
  EXPECT_EQ(streams.Dropped(), 1);
  bool last = false;
  EXPECT_EQ(Drain(*screen, &last), "");
  EXPECT_TRUE(last);
  EXPECT_EQ(streams.Count(), 1);
  EXPECT_TRUE(streams.Open("T1", std::nullopt, 2)) << "its place is free again";

  // The service stopping ends every stream.
  streams.CloseAll();
  Drain(*second, &last);
  if (!last) Drain(*second, &last);
  EXPECT_TRUE(last);
}

// Taken off: gone from the board at once, from an open screen with a "withdrawn" event, and
// after a restart; the publisher is kept with the board but never sent to a screen.
TEST_F(BoardTest, AWithdrawnAnnouncementLeavesEveryScreen) {
  board->Start();
  TBoardStreams streams(*board);
  auto screen = streams.Open("T1", std::nullopt, 10);
  ASSERT_TRUE(screen);
  Drain(*screen);
  TBoardEntry draft = Draft({"T1"}, "Gate B12 closed");
  draft.Publisher = "key desk-b";
  const TBoardEntry wrong = board->Publish(draft);
  board->Publish(Draft({"T1"}, "Gate B14 open"));
  ASSERT_TRUE(board->Find(wrong.Id));
  EXPECT_EQ(board->Find(wrong.Id)->Publisher, "key desk-b");
  board->Withdraw(*board->Find(wrong.Id));
  std::string got;
  for (int i = 0; i < 50 && got.find("event: withdrawn") == std::string::npos; ++i) {
    std::promise<std::string> piece;
    screen->Next([&piece](TPiece p) { piece.set_value(p.Bytes); });
    got += piece.get_future().get();
  }
  EXPECT_NE(got.find("id: 3\nevent: withdrawn\ndata: {\"id\":\"" + wrong.Id), std::string::npos) << got;
  EXPECT_EQ(got.find("desk-b"), std::string::npos) << "a screen never learns who published";
  EXPECT_EQ(Texts(board->View("T1").Current), (std::vector<std::string>{"Gate B14 open"}));
  EXPECT_FALSE(board->Find(wrong.Id));
  board->Stop();
  board.reset();
  TBoard again(file, [this] { return now; });
  EXPECT_EQ(Texts(again.View("T1").Current), (std::vector<std::string>{"Gate B14 open"}));
  EXPECT_TRUE(again.View("T1").Earlier.empty());
  // A screen coming back after the publication catches up on the withdrawal too.
  const TBoard::TAttachment back = again.Attach(1, "T1", 20, [](const TBoardEvent*) { return true; });
  ASSERT_FALSE(back.Whole);
  ASSERT_EQ(back.Missed.size(), 2u);
  EXPECT_EQ(back.Missed[1].Kind, beWithdrawn);
  again.Detach(back.Handle);
}

// One announcement is bounded in bytes and the board in what it holds: a publication over the
// bound is refused with nothing changed, and the file stays small however large the legal ones.
TEST_F(BoardTest, TheBoardAndEachAnnouncementAreBoundedInBytes) {
  TBoardEntry tooLarge = Draft({"T1"}, std::string(TBoard::kMaxEntryBytes, 'x'));
  EXPECT_THROW(board->Publish(tooLarge), ETtsError);
  tooLarge.Texts = {{"en", std::string(TBoard::kMaxEntryBytes / 3, 'e'), -1, -1},
                    {"zh", std::string(TBoard::kMaxEntryBytes / 3, 'z'), -1, -1},
                    {"ja", std::string(TBoard::kMaxEntryBytes / 3, 'j'), -1, -1}};
  try {
    board->Publish(tooLarge);
    ADD_FAILURE() << "published";
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.FCode, ecTextTooLong);
    EXPECT_NE(std::string(e.what()).find(std::to_string(TBoard::kMaxEntryBytes)), std::string::npos) << e.what();
  }
  EXPECT_EQ(board->LastSeq(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The largest legal announcement, three languages of it, a thousand times.
  TBoardEntry largest = Draft({"T1"}, "");
  largest.Texts = {{"en", std::string(15000, 'e'), 0, 1}, {"zh", std::string(15000, 'z'), 0, 1}, {"ja", "", 0, 1}};
  largest.Texts[2].Text = std::string(TBoard::kMaxEntryBytes - EntryJson(largest).dump().size() - 40, 'j');
  TBoard::CheckFits(largest);
  std::uintmax_t largestFile = 0;
  for (int i = 0; i < 1000; ++i) {
    board->Publish(largest);
    largestFile = std::max(largestFile, std::filesystem::file_size(file));
  }
  EXPECT_LE(largestFile, 2u << 20) << "board.json";
  const TBoardView view = board->View("T1");
  std::size_t current = 0;
  for (const TBoardEntry& e : view.Current) current += EntryJson(e).dump().size();
  EXPECT_LE(current, TBoard::kMaxCurrentBytes);
  EXPECT_GE(view.Current.size(), 4u);
  EXPECT_LE(BoardViewJson(view).size(), TBoard::kMaxViewBytes);
  // Such an announcement reaches a screen that reads, after a first view of the whole board.
  TBoardStreams streams(*board);
  auto screen = streams.Open("T1", std::nullopt, 10);
  ASSERT_TRUE(screen);
  board->Publish(largest);
  board->Publish(largest);
  bool last = false;
  const std::string got = Drain(*screen, &last);
  EXPECT_FALSE(last);
  EXPECT_EQ(streams.Dropped(), 0);
  EXPECT_NE(got.find("event: board"), std::string::npos);
  EXPECT_NE(got.find("event: published"), std::string::npos);
}

}  // namespace
}  // namespace kavro
