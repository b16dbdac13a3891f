#include "library/fleet_library.h"

#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "library/library_schema.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "types/sha256.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
const char* const kSource = "library";
// How long a change waits for this node's copy to take it before answering anyway.
constexpr auto kApplyWait = std::chrono::seconds(10);
// The sync asks the database for its version this often even when no notification came.
constexpr auto kPollEvery = std::chrono::seconds(5);
constexpr int kListenSliceMs = 1000;
constexpr int kRetryMs = 2000;
// A copy that changes by single changes is written to disk at most this often.
constexpr auto kCopyEvery = std::chrono::seconds(1);
// Idle writer connections kept open.
constexpr std::size_t kIdleConnections = 4;

// Texts as one parameter for `string_to_array($1, chr(31))`: ids and keys hold no control character.
template <typename Texts>
std::string TextArray(const Texts& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : "\x1f") + text;
  return joined;
}

// `work(ids)` for the keys of `byVoice`, `size` of them at a time, as one string_to_array parameter.
template <typename Work>
void ForEachBatch(const std::map<std::string, std::set<std::string>>& byVoice, std::size_t size, Work work) {
  std::vector<std::string> ids;
  for (const auto& [id, files] : byVoice) ids.push_back(id);
  for (std::size_t first = 0; first < ids.size(); first += size)
    work(TextArray(std::vector<std::string>(ids.begin() + first, ids.begin() + std::min(ids.size(), first + size))));
}

// Marks the program folder as one that has met this library (and set its own voices aside),
// and says which library its copy is of.
std::string MeetingFile() { return TAppConfig::DataDir() + "library.json"; }

}  // namespace

TLibraryHead FollowedLibrary(const std::string& location) {
  json marker;
  const TJsonFileState read = LoadJsonFile(MeetingFile(), marker, kSource);
  if ((read != jfRead && read != jfRepaired) || JsonTextMember(marker, "location") != location) return {};
  TLibraryHead head;
  head.Identity = JsonTextMember(marker, "identity");
  head.Stamp = JsonTextMember(marker, "stamp");
  head.Version = StoredMember(marker, "version", 0, std::numeric_limits<std::int64_t>::max(), head.Version);
  return head;
}

struct TFleetLibrary::TSnapshot {
  TLibraryHead Head;
  std::int64_t Version = 0;
  std::vector<TVoiceInfo> Voices;
  TBindingList Airlines, Defaults;
};

TFleetLibrary::TFleetLibrary(TAppConfig& config, TVoiceLibrary& voices, const std::string& conninfo)
    : FConfig(config), FVoices(voices), FConnInfo(conninfo), FLocation(PgLocation(conninfo)) {
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FState.Shared = true;
  FState.Location = FLocation;
  FFollowed = FollowedLibrary(FLocation);
  FOnDisk = FFollowed;
  FIdentity = FFollowed.Identity;
  FState.Version = FFollowed.Version;  // what the copy on disk has
}

TFleetLibrary::~TFleetLibrary() {
  FStopping = true;
  Wake();
  if (FThread.joinable()) FThread.join();
  SaveCopy(true);
  FVoices.SetStore(nullptr);
  FConfig.SetLibraryStore(nullptr);
  if (FWakeFd >= 0) close(FWakeFd);
}

// ---- start and the sync thread ---------------------------------------------------------------

void TFleetLibrary::Start() {
  if (std::string reason; !CheckPgConnInfo(FConnInfo, reason))
    ETtsError::Raise_(ecLibraryUnavailable, TrFormat("library.postgres 不是能用的连接字符串:%s", reason));
  if (std::string reason; !CheckPgPassFile(FConnInfo, reason))
    ETtsError::Raise_(ecLibraryUnavailable, TrFormat("共享音色库 %s 的密码文件用不了:%s", FLocation, reason));
  try {
    Connect();
  } catch (const EPgError& e) {
    if (e.Reached())
      ETtsError::Raise_(ecLibraryUnavailable, TrFormat("共享音色库 %s 拒绝了连接:%s", FLocation, e.what()));
    SetDisconnected(e.what());
    TAppLog::WarnFmt(kSource, "the shared library at %s cannot be reached (%s); starting from this node's copy",
                     FLocation, e.what());
  }
  FVoices.SetStore(this);
  FConfig.SetLibraryStore(this);
  FThread = std::thread([this] { Run(); });
}

