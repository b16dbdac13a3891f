/*
 * Keeps the announcements and their numbered events, and passes each change on to the attached
 * followers. Without a shared store a change goes through Commit, which numbers and applies it,
 * saves the file and then wakes delivery; with one it goes to Append, and events come in through
 * Take. Three numbers mark the progress: FLastSeq is applied, FReleased is kept and may be told,
 * FDelivered has been told. FFollowLock is taken before FLock, and neither may be held when Wake
 * is called, because Wake may deliver on the caller's own thread.
 */
#include "board/board.h"

#include <limits>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const char* const kSource = "board";
constexpr std::size_t kKeptEvents = 200;   // events a screen coming back can catch up on
constexpr std::size_t kKeptEventBytes = 512 * 1024;
constexpr std::size_t kKeptExpired = 200;  // earlier announcements kept for the screens
constexpr std::size_t kKeptExpiredBytes = 256 * 1024;
// Expiry is polled, so an announcement may stay about this long past its time.
constexpr auto kExpiryTick = std::chrono::milliseconds(250);

// Wall-clock time, because the entries' times are saved and compared again after a restart; a
// steady clock may start anew then.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ojson EventJson(const TBoardEvent& event) {
  return ojson{{"seq", event.Seq}, {"kind", BoardEventName(event.Kind)}, {"entry", StoredEntryJson(event.Entry)}};
}

// Sequence numbers as a stored file may hold them; far past any a board reaches.
constexpr std::int64_t kMaxStored = std::int64_t{1} << 53;

// The fallback of -1 lies outside the accepted range and so marks a bad number. What is thrown
// here ends up in Load, which sets the whole file aside rather than skip one event.
TBoardEvent EventFromJson(const json& doc) {
  TBoardEvent event;
  event.Seq = StoredNumber(doc.at("seq"), 0, kMaxStored, -1);
  if (event.Seq < 0) throw std::runtime_error("an event's seq is no number");
  event.Kind = BoardEventKindOf(doc.at("kind").get<std::string>());
  event.Entry = EntryFromJson(doc.at("entry"));
  return event;
}

}  // namespace

const char* BoardEventName(TBoardEventKind kind) {
  switch (kind) {
    case beExpired: return "expired";
    case beWithdrawn: return "withdrawn";
    case bePlaying: return "playing";
    default: return "published";
  }
}

// An unknown name is taken as a publication, matching the default in BoardEventName.
TBoardEventKind BoardEventKindOf(std::string_view name) {
  if (name == "expired") return beExpired;
  if (name == "withdrawn") return beWithdrawn;
  if (name == "playing") return bePlaying;
  return bePublished;
}

// Loading takes no lock: the board's threads start only in Start, after construction.
TBoard::TBoard(std::string file, TNow now) : FFile(std::move(file)), FNow(now ? std::move(now) : TNow(NowMs)) {
  if (!FFile.empty()) Load();
}

TBoard::~TBoard() { Stop(); }

void TBoard::Load() {
  if (!FileExists(FFile)) return;
  try {
    const TBytes bytes = ReadFileBytes(FFile);
    const json doc = json::parse(bytes.begin(), bytes.end());
    std::vector<TBoardEntry> entries;
    for (const json& item : doc.at("entries")) entries.push_back(EntryFromJson(item));
    std::deque<TBoardEvent> events;
    for (const json& item : doc.at("events")) events.push_back(EventFromJson(item));
    FEntries = std::move(entries);
    FEvents = std::move(events);
    // The byte total is not in the file, so it is counted again; Apply relies on it when it drops
    // old events.
    for (const TBoardEvent& event : FEvents) FEventBytes += EntryBytes(event.Entry);
    FLastSeq = FReleased = StoredNumber(doc.at("last_seq"), 0, kMaxStored, 0);
    // What the file held counts as told already: no follower is attached yet, and one that comes
    // back gets what it missed from Attach.
    FDelivered = FLastSeq;
  } catch (const std::exception& e) {
    std::error_code ec;
    // The error code form does not throw, so a failed rename does not escape the constructor.
    std::filesystem::rename(FFile, FFile + ".bad", ec);
    TAppLog::ErrorFmt(kSource, "%s cannot be read (%s); set aside as %s.bad, the board starts empty", FFile, e.what(),
                      FFile);
  }
}

