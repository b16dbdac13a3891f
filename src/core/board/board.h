#pragma once
// The board the terminal's display screens show: announcements published with a display
// block, current until their time is up and then among the earlier ones. Every change is an
// event with a number one above the last; the board is kept on disk (data/board.json) before
// its followers hear of a change, so a screen that comes back after a restart and names the
// last event it saw misses nothing. On a fleet the events are numbered and kept by the shared
// database first (TBoardShare) and every node's board takes them from there.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board/board_entry.h"

namespace kavro {

// An announcement put on the board, gone when its time was up, taken off by its publisher, or
// reported playing by the client that plays it.
enum TBoardEventKind : std::uint8_t { bePublished, beExpired, beWithdrawn, bePlaying };
const char* BoardEventName(TBoardEventKind kind);
TBoardEventKind BoardEventKindOf(std::string_view name);

struct TBoardEvent {
  std::int64_t Seq = 0;
  TBoardEventKind Kind = bePublished;
  TBoardEntry Entry;  // as it is after the event
};

// Where a fleet's board keeps its events first.
class TBoardShare {
 public:
  virtual ~TBoardShare() = default;
  // Keeps the event (an expiry only once, whichever node asks) and hands the events this node
  // lacks to the board before returning. Raises ETtsError when the store cannot take it now.
  virtual void Append(TBoardEventKind kind, const TBoardEntry& entry) = 0;
};

// What a zone's screens show: the current announcements and the earlier ones, newest first.
struct TBoardView {
  std::vector<TBoardEntry> Current;
  std::vector<TBoardEntry> Earlier;
  std::int64_t Seq = 0;  // the last event the view includes
  std::int64_t NowMs = 0;  // the server's time when it was taken
};

class TBoard {
 public:
  using TNow = std::function<std::int64_t()>;  // milliseconds since 1970 (UTC)
  // Kept in `file` ("" keeps it in memory only); a file that cannot be read is set aside
  // under board.json.bad and the board starts empty.
  explicit TBoard(std::string file, TNow now = {});
  ~TBoard();
  TBoard(const TBoard&) = delete;
  TBoard& operator=(const TBoard&) = delete;

  // From now on, until Stop, a thread takes announcements off the board as their time comes
  // and another tells followers of events, so that a publisher does not wait for every screen
  // (without Start followers are told by the publisher itself).
  void Start();
  void Stop();
  // From now on events go to the shared store first (nullptr: kept here again).
  void SetShare(TBoardShare* share);

  // Announcements current at once, and the bytes they take; a publication past either moves
  // the oldest to the earlier ones, so the board, its file and a screen's first view stay bounded.
  static constexpr std::size_t kMaxCurrent = 200;
  static constexpr std::size_t kMaxCurrentBytes = 256 * 1024;
  // What one announcement may take on a screen's stream.
  static constexpr std::size_t kMaxEntryBytes = 48 * 1024;
  // Earlier announcements a first view shows, in bytes, after the current ones.
  static constexpr std::size_t kMaxEarlierViewBytes = 192 * 1024;
  // The most a first view (the whole board of a zone) takes.
  static constexpr std::size_t kMaxViewBytes = kMaxCurrentBytes + kMaxEarlierViewBytes + kMaxEntryBytes;

  // Raises ETtsError (text too long) when the entry takes more than one announcement may.
  static void CheckFits(const TBoardEntry& entry);
  // Puts the entry on the board with a new id and the time now; returns it as published.
  // Raises ETtsError when it is too large or cannot be kept (the disk, the shared store):
  // nothing changes then.
  TBoardEntry Publish(TBoardEntry entry);
  // The entry with that id, current or earlier.
  std::optional<TBoardEntry> Find(const std::string& id) const;
  // Takes the entry off the board, from every screen at once; raises as Publish does.
  void Withdraw(const TBoardEntry& entry);
  // The entry's audio began playing `offsetMs` into it, now: screens follow its languages from
  // then. Returns the entry as the screens now have it; raises as Publish does.
  TBoardEntry Playing(TBoardEntry entry, int offsetMs);
  // Every announcement whose time is up leaves the board, an expiry event each.
  void ExpireDue();