void TFleetLibrary::Connect() {
  auto db = std::make_unique<TPgConnection>(FConnInfo);
  // Only the first node of a new fleet, told so, makes one; a node that lost its library never
  // makes an empty one in its place, nor does a new node that finds the database empty.
  EnsureLibrarySchema(*db, FFollowed.Identity.empty() && FConfig.Settings().LibraryCreateIfMissing);
  db->Exec(std::string("LISTEN ") + kLibraryChannel);
  {
    std::lock_guard lock(FLock);
    FState.Connected = true;
    FState.Error.clear();
  }
  CatchUp(*db, true);
  FListener = std::move(db);
  const TLibraryState state = State();
  if (state.Problem.empty())
    TAppLog::InfoFmt(kSource, "connected to the shared library at %s, caught up to version %d", FLocation,
                     static_cast<long long>(state.Version));
}

void TFleetLibrary::SetProblem(const std::string& problem) {
  {
    std::lock_guard lock(FLock);
    if (FState.Problem == problem) return;
    FState.Problem = problem;
  }
  if (problem.empty())
    TAppLog::InfoFmt(kSource, "the shared library at %s is this node's own again; following it", FLocation);
  else
    TAppLog::ErrorFmt(kSource, "%s", problem);
}

void TFleetLibrary::Follow(const TLibraryHead& head, bool saved) {
  FFollowed = head;
  {
    std::lock_guard lock(FLock);
    FIdentity = head.Identity;
    FState.Version = head.Version;
  }
  FCopyDirty = !saved;
  if (saved) Remember(head);
}

void TFleetLibrary::Remember(const TLibraryHead& head) {
  if (head.Identity == FOnDisk.Identity && head.Version == FOnDisk.Version && head.Stamp == FOnDisk.Stamp) return;
  TDurableFile::WriteNow(MeetingFile(), JsonFileText(ordered_json{{"location", FLocation},
                                                                  {"identity", head.Identity},
                                                                  {"version", head.Version},
                                                                  {"stamp", head.Stamp}}));
  FOnDisk = head;
}

void TFleetLibrary::SaveCopy(bool now) {
  if (!FCopyDirty || (!now && TClock::now() - FCopySaved < kCopyEvery)) return;
  // voices.json first, then the head it matches: a crash between leaves an older head, which
  // only makes the next start read the whole library.
  if (std::string error; !FVoices.Save(&error)) {
    TAppLog::WarnFmt(kSource, "could not keep the library's copy in voices.json: %s", error);
    return;
  }
  Remember(FFollowed);
  FCopyDirty = false;
  FCopySaved = TClock::now();
}

std::string TFleetLibrary::Identity() const {
  std::lock_guard lock(FLock);
  return FIdentity;
}

bool TFleetLibrary::Acceptable(const std::optional<TLibraryHead>& head, const TSnapshot* snap) {
  const std::string advice =
      Tr("这个节点继续用本机的副本说话,不接受改动。可以在一个节点上运行 kavro-server --push-library 把它的副本放回去,或者从备份恢复。");
  if (!head) {
    SetProblem(TrFormat("%s 的数据库里没有共享音色库(被重建或清空了?)。", FLocation) + advice);
    return false;
  }
  if (!FFollowed.Identity.empty() && head->Identity != FFollowed.Identity) {
    SetProblem(TrFormat("%s 的数据库里是另一个共享音色库(%s),不是这个节点跟随的那个(%s)。", FLocation, head->Identity,
                        FFollowed.Identity) +
               advice);
    return false;
  }
  if (snap && snap->Voices.empty() && snap->Version < FFollowed.Version && FVoices.Count() > 0) {
    SetProblem(TrFormat("%s 的共享音色库是空的,版本 %d 比这个节点的 %d 还旧。", FLocation,
                        static_cast<long long>(snap->Version), static_cast<long long>(FFollowed.Version)) +
               advice);
    return false;
  }
  SetProblem("");
  return true;
}