void TBoard::Start() {
  {
    // Set before the follower thread exists: a wake that comes early stays in FWoken, and the
    // thread finds it on its first look.
    std::lock_guard lock(FStopLock);
    FFollowing = true;
  }
  FFollower = std::thread([this] { FollowerThread(); });
  FExpiry = std::thread([this] {
    std::string failing;  // logged once until it changes
    std::unique_lock lock(FStopLock);
    while (!FStopSignal.wait_for(lock, kExpiryTick, [this] { return FStopping; })) {
      // Released for the work, because ExpireDue can reach Wake, which takes FStopLock itself;
      // holding it here would lock the thread against itself.
      lock.unlock();
      try {
        ExpireDue();
        // After a success the same error counts as new and is logged again.
        failing.clear();
      } catch (const std::exception& e) {
        if (failing != e.what())
          TAppLog::WarnFmt(kSource, "announcements whose time is up could not leave the board: %s", e.what());
        failing = e.what();
      }
      lock.lock();
    }
  });
}

// The flags change under the lock, so a thread about to sleep cannot miss the signal. Both joins
// are skipped for a thread that never started or was joined before, which lets the destructor call
// this again. It must not run on either of the board's threads, since a thread cannot join itself.
void TBoard::Stop() {
  {
    std::lock_guard lock(FStopLock);
    FStopping = true;
    FFollowing = false;
  }
  FStopSignal.notify_all();
  FWakeSignal.notify_all();
  if (FExpiry.joinable()) FExpiry.join();
  if (FFollower.joinable()) FFollower.join();
}

void TBoard::FollowerThread() {
  std::unique_lock lock(FStopLock);
  for (;;) {
    FWakeSignal.wait(lock, [this] { return FStopping || FWoken; });
    if (FStopping) return;
    // Cleared before the lock is let go: a wake during Deliver sets it again and brings another
    // round. Several wakes may merge into one, as Deliver takes everything released so far.
    FWoken = false;
    lock.unlock();
    Deliver();
    lock.lock();
  }
}

void TBoard::Wake() {
  {
    std::lock_guard lock(FStopLock);
    if (FFollowing) {
      FWoken = true;
      FWakeSignal.notify_one();
      return;
    }
  }
  Deliver();
}

// FFollowLock is held throughout, so two deliveries cannot mix their order or tell an event twice.
// The events are copied under FLock, which is free again before any sink runs. With FDelivered 7,
// FReleased 9 and FLastSeq 10, events 8 and 9 are told and 10 waits until it is kept.
void TBoard::Deliver() {
  std::lock_guard follow(FFollowLock);
  std::vector<TBoardEvent> events;
  std::int64_t kept = 0;
  {
    std::lock_guard lock(FLock);
    kept = FReleased;
    for (const TBoardEvent& event : FEvents)
      if (event.Seq > FDelivered && event.Seq <= kept) events.push_back(event);
  }
  // Each event goes to every follower before the next one does; a follower that answers false is
  // dropped at once and gets no more of the batch.
  for (const TBoardEvent& event : events)
    std::erase_if(FSinks, [&event](const auto& follower) { return !follower.second(&event); });
  if (kept > FDelivered) FDelivered = kept;
}

void TBoard::SetShare(TBoardShare* share) { FShare = share; }

// Measures the real JSON text, unlike the estimate of EntryBytes. Broken UTF-8 is replaced while
// dumping, where the default handler would throw.
void TBoard::CheckFits(const TBoardEntry& entry) {
  const std::size_t bytes = EntryJson(entry).dump(-1, ' ', false, ojson::error_handler_t::replace).size();
  if (bytes > kMaxEntryBytes)
    ETtsError::Raise_(ecTextTooLong, TrFormat("这条广播在屏幕上有 %d 字节,超过了一条广播 %d 字节的上限:把文字写短些",
                                              static_cast<int>(bytes), static_cast<int>(kMaxEntryBytes)));
}

