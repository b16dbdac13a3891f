#pragma once
// The screens following the board: one Server-Sent Events stream each, fed by the board as
// events happen, a comment every 15 s while nothing happens, bounded in number and in what
// each may hold unsent (a screen that does not keep up is let go; it comes back and catches up).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "types/place_shares.h"
#include "types/piece_source.h"

namespace kavro {

class TBoardStream;

class TBoardStreams {
 public:
  explicit TBoardStreams(TBoard& board);
  // Ends every stream.
  ~TBoardStreams();
  TBoardStreams(const TBoardStreams&) = delete;
  TBoardStreams& operator=(const TBoardStreams&) = delete;

  // A stream of `zone`'s events ("" for every zone) after event `after` (or the board as it
  // is first, when not given or no longer known); nullptr when `limit` streams are open, or
  // one of `shares` is used up (named in `refusedBy`, "" for the limit).
  std::shared_ptr<TPieceSource> Open(const std::string& zone, std::optional<std::int64_t> after, int limit,
                                     const std::vector<TPlaceShare>& shares = {}, std::string* refusedBy = nullptr);
  // Every stream ends (the service is stopping); streams opened later end at once, until Reopen.
  void CloseAll();
  void Reopen();
  int Count() const { return FPlaces.Taken(); }
  // Streams let go because their screen did not keep up.
  std::int64_t Dropped() const { return FDropped; }
  void SetHeartbeatMs(int ms);

  static constexpr std::size_t kMaxUnsentBytes = 256 * 1024;

 private:
  friend class TBoardStream;
  void Forget(int id);
  // The stream's shares (FLock held): what Forget gives back.
  std::map<int, std::vector<TPlaceShare>> FSharesOf;
  // The event in the stream's words; called by the board's followers, one at a time.
  const std::string& Formatted(const TBoardEvent& event);

  TBoard& FBoard;
  TPlaceShares FPlaces;  // the streams open, in all and per address and key
  std::atomic<std::int64_t> FDropped{0};

  // Guards FStreams, FSharesOf, FNextId, FClosed, FHeartbeatMs and FStopping.
  std::mutex FLock;
  std::condition_variable FWake;
  std::map<int, std::weak_ptr<TBoardStream>> FStreams;
  int FNextId = 1;
  bool FClosed = false;
  bool FStopping = false;
  int FHeartbeatMs = 15000;
  std::thread FHeartbeat;

  // Touched only by the board's followers, which the board calls one at a time.
  std::int64_t FFormattedSeq = -1;
  std::string FFormatted;
};

// One event as a Server-Sent Events message.
std::string SseMessage(std::int64_t id, const char* event, const std::string& data);
// {"current": [...], "earlier": [...]}: the board a screen shows.
std::string BoardViewJson(const TBoardView& view);

}  // namespace kavro
