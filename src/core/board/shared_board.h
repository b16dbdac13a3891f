#pragma once
// A fleet's board in PostgreSQL: every node appends its announcements and expiries to one
// table, numbered by the database in the order they are committed, and announces them; a
// thread of each node listens and brings its board up to the table. A screen attached to any
// node sees what any node published.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "platform/pg_connection.h"

namespace kavro {

// Which library the board belongs to: the fleet's board is kept only in the database that holds
// the library this node follows, so a database made anew, restored from another fleet or
// without the library is never taken for it.
struct TBoardFence {
  // The identity of the library this node follows; "" while it follows none yet.
  std::function<std::string()> Followed;
  // The identity of the library the database holds; "" for none.
  std::function<std::string(TPgConnection& db)> InDatabase;
};

class TSharedBoard final : public TBoardShare {
 public:
  // Without a fence (its functions unset) any database's board is taken.
  TSharedBoard(TBoard& board, std::string conninfo, TBoardFence fence = {});
  // Stops listening; the board is kept here alone from then on.
  ~TSharedBoard() override;
  TSharedBoard(const TSharedBoard&) = delete;
  TSharedBoard& operator=(const TSharedBoard&) = delete;

  // The board's events go to the database from now on; a thread keeps this node's board in
  // step with it, connecting again whenever the connection is lost.
  void Start();
  void Append(TBoardEventKind kind, const TBoardEntry& entry) override;

 private:
  void Run();
  // Why this database's board is not this node's to take; "" when it is.
  std::string FenceRefusal(TPgConnection& db) const;
  // Appends one event in one transaction, then takes every event this node lacks.
  void AppendOn(TPgConnection& db, TBoardEventKind kind, const TBoardEntry& entry);
  // Publications answered as refused whose outcome was not known (the connection broke while
  // they committed): taken off the board again when they turn out to be kept after all.
  void SettleUncertain(TPgConnection& db);
  // Waits `ms`; a stop ends it early.
  void Pause(int ms);
  // Takes every event after this node's last, in order.
  void CatchUp(TPgConnection& db);
  // True when the table still holds this node's last event as this node has it (a restore
  // or a replica that lags makes it go back).
  bool StillInStep(TPgConnection& db);
  // Catches up when the table still holds this node's last event, else takes its latest.
  void Join(TPgConnection& db);
  std::unique_ptr<TPgConnection> TakeConnection(bool& pooled);
  void GiveBack(std::unique_ptr<TPgConnection> db);

  TBoard& FBoard;
  const std::string FConnInfo;
  const TBoardFence FFence;
  const std::string FLocation;
  int FWakeFd = -1;
  std::atomic<bool> FStopping{false};
  std::thread FThread;

  // Guards FIdle and FUncertain.
  std::mutex FPoolLock;
  std::vector<std::unique_ptr<TPgConnection>> FIdle;
  std::vector<TBoardEntry> FUncertain;
};

// The board's table, made when missing; two nodes making it at once are put in line.
void EnsureBoardSchema(TPgConnection& db);

}  // namespace kavro
