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
const char* const kChannel = "kavro_board";
// Keys of the advisory locks that put schema changes and appends in line.
constexpr std::int64_t kSchemaLock = 7150201;
constexpr std::int64_t kAppendLock = 7150202;
constexpr int kBatch = 500;
constexpr int kListenSliceMs = 1000;
constexpr auto kPruneEvery = std::chrono::hours(1);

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
    db.Exec("SELECT pg_advisory_xact_lock($1)", {TPgParam(kSchemaLock)});
    db.Exec(
        "CREATE TABLE IF NOT EXISTS kavro_board_events ("
        " seq bigserial PRIMARY KEY, kind text NOT NULL, entry_id text NOT NULL, entry jsonb NOT NULL,"
        " at timestamptz NOT NULL DEFAULT now())");
    db.Exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS kavro_board_expired ON kavro_board_events (entry_id)"
        " WHERE kind = 'expired'");
  });
}

TSharedBoard::TSharedBoard(TBoard& board, std::string conninfo)
    : FBoard(board), FConnInfo(std::move(conninfo)), FLocation(PgLocation(FConnInfo)) {
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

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

std::unique_ptr<TPgConnection> TSharedBoard::TakeConnection() {
  {
    std::lock_guard lock(FPoolLock);
    while (!FIdle.empty()) {
      std::unique_ptr<TPgConnection> db = std::move(FIdle.back());
      FIdle.pop_back();
      if (db->StillOpen()) return db;
    }
  }
  return std::make_unique<TPgConnection>(FConnInfo);
}

void TSharedBoard::GiveBack(std::unique_ptr<TPgConnection> db) {
  if (db->Broken()) return;
  std::lock_guard lock(FPoolLock);
  if (FIdle.size() < 4) FIdle.push_back(std::move(db));
}

void TSharedBoard::Append(TBoardEventKind kind, const TBoardEntry& entry) {
  try {
    std::unique_ptr<TPgConnection> db = TakeConnection();
    const std::string doc = StoredEntryJson(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    db->Transaction([&] {
      // One append at a time: numbers are handed out in the order appends are committed, so a
      // node reading after its last number never skips one committed later.
      db->Exec("SELECT pg_advisory_xact_lock($1)", {TPgParam(kAppendLock)});
      if (kind == beExpired)
        db->Exec(
            "INSERT INTO kavro_board_events (kind, entry_id, entry) VALUES ('expired', $1, $2::jsonb)"
            " ON CONFLICT (entry_id) WHERE kind = 'expired' DO NOTHING",
            {entry.Id, doc});
      else
        db->Exec("INSERT INTO kavro_board_events (kind, entry_id, entry) VALUES ($1, $2, $3::jsonb)",
                 {std::string(BoardEventName(kind)), entry.Id, doc});
      db->Exec(std::string("NOTIFY ") + kChannel);
    });
    CatchUp(*db);
    GiveBack(std::move(db));
  } catch (const EPgError& e) {
    ETtsError::Raise_(ecLibraryUnavailable, TrFormat("共享公告板 %s 现在用不了:%s", FLocation, e.what()));
  }
}

void TSharedBoard::CatchUp(TPgConnection& db) {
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
  const std::int64_t last = FBoard.LastSeq();
  const std::string id = FBoard.EntryIdOf(last);
  if (last > 0 && !id.empty()) {
    const auto stored = db.Value("SELECT entry_id FROM kavro_board_events WHERE seq = $1", {TPgParam(last)});
    if (stored && *stored == id) return CatchUp(db);
  }
  std::vector<TBoardEvent> events = EventsOf(db.Exec(
      "SELECT seq, kind, entry FROM kavro_board_events ORDER BY seq DESC LIMIT $1", {TPgParam(std::int64_t{kBatch})}));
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
  while (!FStopping) {
    try {
      TPgConnection db(FConnInfo);
      EnsureBoardSchema(db);
      db.Exec(std::string("LISTEN ") + kChannel);
      Join(db);
      if (warned) TAppLog::InfoFmt(kSource, "the shared board at %s answers again", FLocation);
      warned = false;
      auto pruned = std::chrono::steady_clock::time_point{};
      while (!FStopping) {
        if (std::chrono::steady_clock::now() - pruned >= kPruneEvery) {
          // A week of events, and never the latest a screen may catch up on.
          db.Exec(
              "DELETE FROM kavro_board_events WHERE at < now() - interval '7 days'"
              " AND seq < (SELECT max(seq) FROM kavro_board_events) - $1",
              {TPgParam(std::int64_t{kBatch})});
          pruned = std::chrono::steady_clock::now();
        }
        db.Notifications(kListenSliceMs, FWakeFd);
        if (FStopping) break;
        CatchUp(db);
      }
    } catch (const std::exception& e) {
      if (!warned)
        TAppLog::WarnFmt(kSource, "the shared board at %s cannot be reached (%s); trying again", FLocation, e.what());
      warned = true;
      Pause(2000);
    }
  }
}

}  // namespace kavro