TBoardEntry TBoard::Publish(TBoardEntry entry) {
  CheckFits(entry);
  entry.Id = NewBoardId();
  entry.TimeMs = FNow();
  entry.Expired = false;
  // Speech that follows its publication starts now; otherwise the start stays unknown until
  // Playing reports it.
  entry.StartedAtMs = entry.Follow == bfPublication && entry.Spoken ? entry.TimeMs : -1;
  // The new entry goes first: if the shared store refuses it, the loop ends before any older
  // announcement has been expired to make room.
  std::vector<std::pair<TBoardEventKind, TBoardEntry>> changes{{bePublished, entry}};
  for (TBoardEntry& oldest : MakingRoom(EntryBytes(entry))) changes.emplace_back(beExpired, std::move(oldest));
  if (FShare)
    for (const auto& [kind, change] : changes) FShare->Append(kind, change);
  else
    Commit(changes);
  return entry;
}

std::optional<TBoardEntry> TBoard::Find(const std::string& id) const {
  std::lock_guard lock(FLock);
  for (const TBoardEntry& entry : FEntries)
    if (entry.Id == id) return entry;
  return std::nullopt;
}

void TBoard::Withdraw(const TBoardEntry& entry) {
  if (FShare)
    FShare->Append(beWithdrawn, entry);
  else
    Commit({{beWithdrawn, entry}});
}

TBoardEntry TBoard::Playing(TBoardEntry entry, int offsetMs) {
  // A report that comes 3,000 ms into the audio, at time 100,000, puts the start at 97,000.
  entry.StartedAtMs = FNow() - offsetMs;
  if (FShare)
    FShare->Append(bePlaying, entry);
  else
    Commit({{bePlaying, entry}});
  return entry;
}

// Changes nothing on the board: it returns marked copies, which the caller turns into expiry
// events.
std::vector<TBoardEntry> TBoard::MakingRoom(std::size_t bytes) const {
  std::lock_guard lock(FLock);
  // Both totals start with the newcomer included. With 200 small current entries the count reaches
  // 201, so one leaves.
  std::size_t current = 1;
  for (const TBoardEntry& entry : FEntries)
    if (!entry.Expired) {
      ++current;
      bytes += EntryBytes(entry);
    }
  std::vector<TBoardEntry> oldest;
  for (const TBoardEntry& entry : FEntries) {
    if (current <= kMaxCurrent && bytes <= kMaxCurrentBytes) break;
    if (entry.Expired) continue;
    oldest.push_back(entry);
    oldest.back().Expired = true;
    --current;
    bytes -= EntryBytes(entry);
  }
  return oldest;
}

// Only collects under FLock, because Commit takes that lock again and it is not recursive.
void TBoard::ExpireDue() {
  std::vector<std::pair<TBoardEventKind, TBoardEntry>> due;
  {
    std::lock_guard lock(FLock);
    const std::int64_t now = FNow();
    for (const TBoardEntry& entry : FEntries)
      if (!entry.Expired && entry.ExpiresAtMs() <= now) {
        TBoardEntry gone = entry;
        gone.Expired = true;
        due.emplace_back(beExpired, std::move(gone));
      }
  }
  // Without this the file would be written on every tick, even with nothing due.
  if (due.empty()) return;
  if (!FShare) return Commit(due);
  for (const auto& [kind, entry] : due) FShare->Append(kind, entry);
}

void TBoard::Commit(const std::vector<std::pair<TBoardEventKind, TBoardEntry>>& changes) {
  std::int64_t first = 0, last = 0;
  {
    std::lock_guard lock(FLock);
    first = FLastSeq + 1;
    // Apply moves FLastSeq on, so each change gets the next number: after 41, two changes become
    // 42 and 43.
    for (const auto& [kind, entry] : changes) Apply({FLastSeq + 1, kind, entry});
    last = FLastSeq;
  }
  std::string error;
  if (Save(&error)) return;
  {
    // Taken back unless later events (whose writes carry these) came meanwhile.
    std::lock_guard lock(FLock);
    if (FLastSeq == last) {
      // Goes from the newest back, so each change is undone on the state it left behind.
      while (!FEvents.empty() && FEvents.back().Seq >= first) {
        Undo(FEvents.back());
        FEvents.pop_back();
      }
      FLastSeq = first - 1;
    }
  }
  ETtsError::Raise_(ecStorageFailed, TrFormat("公告板存不进 %s:%s", FFile, error));
}