void TFleetLibrary::SetDisconnected(const std::string& reason) {
  std::lock_guard lock(FLock);
  FState.Connected = false;
  FState.Error = reason;
}

void TFleetLibrary::Run() {
  auto lastPoll = TClock::now();
  while (!FStopping) {
    const auto began = TClock::now();
    try {
      if (!FListener) {
        Connect();
        lastPoll = TClock::now();
        continue;
      }
      const bool told = !FListener->Notifications(kListenSliceMs, FWakeFd).empty();
      if (eventfd_t ignored; eventfd_read(FWakeFd, &ignored) == 0 || told || TClock::now() - lastPoll >= kPollEvery) {
        CatchUp(*FListener, false);
        lastPoll = TClock::now();
      }
      SaveCopy(false);
    } catch (const std::exception& e) {
      const bool wasConnected = State().Connected;
      FListener.reset();
      // The listening connection alone may be gone (its server process ended, a proxy cut it)
      // while the database answers: connected again at once, changes go on being taken. A
      // database that stopped answering shows by a statement's deadline, and is left to wait.
      const bool cut = TClock::now() - began < std::chrono::milliseconds(TPgConnection::kPgSilenceMs / 2);
      if (wasConnected && cut && !FStopping) {
        try {
          Connect();
          TAppLog::InfoFmt(kSource, "the connection listening to the shared library at %s was lost (%s); connected again",
                           FLocation, e.what());
          lastPoll = TClock::now();
          continue;
        } catch (const std::exception&) {
          FListener.reset();
        }
      }
      SetDisconnected(e.what());
      if (wasConnected) TAppLog::WarnFmt(kSource, "lost the shared library at %s: %s", FLocation, e.what());
      Pause(kRetryMs);
    }
  }
}

void TFleetLibrary::Pause(int ms) {
  const auto until = TClock::now() + std::chrono::milliseconds(ms);
  while (!FStopping && TClock::now() < until) {
    pollfd wake{FWakeFd, POLLIN, 0};
    // A change waiting for this node is served by the full catch-up after reconnecting.
    if (eventfd_t ignored; poll(&wake, 1, 200) > 0) eventfd_read(FWakeFd, &ignored);
  }
}

void TFleetLibrary::Wake() {
  if (FWakeFd >= 0) eventfd_write(FWakeFd, 1);
}

// ---- catching up -----------------------------------------------------------------------------------

