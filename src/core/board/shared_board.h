#pragma once
// A fleet's board in PostgreSQL: every node appends its announcements and expiries to one
// table, numbered by the database in the order they are committed, and announces them; a
// thread of each node listens and brings its board up to the table. A screen attached to any
// node sees what any node published.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "platform/pg_connection.h"

namespace kavro {

class TSharedBoard final : public TBoardShare {
 public:
  TSharedBoard(TBoard& board, std::string conninfo);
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
  // Waits `ms`; a stop ends it early.
  void Pause(int ms);
  // Takes every event after this node's last, in order.
  void CatchUp(TPgConnection& db);
  // Catches up when the table still holds this node's last event, else takes its latest.
  void Join(TPgConnection& db);
  std::unique_ptr<TPgConnection> TakeConnection();
  void GiveBack(std::unique_ptr<TPgConnection> db);

  TBoard& FBoard;
  const std::string FConnInfo;
  const std::string FLocation;
  int FWakeFd = -1;
  std::atomic<bool> FStopping{false};
  std::thread FThread;

  // Guards FIdle.
  std::mutex FPoolLock;
  std::vector<std::unique_ptr<TPgConnection>> FIdle;
};

// The board's table, made when missing; two nodes making it at once are put in line.
void EnsureBoardSchema(TPgConnection& db);

}  // namespace kavro