// Can run on several threads at once. The ticket and the text are taken under one hold of FLock,
// so both belong to the same state, and the slow write happens after the lock is free. With no
// file the events are released straight away.
bool TBoard::Save(std::string* error) {
  std::int64_t seq = 0;
  TWriteTicket ticket;
  std::string text;
  {
    std::lock_guard lock(FLock);
    seq = FLastSeq;
    if (!FFile.empty()) {
      ticket = TDurableFile::Reserve(FFile);
      text = FileText();
    }
  }
  if (!FFile.empty()) {
    try {
      TDurableFile::Write(ticket, text);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      TAppLog::ErrorFmt(kSource, "the board could not be kept in %s: %s", FFile, e.what());
      return false;
    }
  }
  {
    std::lock_guard lock(FLock);
    // Only ever raised here: a save for event 11 that ends after the one for 12 must not move the
    // mark back.
    if (seq > FReleased) FReleased = seq;
  }
  Wake();
  return true;
}

void TBoard::Undo(const TBoardEvent& event) {
  if (event.Kind == bePublished) {
    std::erase_if(FEntries, [&](const TBoardEntry& e) { return e.Id == event.Entry.Id; });
  } else if (event.Kind == beExpired) {
    for (TBoardEntry& e : FEntries)
      if (e.Id == event.Entry.Id) e.Expired = false;
  } else if (event.Kind == bePlaying) {
    // The time it began before is not known here: the screens fall back to showing every language.
    for (TBoardEntry& e : FEntries)
      if (e.Id == event.Entry.Id) e.StartedAtMs = -1;
  } else {
    // Put back before the first entry with a later time, because MakingRoom and the trimming in
    // Apply count on the oldest coming first.
    const auto later = std::find_if(FEntries.begin(), FEntries.end(),
                                    [&](const TBoardEntry& e) { return e.TimeMs > event.Entry.TimeMs; });
    FEntries.insert(later, event.Entry);
  }
}

void TBoard::Apply(TBoardEvent event) {
  if (event.Kind == beWithdrawn) {
    std::erase_if(FEntries, [&](const TBoardEntry& e) { return e.Id == event.Entry.Id; });
  } else {
    bool found = false;
    for (TBoardEntry& entry : FEntries)
      if (entry.Id == event.Entry.Id) {
        // A report of its playing changes only when it began (it may have expired meanwhile).
        if (event.Kind == bePlaying)
          entry.StartedAtMs = event.Entry.StartedAtMs;
        else
          entry = event.Entry;
        found = true;
      }
    // An expiry for an entry not held here still adds it, among the earlier ones, as can happen
    // when Replace gets events that begin after its publication. A playing report does not, so a
    // late one cannot bring back a withdrawn announcement.
    if (!found && event.Kind != bePlaying) FEntries.push_back(event.Entry);
  }
  std::size_t expired = 0, expiredBytes = 0;
  for (const TBoardEntry& entry : FEntries)
    if (entry.Expired) {
      ++expired;
      expiredBytes += EntryBytes(entry);
    }
  // Drops the oldest expired entries until both limits hold; current ones are passed over, as
  // MakingRoom bounds those.
  for (auto it = FEntries.begin(); (expired > kKeptExpired || expiredBytes > kKeptExpiredBytes) && it != FEntries.end();) {
    if (it->Expired) {
      --expired;
      expiredBytes -= EntryBytes(*it);
      it = FEntries.erase(it);
    } else {
      ++it;
    }
  }
  FLastSeq = event.Seq;
  FEventBytes += EntryBytes(event.Entry);
  FEvents.push_back(std::move(event));
  // The newest event stays whatever its size, so that there is something left to tell the
  // followers.
  while (FEvents.size() > kKeptEvents || (FEvents.size() > 1 && FEventBytes > kKeptEventBytes)) {
    FEventBytes -= EntryBytes(FEvents.front().Entry);
    FEvents.pop_front();
  }
}

void TBoard::Take(const std::vector<TBoardEvent>& events) {
  bool taken = false;
  {
    std::lock_guard lock(FLock);
    for (const TBoardEvent& event : events)
      if (event.Seq > FLastSeq) {
        Apply(event);
        taken = true;
      }
  }
  // The shared store has them already: the copy on disk is only for a start without it.
  if (taken && !Save(nullptr)) {
    {
      // The failed save left FReleased where it was; without this step followers would not hear of
      // these events until a later save succeeded.
      std::lock_guard lock(FLock);
      FReleased = FLastSeq;
    }
    Wake();
  }
}