TFleetLibrary::TSnapshot TFleetLibrary::ReadSnapshot(TPgConnection& db) {
  TSnapshot snap;
  db.Transaction(
      [&] {
        const auto head = ReadLibraryHead(db);
        if (!head) throw EPgError("the shared library's tables are gone", true);
        snap.Head = *head;
        snap.Version = head->Version;
        for (const TPgRow& row : db.Exec("SELECT id, record FROM kavro_voices ORDER BY added, id")) {
          TVoiceInfo voice;
          if (TVoiceLibrary::FromRecordText(row[1].value_or(""), voice) && IsPlainVoiceId(voice.Id))
            snap.Voices.push_back(std::move(voice));
          else
            TAppLog::WarnFmt(kSource, "skipping the unreadable voice record %s of the shared library", row[0].value_or(""));
        }
        for (const TPgRow& row : db.Exec("SELECT kind, key, voice_id FROM kavro_bindings ORDER BY kind, key"))
          (row[0] == "airline" ? snap.Airlines : snap.Defaults).emplace_back(row[1].value_or(""), row[2].value_or(""));
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  return snap;
}

std::map<std::string, TVoiceInfo> TFleetLibrary::CopiesOf(const std::vector<TVoiceInfo>& voices) const {
  std::map<std::string, TVoiceInfo> copies;
  // A few changed voices are looked up; a whole library is matched against one copy of this one.
  if (voices.size() <= 64) {
    for (const TVoiceInfo& voice : voices)
      if (TVoiceInfo copy; FVoices.Find(voice.Id, copy)) copies.emplace(voice.Id, std::move(copy));
  } else {
    for (TVoiceInfo& copy : FVoices.All()) copies.emplace(copy.Id, std::move(copy));
  }
  return copies;
}

std::vector<std::string> TFleetLibrary::FetchClips(TPgConnection& db, std::vector<TVoiceInfo>& voices) {
  const std::map<std::string, TVoiceInfo> copies = CopiesOf(voices);
  std::set<std::string> unusable;
  std::map<std::string, std::set<std::string>> missing;  // voice id → clip files this node lacks
  std::map<std::string, std::set<std::string>> unsure;   // voice id → clip files of a record that changed
  for (const TVoiceInfo& voice : voices) {
    const auto copy = copies.find(voice.Id);
    const bool same = copy != copies.end() && copy->second == voice;
    for (const TVoiceClip& clip : voice.Clips) {
      if (!IsPlainClipName(clip.FileName)) {
        TAppLog::WarnFmt(kSource, "voice %s names the clip file \"%s\"; left out", voice.Id, clip.FileName);
        unusable.insert(voice.Id);
      } else if (std::error_code ec; !fs::exists(TVoiceLibrary::ClipPath(clip), ec)) {
        missing[voice.Id].insert(clip.FileName);
      } else if (!same) {
        unsure[voice.Id].insert(clip.FileName);
      }
    }
  }
  // A file left by an earlier voice of the same id (deleted and made again while this node was
  // away) is not this voice's clip: the library's digest tells.
  std::set<std::string> replaced;
  ForEachBatch(unsure, 512, [&](const std::string& batch) {
    for (const TPgRow& row : db.Exec("SELECT voice_id, file, sha256 FROM kavro_clips WHERE voice_id = ANY(string_to_array($1, chr(31)))",
                                     {batch})) {
      const std::string id = row[0].value_or(""), file = row[1].value_or("");
      if (const auto it = unsure.find(id); it == unsure.end() || !it->second.count(file)) continue;
      std::string digest;
      try {
        digest = Sha256Hex(ReadFileBytes(TVoiceLibrary::ClipPath({file, "", 0})));
      } catch (const std::exception&) {
      }
      if (digest == row[2].value_or("")) continue;
      TAppLog::InfoFmt(kSource, "the clip file %s of voice %s is not the library's; fetching it again", file, id);
      missing[id].insert(file);
      replaced.insert(id);
    }
  });
  // A batch of voices a query, not a query a clip; the audio comes as bytes, not as hex text.
  ForEachBatch(missing, 32, [&](const std::string& batch) {
    for (const TPgRow& row : db.Exec("SELECT voice_id, file, audio FROM kavro_clips WHERE voice_id = ANY(string_to_array($1, chr(31)))",
                                     {batch}, true)) {
      const std::string file = row[1].value_or("");
      if (missing[row[0].value_or("")].erase(file) == 0) continue;
      TDurableFile::WriteNow(TVoiceLibrary::ClipPath({file, "", 0}), row[2].value_or(""));
    }
  });
  // Clips removed since the records were read: the next catch-up sees why.
  for (const auto& [id, files] : missing)
    if (!files.empty()) unusable.insert(id);
  std::erase_if(voices, [&](const TVoiceInfo& voice) { return unusable.count(voice.Id) > 0; });
  return {replaced.begin(), replaced.end()};
}

bool TFleetLibrary::CatchUpChanges(TPgConnection& db) {
  // Only from a point of this very history: after a restore the same version may be another one.
  if (!FSynced || FFollowed.Stamp.empty() ||
      !db.Value("SELECT 1 FROM kavro_changes WHERE version = $1 AND stamp = $2 LIMIT 1",
                {FFollowed.Version, FFollowed.Stamp}))
    return false;
  TLibraryHead now;
  std::vector<TVoiceInfo> changed;
  std::vector<std::string> gone;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> bindings;  // (kind, key) → voice
  db.Transaction(
      [&] {
        const auto head = ReadLibraryHead(db);
        if (!head) throw EPgError("the shared library's tables are gone", true);
        now = *head;
        std::set<std::string> voiceIds;
        for (const TPgRow& row : db.Exec("SELECT DISTINCT kind, key FROM kavro_changes WHERE version > $1", {FFollowed.Version})) {
          if (row[0] == "voice")
            voiceIds.insert(row[1].value_or(""));
          else
            bindings[{row[0].value_or(""), row[1].value_or("")}] = std::nullopt;
        }
        const std::string ids = TextArray(voiceIds);
        std::set<std::string> found;
        if (!ids.empty())
          for (const TPgRow& row : db.Exec("SELECT id, record FROM kavro_voices WHERE id = ANY(string_to_array($1, chr(31)))", {ids})) {
            TVoiceInfo voice;
            if (!TVoiceLibrary::FromRecordText(row[1].value_or(""), voice) || !IsPlainVoiceId(voice.Id)) continue;
            found.insert(row[0].value_or(""));
            changed.push_back(std::move(voice));
          }
        for (const std::string& id : voiceIds)
          if (!found.count(id)) gone.push_back(id);
        std::vector<std::string> bindingKeys;
        for (const auto& [kindKey, voice] : bindings) bindingKeys.push_back(kindKey.second);
        const std::string keys = TextArray(bindingKeys);
        if (!keys.empty())
          for (const TPgRow& row : db.Exec("SELECT kind, key, voice_id FROM kavro_bindings WHERE key = ANY(string_to_array($1, chr(31)))", {keys}))
            if (auto it = bindings.find({row[0].value_or(""), row[1].value_or("")}); it != bindings.end()) it->second = row[2];
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  const std::vector<std::string> replaced = FetchClips(db, changed);
  MarkReferences(changed, replaced);
  FVoices.AdoptChanges(std::move(changed), gone);
  FVoices.ReferenceChanged(replaced);
  if (!bindings.empty()) {
    std::map<std::string, std::string> airlines, defaults;
    for (const auto& [key, id] : FConfig.AirlinesSnapshot()) airlines[key] = id;
    for (const auto& [key, id] : FConfig.DefaultsSnapshot()) defaults[key] = id;
    for (const auto& [kindKey, voice] : bindings) {
      auto& map = kindKey.first == "airline" ? airlines : defaults;
      if (voice)
        map[kindKey.second] = *voice;
      else
        map.erase(kindKey.second);
    }
    FConfig.AdoptBindings({airlines.begin(), airlines.end()}, {defaults.begin(), defaults.end()});
    if (std::string error; !FConfig.Save("", &error))
      TAppLog::WarnFmt(kSource, "could not keep the library's bindings in config.json: %s", error);
  }
  Follow(now, false);
  return true;
}

bool TFleetLibrary::FirstMeeting(const std::vector<TVoiceInfo>& shared) {
  json marker;
  if (const TJsonFileState read = LoadJsonFile(MeetingFile(), marker, kSource);
      (read == jfRead || read == jfRepaired) && JsonTextMember(marker, "location") == FLocation)
    return false;
  // This folder's own voices that the library lacks, and its bindings as they were, beside the
  // library's copy.
  ordered_json aside;
  ordered_json voices = ordered_json::array();
  for (const TVoiceInfo& voice : FVoices.All())
    if (std::none_of(shared.begin(), shared.end(), [&](const TVoiceInfo& v) { return v.Id == voice.Id; }))
      voices.push_back(ordered_json::parse(TVoiceLibrary::RecordText(voice)));
  aside["voices"] = std::move(voices);
  for (const auto& [name, list] : {std::pair{"airlineVoices", FConfig.AirlinesSnapshot()},
                                   std::pair{"defaultVoices", FConfig.DefaultsSnapshot()}}) {
    aside[name] = ordered_json::object();
    for (const auto& [key, id] : list) aside[name][key] = id;
  }
  const std::string asidePath = TAppConfig::DataDir() + "voices.before-library.json";
  if (std::error_code ec; !aside["voices"].empty() && !fs::exists(asidePath, ec)) {
    TDurableFile::WriteNow(asidePath, JsonFileText(aside));
    TAppLog::WarnFmt(kSource,
                     "this folder's own %d voice(s) and bindings are set aside in %s; kavro-server --push-library "
                     "puts them into the shared library",
                     static_cast<int>(aside["voices"].size()), asidePath);
  }
  return true;  // the meeting is written down with the library's head once the copy has it
}

void TFleetLibrary::CatchUp(TPgConnection& db, bool full) {
  // Changes committed before this point are in what is read next.
  const std::uint64_t serving = FWanted;
  const auto served = [&] {
    {
      std::lock_guard lock(FLock);
      FServed = std::max(FServed, serving);
      FHeard = TClock::now();
    }
    FApplied.notify_all();
  };
  std::optional<TLibraryHead> head = ReadLibraryHead(db);
  if (!head && FFollowed.Identity.empty() && FConfig.Settings().LibraryCreateIfMissing && EnsureLibrarySchema(db, true))
    head = ReadLibraryHead(db);
  {
    // It answered: a change that timed out meanwhile no longer makes it look unreachable.
    std::lock_guard lock(FLock);
    FHeard = TClock::now();
    FState.Connected = true;
    FState.Error.clear();
  }
  if (!Acceptable(head, nullptr)) return served();
  const bool same = head->Stamp == FFollowed.Stamp && head->Version == FFollowed.Version;
  if (!full && FSynced && same) return served();
  if (!full && !same && head->Version > FFollowed.Version && CatchUpChanges(db)) return served();
  TSnapshot snap = ReadSnapshot(db);
  if (!Acceptable(snap.Head, &snap)) return served();
  const std::vector<std::string> replaced = FetchClips(db, snap.Voices);
  MarkReferences(snap.Voices, replaced);
  // Clip files of voices deleted elsewhere go too, except the first time this folder meets
  // the library: its own voices are not in it yet and keep their files.
  const bool keepOwn = !FSynced && FirstMeeting(snap.Voices);
  const int before = FVoices.Count();
  // Only what differs is taken: answers kept in memory stay valid across a change of bindings.
  if (FVoices.All() != snap.Voices)
    FVoices.Adopt(std::move(snap.Voices), !keepOwn);  // saved with it
  else if (FCopyDirty)
    FVoices.Save();
  FVoices.ReferenceChanged(replaced);
  if (snap.Airlines != FConfig.AirlinesSnapshot() || snap.Defaults != FConfig.DefaultsSnapshot()) {
    FConfig.AdoptBindings(snap.Airlines, snap.Defaults);
    if (std::string error; !FConfig.Save("", &error))
      TAppLog::WarnFmt(kSource, "could not keep the library's bindings in config.json: %s", error);
  }
  if (FSynced && snap.Version < FFollowed.Version)
    TAppLog::WarnFmt(kSource,
                     "the shared library went back from version %d to %d (restored from a backup, or a replica "
                     "that lagged); this node took it as it is now",
                     static_cast<long long>(FFollowed.Version), static_cast<long long>(snap.Version));
  else if (FSynced && snap.Version > FFollowed.Version + 1)
    TAppLog::InfoFmt(kSource, "caught up from version %d to %d", static_cast<long long>(FFollowed.Version),
                     static_cast<long long>(snap.Version));
  Follow(snap.Head, true);
  FSynced = true;
  served();
  if (FVoices.Count() != before)
    TAppLog::InfoFmt(kSource, "library version %d: %d voice(s), %d before", static_cast<long long>(snap.Version),
                     FVoices.Count(), before);
}

TLibraryState TFleetLibrary::State() const {
  std::lock_guard lock(FLock);
  TLibraryState state = FState;
  if (FHeard != TClock::time_point{})
    state.SyncAgeS = std::chrono::duration<double>(TClock::now() - FHeard).count();
  return state;
}

// ---- changes ---------------------------------------------------------------------------------------

std::unique_ptr<TPgConnection> TFleetLibrary::TakeConnection(bool& pooled) {
  std::unique_ptr<TPgConnection> db;
  {
    std::lock_guard lock(FPoolLock);
    if (!FIdle.empty()) {
      db = std::move(FIdle.back());
      FIdle.pop_back();
    }
  }
  pooled = db && db->StillOpen();
  if (pooled) return db;
  try {
    return std::make_unique<TPgConnection>(FConnInfo);
  } catch (const EPgError& e) {
    RaiseLibraryUnavailable(e.what());
  }
}

void TFleetLibrary::GiveBack(std::unique_ptr<TPgConnection> db) {
  if (db->Broken()) return;
  std::lock_guard lock(FPoolLock);
  if (FIdle.size() < kIdleConnections) FIdle.push_back(std::move(db));
}

void TFleetLibrary::WaitApplied() {
  const std::uint64_t ticket = ++FWanted;
  Wake();
  std::unique_lock lock(FLock);
  if (!FApplied.wait_for(lock, kApplyWait, [&] { return FServed >= ticket || FStopping; }))
    TAppLog::Warn(kSource, "this node has not taken its own change to the shared library yet");
}

template <typename Change>
auto TFleetLibrary::Write(Change change) {
  std::string identity;
  {
    std::lock_guard lock(FLock);
    if (!FState.Problem.empty()) RaiseLibraryUnavailable(FState.Problem);
    // Once a call found the database silent or gone, changes are refused at once until the sync
    // reaches it again, instead of each waiting out its own deadline.
    if (!FState.Connected && !FState.Error.empty()) RaiseLibraryUnavailable(FState.Error);
    identity = FIdentity;
  }
  for (bool retried = false;; retried = true) {
    bool pooled = false;
    std::unique_ptr<TPgConnection> db = TakeConnection(pooled);
    bool begun = false;
    try {
      auto result = db->Transaction([&] {
        begun = true;
        const TLibraryHead head = NextLibraryVersion(*db, identity);
        return change(*db, head.Version);
      });
      GiveBack(std::move(db));
      WaitApplied();
      return result;
    } catch (const EPgError& e) {
      // An idle connection the server closed meanwhile (it restarted): nothing was sent, and
      // the others kept are as dead; once more on a new one.
      if (pooled && !begun && !e.Reached() && !retried) {
        std::lock_guard lock(FPoolLock);
        FIdle.clear();
        continue;
      }
      if (db) GiveBack(std::move(db));
      // A database that did not answer in time is shown as unreachable until it answers again.
      if (!e.Reached()) SetDisconnected(e.what());
      RaiseLibraryUnavailable(e.what());
    }
  }
}

std::string TFleetLibrary::AddVoice(const std::vector<std::string>& ids,
                                    const std::function<TVoiceInfo(const std::string&)>& make,
                                    const std::vector<TBytes>& clipAudio) {
  return Write([&](TPgConnection& db, std::int64_t version) {
    const auto free = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
      return !db.Value("SELECT 1 FROM kavro_voices WHERE lower(id) = lower($1)", {id});
    });
    if (free == ids.end()) ETtsError::Raise_(ecCloneFailed, Tr("这段录音已经克隆过太多次了"));
    const TVoiceInfo voice = make(*free);
    PutVoiceRecord(db, voice, version);
    for (std::size_t i = 0; i < voice.Clips.size() && i < clipAudio.size(); ++i)
      PutClip(db, voice.Id, voice.Clips[i].FileName, clipAudio[i]);
    return voice.Id;
  });
}

bool TFleetLibrary::AddClip(const std::string& voiceId, TVoiceClip clip, const std::function<std::string(int)>& name,
                            const TBytes& audio) {
  return Write([&](TPgConnection& db, std::int64_t version) {
    const auto record = db.Value("SELECT record FROM kavro_voices WHERE id = $1 FOR UPDATE", {voiceId});
    TVoiceInfo voice;
    if (!record || !TVoiceLibrary::FromRecordText(*record, voice)) return false;
    int number = static_cast<int>(voice.Clips.size());
    while (db.Value("SELECT 1 FROM kavro_clips WHERE voice_id = $1 AND file = $2", {voiceId, name(number)})) ++number;
    clip.FileName = name(number);
    voice.Clips.push_back(clip);
    voice.MadeBy.clear();  // the operator has made it their own
    std::map<std::string, std::string> digests{{clip.FileName, Sha256Hex(audio)}};
    for (const TPgRow& row : db.Exec("SELECT file, sha256 FROM kavro_clips WHERE voice_id = $1", {voiceId}))
      digests[row[0].value_or("")] = row[1].value_or("");
    voice.ReferenceMark = ReferenceMarkFrom(voice.Clips, [&](const TVoiceClip& c) { return digests[c.FileName]; });
    PutVoiceRecord(db, voice, version);
    PutClip(db, voiceId, clip.FileName, audio);
    return true;
  });
}

bool TFleetLibrary::UpdateVoice(const TVoiceInfo& before, const TVoiceInfo& after) {
  return Write([&](TPgConnection& db, std::int64_t version) {
    const auto record = db.Value("SELECT record FROM kavro_voices WHERE lower(id) = lower($1) FOR UPDATE", {after.Id});
    TVoiceInfo stored;
    if (!record || !TVoiceLibrary::FromRecordText(*record, stored)) return false;
    // Only what this editor changed: another node's edit of another field meanwhile stays.
    PutVoiceRecord(db, MergeEdit(stored, before, after), version);
    return true;
  });
}

bool TFleetLibrary::RemoveVoice(const std::string& id) {
  return Write([&](TPgConnection& db, std::int64_t) {
    // Bindings go with the voice, whatever letter case they were typed in.
    for (const TPgRow& row : db.Exec("DELETE FROM kavro_bindings WHERE lower(voice_id) = lower($1) RETURNING kind, key", {id}))
      NoteChange(db, row[0].value_or(""), row[1].value_or(""));
    const auto gone = db.Exec("DELETE FROM kavro_voices WHERE lower(id) = lower($1) RETURNING id", {id});
    for (const TPgRow& row : gone) NoteChange(db, "voice", row[0].value_or(""));
    return !gone.empty();
  });
}

void TFleetLibrary::SetBinding(const std::string& key, const std::string& voiceId) {
  Write([&](TPgConnection& db, std::int64_t) {
    PutBinding(db, key, voiceId);
    return true;
  });
}

std::string TFleetLibrary::BindIfFree(const std::string& key, const std::string& voiceId, const std::string& gone) {
  return Write([&](TPgConnection& db, std::int64_t) {
    if (const auto bound = db.Value("SELECT voice_id FROM kavro_bindings WHERE kind = $1 AND key = $2",
                                    {BindingKind(key), key}))
      if (gone.empty() || !SameTextIgnoreCase(*bound, gone)) return *bound;
    PutBinding(db, key, voiceId);
    return voiceId;
  });
}

int TFleetLibrary::RebindVoice(const std::string& from, const std::string& to) {
  return Write([&](TPgConnection& db, std::int64_t) {
    const auto moved =
        db.Exec("UPDATE kavro_bindings SET voice_id = $2 WHERE lower(voice_id) = lower($1) RETURNING kind, key", {from, to});
    for (const TPgRow& row : moved) NoteChange(db, row[0].value_or(""), row[1].value_or(""));
    return static_cast<int>(moved.size());
  });
}

}  // namespace kavro
