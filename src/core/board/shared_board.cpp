/*
 * Keeps this node's board in step with an event table in PostgreSQL. An append inserts under an
 * advisory lock, notifies, then reads the table back, so even the node's own event reaches its
 * board with the number the database gave it. Meanwhile a thread on its own connection listens and
 * applies what lies after the board's last number, or replaces the board when the table no longer
 * matches it. Publications of unknown outcome pass from the first path to the second under the
 * pool's lock.
 */
#include "board/shared_board.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using json = nlohmann::json;

const char* const kSource = "board";
// Put into LISTEN and NOTIFY by plain concatenation, so it must stay a bare SQL identifier.
const char* const kChannel = "kavro_board";
// Keys of the advisory locks that put schema changes and appends in line.
constexpr std::int64_t kSchemaLock = 7150201;
constexpr std::int64_t kAppendLock = 7150202;
// Also the number of events Join takes; pruning spares a tail of this length so that Join still
// finds them.
constexpr int kBatch = 500;
constexpr int kListenSliceMs = 1000;
constexpr auto kPruneEvery = std::chrono::hours(1);

// Expects the columns seq, kind, entry in that order. An entry that cannot be read throws, and
// then nothing of the batch reaches the board.
std::vector<TBoardEvent> EventsOf(const std::vector<TPgRow>& rows) {
  std::vector<TBoardEvent> events;
  for (const TPgRow& row : rows) {
    TBoardEvent event;
    event.Seq = std::stoll(row.at(0).value_or("0"));
    event.Kind = BoardEventKindOf(row.at(1).value_or(""));
    event.Entry = EntryFromJson(json::parse(row.at(2).value_or("{}")));
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

void EnsureBoardSchema(TPgConnection& db) {
  db.Transaction([&] {
    // IF NOT EXISTS alone does not stop two sessions from creating the same table at once, where
    // one of them would fail; the lock lasts until the transaction ends.
    db.Exec("SELECT pg_advisory_xact_lock($1)", {TPgParam(kSchemaLock)});
    db.Exec(
        "CREATE TABLE IF NOT EXISTS kavro_board_events ("
        " seq bigserial PRIMARY KEY, kind text NOT NULL, entry_id text NOT NULL, entry jsonb NOT NULL,"
        " at timestamptz NOT NULL DEFAULT now())");
    // At most one expiry per entry. The ON CONFLICT clause in AppendOn names this same column and
    // condition, so the two must change together.
    db.Exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS kavro_board_expired ON kavro_board_events (entry_id)"
        " WHERE kind = 'expired'");
  });
}

// FLocation is computed from FConnInfo, which works because FConnInfo is declared first in the
// class; fields are set in the order of declaration.
TSharedBoard::TSharedBoard(TBoard& board, std::string conninfo, TBoardFence fence)
    : FBoard(board), FConnInfo(std::move(conninfo)), FFence(std::move(fence)), FLocation(PgLocation(FConnInfo)) {
  // Stays -1 on failure: poll() skips negative descriptors, so Pause still waits its time but
  // cannot be cut short.
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The flag is set before the wake-up so the woken thread sees it, and the descriptor is closed
// only after the join because the thread polls it.
TSharedBoard::~TSharedBoard() {
  FStopping = true;
  if (FWakeFd >= 0) eventfd_write(FWakeFd, 1);
  if (FThread.joinable()) FThread.join();
  FBoard.SetShare(nullptr);
  if (FWakeFd >= 0) close(FWakeFd);
}

void TSharedBoard::Start() {
  FBoard.SetShare(this);
  FThread = std::thread([this] { Run(); });
}

// `pooled` tells Append whether a failure may just mean a stale connection. It turns false before
// connecting, so a failed connect is not tried again.
std::unique_ptr<TPgConnection> TSharedBoard::TakeConnection(bool& pooled) {
  pooled = true;
  {
    std::lock_guard lock(FPoolLock);
    while (!FIdle.empty()) {
      std::unique_ptr<TPgConnection> db = std::move(FIdle.back());
      FIdle.pop_back();
      if (db->StillOpen()) return db;
    }
  }
  pooled = false;
  return std::make_unique<TPgConnection>(FConnInfo);
}

// With "A" followed, a database holding "A" gives "", while one holding "B" or nothing gives a
// reason. A node that follows nothing refuses without asking the database.
std::string TSharedBoard::FenceRefusal(TPgConnection& db) const {
  if (!FFence.Followed || !FFence.InDatabase) return "";
  const std::string followed = FFence.Followed();
  if (followed.empty()) return Tr("这个节点还没有跟上共享音色库;公告板等它跟上再接受发布");
  const std::string found = FFence.InDatabase(db);
  if (found.empty())
    return TrFormat("%s 的数据库里没有共享音色库(被重建或清空了?);公告板保留屏幕上的内容,不接受发布", FLocation);
  if (found != followed)
    return TrFormat("%s 的数据库里是另一个共享音色库(%s),不是这个节点跟随的那个(%s);公告板保留屏幕上的内容,不接受发布",
                    FLocation, found, followed);
  return "";
}

// At most four connections stay idle; a further or broken one closes as `db` goes out of scope.
void TSharedBoard::GiveBack(std::unique_ptr<TPgConnection> db) {
  if (db->Broken()) return;
  std::lock_guard lock(FPoolLock);
  if (FIdle.size() < 4) FIdle.push_back(std::move(db));
}

void TSharedBoard::AppendOn(TPgConnection& db, TBoardEventKind kind, const TBoardEntry& entry) {
  // Invalid UTF-8 is replaced, since a strict dump would throw on it.
  const std::string doc = StoredEntryJson(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  db.Transaction([&] {
    // One append at a time: numbers are handed out in the order appends are committed, so a
    // node reading after its last number never skips one committed later.
    db.Exec("SELECT pg_advisory_xact_lock($1)", {TPgParam(kAppendLock)});
    // Asked on the very connection that would insert, and before the insert, so a refusal leaves
    // no row.
    if (const std::string refused = FenceRefusal(db); !refused.empty()) ETtsError::Raise_(ecLibraryUnavailable, refused);
    if (kind == beExpired)
      db.Exec(
          "INSERT INTO kavro_board_events (kind, entry_id, entry) VALUES ('expired', $1, $2::jsonb)"
          " ON CONFLICT (entry_id) WHERE kind = 'expired' DO NOTHING",
          {entry.Id, doc});
    else if (kind == bePublished)  // once, however often it is tried (appends are in line here)
      db.Exec(
          "INSERT INTO kavro_board_events (kind, entry_id, entry) SELECT 'published', $1, $2::jsonb"
          " WHERE NOT EXISTS (SELECT 1 FROM kavro_board_events WHERE entry_id = $1 AND kind = 'published')",
          {entry.Id, doc});
    else
      db.Exec("INSERT INTO kavro_board_events (kind, entry_id, entry) VALUES ($1, $2, $3::jsonb)",
              {std::string(BoardEventName(kind)), entry.Id, doc});
    // PostgreSQL delivers a notification at commit, so a node woken by it can already read the
    // row.
    db.Exec(std::string("NOTIFY ") + kChannel);
  });
  CatchUp(db);
}

void TSharedBoard::Append(TBoardEventKind kind, const TBoardEntry& entry) {
  // A connection that went stale in the pool is tried once more on a new one, as the library does.
  for (int attempt = 0;; ++attempt) {
    // Reset for each attempt; when connecting fails, `db` stays null and the publication is not
    // counted as uncertain, as nothing was sent.
    bool pooled = false;
    std::unique_ptr<TPgConnection> db;
    try {
      db = TakeConnection(pooled);
      AppendOn(*db, kind, entry);
      GiveBack(std::move(db));
      return;
    } catch (const EPgError& e) {
      const bool broken = db && db->Broken();
      if (pooled && broken && attempt == 0) continue;
      // Broken while it committed, it may be kept after all: it leaves the board then.
      if (broken && kind == bePublished) {
        std::lock_guard lock(FPoolLock);
        FUncertain.push_back(entry);
      }
      ETtsError::Raise_(ecLibraryUnavailable, TrFormat("共享公告板 %s 现在用不了:%s", FLocation, e.what()));
    }
  }
}

void TSharedBoard::SettleUncertain(TPgConnection& db) {
  std::vector<TBoardEntry> uncertain;
  {
    // The list is swapped out so that no query runs while the pool's lock is held.
    std::lock_guard lock(FPoolLock);
    uncertain.swap(FUncertain);
  }
  for (TBoardEntry& entry : uncertain) {
    // Connected again, its transaction has ended one way or the other.
    if (!db.Value("SELECT 1 FROM kavro_board_events WHERE entry_id = $1 AND kind = 'published'", {entry.Id})) continue;
    TAppLog::WarnFmt(kSource, "board %s was answered as not published but was kept; it is taken off again", entry.Id);
    AppendOn(db, beWithdrawn, entry);
  }
}

// With event 120 as this node's last, the table must still hold row 120 with the same entry id. A
// board at 0 has taken nothing that could differ.
bool TSharedBoard::StillInStep(TPgConnection& db) {
  const std::int64_t last = FBoard.LastSeq();
  if (last == 0) return true;
  const std::string id = FBoard.EntryIdOf(last);
  const auto stored = db.Value("SELECT entry_id FROM kavro_board_events WHERE seq = $1", {TPgParam(last)});
  return stored && !id.empty() && *stored == id;
}

void TSharedBoard::CatchUp(TPgConnection& db) {
  // Gone back (restored, or a replica that lags): every node and screen takes it as it is now.
  if (!StillInStep(db)) {
    TAppLog::WarnFmt(kSource, "the shared board at %s no longer holds event %lld as this node has it (restored, or a "
                     "replica that lags); taking the board as it is now", FLocation, static_cast<long long>(FBoard.LastSeq()));
    return Join(db);
  }
  // A node 1200 events behind reads 500, 500 and 200, and the short batch ends the loop. Each pass
  // starts from LastSeq, which Take has to move on.
  for (;;) {
    const std::vector<TBoardEvent> events = EventsOf(
        db.Exec("SELECT seq, kind, entry FROM kavro_board_events WHERE seq > $1 ORDER BY seq LIMIT $2",
                {TPgParam(FBoard.LastSeq()), TPgParam(std::int64_t{kBatch})}));
    if (events.empty()) return;
    FBoard.Take(events);
    if (static_cast<int>(events.size()) < kBatch) return;
  }
}

void TSharedBoard::Join(TPgConnection& db) {
  // A board at 0 skips CatchUp, which would read the whole table from its start instead of the
  // latest batch.
  if (FBoard.LastSeq() > 0 && StillInStep(db)) return CatchUp(db);
  std::vector<TBoardEvent> events = EventsOf(db.Exec(
      "SELECT seq, kind, entry FROM kavro_board_events ORDER BY seq DESC LIMIT $1", {TPgParam(std::int64_t{kBatch})}));
  // Read newest first to get the latest ones, then turned round, as the board takes events in
  // ascending order.
  std::reverse(events.begin(), events.end());
  FBoard.Replace(events);
  TAppLog::InfoFmt(kSource, "the board follows the shared one at %s (%d events taken)", FLocation,
                   static_cast<int>(events.size()));
}

void TSharedBoard::Pause(int ms) {
  pollfd wake{FWakeFd, POLLIN, 0};
  if (!FStopping) poll(&wake, 1, ms);
}

void TSharedBoard::Run() {
  bool warned = false;
  std::string fenced;  // logged once until it changes
  while (!FStopping) {
    try {
      // Not from the pool: LISTEN belongs to one session, which has to live as long as the inner
      // loop.
      TPgConnection db(FConnInfo);
      // Never a board of its own in a database that lost this node's library.
      if (const std::string refused = FenceRefusal(db); !refused.empty()) {
        if (refused != fenced) TAppLog::WarnFmt(kSource, "%s", refused);
        fenced = refused;
        Pause(2000);
        continue;
      }
      if (!fenced.empty()) TAppLog::InfoFmt(kSource, "the shared board at %s is this node's library's again", FLocation);
      fenced.clear();
      EnsureBoardSchema(db);
      // Before Join reads the table, otherwise an event committed between the two would bring no
      // notification.
      db.Exec(std::string("LISTEN ") + kChannel);
      Join(db);
      SettleUncertain(db);
      if (warned) TAppLog::InfoFmt(kSource, "the shared board at %s answers again", FLocation);
      warned = false;
      auto pruned = std::chrono::steady_clock::time_point{};
      while (!FStopping) {
        // With 2000 as the highest number, only rows below 1500 that are also over a week old are
        // deleted.
        if (std::chrono::steady_clock::now() - pruned >= kPruneEvery) {
          // A week of events, and never the latest a screen may catch up on.
          db.Exec(
              "DELETE FROM kavro_board_events WHERE at < now() - interval '7 days'"
              " AND seq < (SELECT max(seq) FROM kavro_board_events) - $1",
              {TPgParam(std::int64_t{kBatch})});
          pruned = std::chrono::steady_clock::now();
        }
        // Whatever it reports, the table is read afterwards, so a lost notification only delays an
        // event.
        db.Notifications(kListenSliceMs, FWakeFd);
        if (FStopping) break;
        if (!FenceRefusal(db).empty()) break;  // connected again, it says why
        CatchUp(db);
        SettleUncertain(db);
      }
    } catch (const std::exception& e) {
      // One warning per outage; the flag is cleared once a new connection has joined the board.
      if (!warned)
        TAppLog::WarnFmt(kSource, "the shared board at %s cannot be reached (%s); trying again", FLocation, e.what());
      warned = true;
      Pause(2000);
    }
  }
}

}  // namespace kavro