  // Events numbered by the shared store, in order; those already here are skipped.
  void Take(const std::vector<TBoardEvent>& events);
  // The shared store's latest events replace the board (a node joining a fleet's board, or
  // coming back to one that was made anew); followers are let go, to come back and catch up.
  void Replace(const std::vector<TBoardEvent>& events);

  TBoardView View(const std::string& zone, int earlier = 20) const;
  std::int64_t LastSeq() const;
  // The id of the entry event `seq` is about, or "" when the board no longer has that event.
  std::string EntryIdOf(std::int64_t seq) const;

  // A follower: called with each event after it attached, in order, while the board holds
  // FFollowLock (so it must only queue it, and never call the board); it answers false to be let go.
  // Called with nullptr when the board is replaced: every follower is let go then.
  using TSink = std::function<bool(const TBoardEvent* event)>;
  struct TAttachment {
    int Handle = 0;
    bool Whole = true;                // the follower gets the whole board (View), not Missed
    std::vector<TBoardEvent> Missed;  // of the follower's zone, after the event it named
    TBoardView View;
  };
  // Attaches `sink`; says what the follower missed since `afterSeq` when the board still has
  // every event since then, else the board as it is.
  TAttachment Attach(std::optional<std::int64_t> afterSeq, const std::string& zone, int earlier, TSink sink);
  void Detach(int handle);

 private:
  // The oldest current announcements that leave to make room for one more of `bytes`, marked expired.
  std::vector<TBoardEntry> MakingRoom(std::size_t bytes) const;
  // Adds an event to the board (FLock held).
  void Apply(TBoardEvent event);
  // Takes back what an event did (FLock held).
  void Undo(const TBoardEvent& event);
  // Adds events numbered here, keeps the board on disk and tells followers; raises ETtsError
  // when the disk refuses, with the events taken back when nothing came after them.
  void Commit(const std::vector<std::pair<TBoardEventKind, TBoardEntry>>& changes);
  // Writes the file (when there is one) as it is now, then has followers told of every event
  // up to the last; false when the disk refused.
  bool Save(std::string* error);
  // Has followers told of the events kept: by the follower thread when it runs, else at once.
  void Wake();
  // Tells followers of every kept event not told yet.
  void Deliver();
  void FollowerThread();
  TBoardView ViewOf(const std::string& zone, int earlier) const;  // FLock held
  std::string FileText() const;                                   // FLock held
  void Load();

  const std::string FFile;
  const TNow FNow;
  TBoardShare* FShare = nullptr;  // set before requests arrive, or while the board is quiet

  // Guards the followers while they are told, FDelivered's changes and FNextHandle; taken
  // before FLock when both are needed, so that the board is never held while screens are told.
  mutable std::mutex FFollowLock;
  std::map<int, TSink> FSinks;
  std::atomic<std::int64_t> FDelivered{0};  // the last event followers have heard of
  int FNextHandle = 1;

  // Guards the entries, the events and their numbers.
  mutable std::mutex FLock;
  std::vector<TBoardEntry> FEntries;   // oldest first
  std::deque<TBoardEvent> FEvents;     // the latest, oldest first
  std::size_t FEventBytes = 0;         // what FEvents' entries take
  std::int64_t FLastSeq = 0;           // the last event on the board
  std::int64_t FReleased = 0;          // the last event kept (on disk or by the shared store)

  // Guards FStopping, FFollowing and FWoken for the board's threads.
  std::mutex FStopLock;
  std::condition_variable FStopSignal;
  std::condition_variable FWakeSignal;
  bool FStopping = false;
  bool FFollowing = false;  // the follower thread tells followers
  bool FWoken = false;      // events were kept since the follower thread last looked
  std::thread FExpiry;
  std::thread FFollower;
};

}  // namespace kavro