void TBoard::Replace(const std::vector<TBoardEvent>& events) {
  {
    std::lock_guard follow(FFollowLock);
    std::lock_guard lock(FLock);
    FEntries.clear();
    FEvents.clear();
    FEventBytes = 0;
    FLastSeq = 0;
    for (const TBoardEvent& event : events) Apply(event);
    FReleased = FLastSeq;
    // Nothing of the new history is told as events: the followers are let go, and attaching again
    // gives them the board.
    FDelivered = FLastSeq;
    for (const auto& [handle, sink] : FSinks) sink(nullptr);
    FSinks.clear();
  }
  Save(nullptr);
}

TBoardView TBoard::View(const std::string& zone, int earlier) const {
  std::lock_guard lock(FLock);
  return ViewOf(zone, earlier);
}

TBoardView TBoard::ViewOf(const std::string& zone, int earlier) const {
  TBoardView view;
  // Stamped with the last event told, not the last applied. The entries may already show a newer
  // change, whose event still reaches the follower after the view.
  view.Seq = FDelivered;
  const std::int64_t now = FNow();
  view.NowMs = now;
  std::size_t earlierBytes = 0;
  for (auto it = FEntries.rbegin(); it != FEntries.rend(); ++it) {
    if (!it->Shows(zone)) continue;
    // Goes by the clock as well as the mark, so an announcement whose time is up counts as earlier
    // even before the next expiry tick.
    if (!it->Expired && it->ExpiresAtMs() > now) {
      view.Current.push_back(*it);
    } else if (static_cast<int>(view.Earlier.size()) < earlier &&
               earlierBytes + EntryBytes(*it) <= kMaxEarlierViewBytes) {
      earlierBytes += EntryBytes(*it);
      view.Earlier.push_back(*it);
      view.Earlier.back().Expired = true;
    }
  }
  return view;
}

std::int64_t TBoard::LastSeq() const {
  std::lock_guard lock(FLock);
  return FLastSeq;
}

std::string TBoard::EntryIdOf(std::int64_t seq) const {
  std::lock_guard lock(FLock);
  for (const TBoardEvent& event : FEvents)
    if (event.Seq == seq) return event.Entry.Id;
  return "";
}

TBoard::TAttachment TBoard::Attach(std::optional<std::int64_t> afterSeq, const std::string& zone, int earlier,
                                   TSink sink) {
  // Held from adding the sink to taking the snapshot, so no event can be told in between and be
  // lost or doubled.
  std::lock_guard follow(FFollowLock);
  std::lock_guard lock(FLock);
  TAttachment attachment;
  attachment.Handle = FNextHandle++;
  FSinks.emplace(attachment.Handle, std::move(sink));
  // Every event after the one named is still here: the follower catches up on them.
  const std::int64_t delivered = FDelivered;
  // With events 50 to 60 kept and 60 told, a follower naming 49 can catch up, since 50 is still
  // here. Naming 48 leaves a gap, and 61 has not been told by this board; both get the whole view.
  const bool known = afterSeq && *afterSeq <= delivered &&
                     (*afterSeq == delivered || (!FEvents.empty() && FEvents.front().Seq <= *afterSeq + 1));
  if (!known) {
    attachment.View = ViewOf(zone, earlier);
    return attachment;
  }
  attachment.Whole = false;
  // Events past `delivered` are left out because Deliver will still bring them. Only this list is
  // filtered by zone: Deliver hands a sink the events of every zone.
  for (const TBoardEvent& event : FEvents)
    if (event.Seq > *afterSeq && event.Seq <= delivered && event.Entry.Shows(zone)) attachment.Missed.push_back(event);
  return attachment;
}

// Waits for a delivery under way, so the sink is not called once this returns. A sink must not
// call it, as its thread already holds the lock.
void TBoard::Detach(int handle) {
  std::lock_guard follow(FFollowLock);
  FSinks.erase(handle);
}

std::string TBoard::FileText() const {
  ojson entries = ojson::array(), events = ojson::array();
  for (const TBoardEntry& entry : FEntries) entries.push_back(StoredEntryJson(entry));
  for (const TBoardEvent& event : FEvents) events.push_back(EventJson(event));
  return ojson{{"last_seq", FLastSeq}, {"entries", std::move(entries)}, {"events", std::move(events)}}.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace kavro
