#include "http/board_streams.h"

#include <vector>

#include <fmt/format.h>

namespace kavro {

using ojson = nlohmann::ordered_json;

// An announcement as large as the board takes always fits what a reading screen may hold.
static_assert(TBoard::kMaxEntryBytes * 4 < TBoardStreams::kMaxUnsentBytes);

namespace {

// One line of JSON; text that is not UTF-8 is replaced rather than refused.
std::string Compact(const ojson& doc) { return doc.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::string SseMessage(std::int64_t id, const char* event, const std::string& data) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", id, event, data);
}

std::string BoardViewJson(const TBoardView& view) {
  ojson current = ojson::array(), earlier = ojson::array();
  for (const TBoardEntry& entry : view.Current) current.push_back(EntryJson(entry));
  for (const TBoardEntry& entry : view.Earlier) earlier.push_back(EntryJson(entry));
  return Compact(ojson{{"seq", view.Seq}, {"now_ms", view.NowMs}, {"current", std::move(current)}, {"earlier", std::move(earlier)}});
}

// What one screen has not been sent yet, and the sender waiting for it.
class TBoardStream final : public TPieceSource {
 public:
  TBoardStream(TBoardStreams& owner, int id) : FOwner(owner), FId(id) {}

  void SetHandle(int handle) { FHandle = handle; }

  // Queues bytes; a stream holding too much unsent is ended instead. False once it has ended.
  bool Push(const std::string& bytes) {
    std::function<void(TPiece)> give;
    {
      std::lock_guard lock(FLock);
      if (FClosed) return false;
      if (FPending.size() + bytes.size() > FFirst + TBoardStreams::kMaxUnsentBytes) {
        FClosed = true;
        FPending.clear();
        FError = "the screen did not keep up with the board";
        ++FOwner.FDropped;
      } else {
        FPending += bytes;
      }
      give = std::move(FGive);
      FGive = nullptr;
    }
    if (give) Hand(std::move(give));
    return true;
  }

  // Put in front of everything queued: what the screen missed, before any later event.
  // The first view counts apart from the events' allowance until it is sent.
  void Prepend(const std::string& bytes) {
    std::lock_guard lock(FLock);
    FPending.insert(0, bytes);
    FFirst = bytes.size();
  }

  // A comment line, only when nothing else is on its way.
  void Heartbeat() {
    {
      std::lock_guard lock(FLock);
      if (!FPending.empty() || !FGive) return;
    }
    Push(": heartbeat\n\n");
  }

  // Ends the stream once what it holds is sent.
  void Close() {
    std::function<void(TPiece)> give;
    {
      std::lock_guard lock(FLock);
      if (FClosed) return;
      FClosed = true;
      give = std::move(FGive);
      FGive = nullptr;
    }
    if (give) Hand(std::move(give));
  }

  void Next(std::function<void(TPiece)> give) override {
    {
      std::lock_guard lock(FLock);
      if (FPending.empty() && !FClosed) {
        FGive = std::move(give);
        return;
      }
    }
    Hand(std::move(give));
  }

  void Cancel() override {
    {
      std::lock_guard lock(FLock);
      FClosed = true;
      FGive = nullptr;
      FPending.clear();
    }
    FOwner.FBoard.Detach(FHandle);
    Forget();
  }

 private:
  // Gives what is queued, or the end.
  void Hand(std::function<void(TPiece)> give) {
    TPiece piece;
    {
      std::lock_guard lock(FLock);
      piece.Bytes = std::move(FPending);
      FPending.clear();
      FFirst = 0;
      piece.Last = FClosed && piece.Bytes.empty();
      if (piece.Last) piece.Error = FError;
    }
    const bool last = piece.Last;
    give(std::move(piece));
    if (last) Forget();
  }

  void Forget() {
    if (!FForgotten.exchange(true)) FOwner.Forget(FId);
  }

  TBoardStreams& FOwner;
  const int FId;
  int FHandle = 0;  // set before the stream is handed out
  std::atomic<bool> FForgotten{false};

  // Guards FPending, FFirst, FGive, FClosed and FError.
  std::mutex FLock;
  std::string FPending;
  std::size_t FFirst = 0;  // of FPending, the first view and what the screen missed
  std::function<void(TPiece)> FGive;
  bool FClosed = false;
  std::string FError;
};

TBoardStreams::TBoardStreams(TBoard& board) : FBoard(board) {
  FHeartbeat = std::thread([this] {
    std::unique_lock lock(FLock);
    for (;;) {
      FWake.wait_for(lock, std::chrono::milliseconds(FHeartbeatMs));
      if (FStopping) return;
      std::vector<std::shared_ptr<TBoardStream>> streams;
      for (const auto& [id, weak] : FStreams)
        if (auto stream = weak.lock()) streams.push_back(std::move(stream));
      lock.unlock();
      for (const auto& stream : streams) stream->Heartbeat();
      lock.lock();
    }
  });
}

TBoardStreams::~TBoardStreams() {
  CloseAll();
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  FHeartbeat.join();
}

void TBoardStreams::SetHeartbeatMs(int ms) {
  {
    std::lock_guard lock(FLock);
    FHeartbeatMs = ms;
  }
  FWake.notify_all();
}

std::shared_ptr<TPieceSource> TBoardStreams::Open(const std::string& zone, std::optional<std::int64_t> after,
                                                  int limit, const std::vector<TPlaceShare>& shares, std::string* refusedBy) {
  std::shared_ptr<TBoardStream> stream;
  {
    std::lock_guard lock(FLock);
    std::string holder;
    if (!FPlaces.Take(limit, shares, holder)) {
      if (refusedBy) *refusedBy = holder;
      return nullptr;
    }
    if (refusedBy) refusedBy->clear();
    const int id = FNextId++;
    stream = std::make_shared<TBoardStream>(*this, id);
    FStreams.emplace(id, stream);
    FSharesOf[id] = shares;
  }
  std::weak_ptr<TBoardStream> weak = stream;
  TBoard::TAttachment attachment = FBoard.Attach(after, zone, 20, [this, weak, zone](const TBoardEvent* event) {
    const auto held = weak.lock();
    if (!held) return false;
    if (!event) {
      held->Close();  // the board was replaced: the screen comes back and catches up
      return false;
    }
    return !event->Entry.Shows(zone) || held->Push(Formatted(*event));
  });
  stream->SetHandle(attachment.Handle);
  std::string first = "retry: 2000\n\n";
  if (attachment.Whole) first += SseMessage(attachment.View.Seq, "board", BoardViewJson(attachment.View));
  for (const TBoardEvent& event : attachment.Missed)
    first += SseMessage(event.Seq, BoardEventName(event.Kind), Compact(EntryJson(event.Entry)));
  // Ahead of any event the board queued meanwhile: nothing is sent before this returns.
  stream->Prepend(first);
  bool closed = false;
  {
    std::lock_guard lock(FLock);
    closed = FClosed;
  }
  if (closed) stream->Close();
  return stream;
}

void TBoardStreams::CloseAll() {
  std::vector<std::shared_ptr<TBoardStream>> streams;
  {
    std::lock_guard lock(FLock);
    FClosed = true;
    for (const auto& [id, weak] : FStreams)
      if (auto stream = weak.lock()) streams.push_back(std::move(stream));
  }
  for (const auto& stream : streams) stream->Close();
}

void TBoardStreams::Reopen() {
  std::lock_guard lock(FLock);
  FClosed = false;
}

void TBoardStreams::Forget(int id) {
  std::lock_guard lock(FLock);
  FStreams.erase(id);
  const auto shares = FSharesOf.find(id);
  if (shares == FSharesOf.end()) return;
  FPlaces.Release(shares->second);
  FSharesOf.erase(shares);
}

const std::string& TBoardStreams::Formatted(const TBoardEvent& event) {
  if (event.Seq != FFormattedSeq) {
    FFormatted = SseMessage(event.Seq, BoardEventName(event.Kind), Compact(EntryJson(event.Entry)));
    FFormattedSeq = event.Seq;
  }
  return FFormatted;
}

}  // namespace kavro
