#include "library/fleet_library.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "library/library_schema.h"
#include "log/app_log.h"
#include "platform/durable_file.h"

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
// Idle writer connections kept open.
constexpr std::size_t kIdleConnections = 4;

bool SameVoices(const std::vector<TVoiceInfo>& a, const std::vector<TVoiceInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TVoiceInfo& x, const TVoiceInfo& y) {
    return TVoiceLibrary::RecordText(x) == TVoiceLibrary::RecordText(y);
  });
}

// Marks the program folder as one that has met this library (and set its own voices aside).
std::string MeetingFile() { return TAppConfig::DataDir() + "library.json"; }

}  // namespace

struct TFleetLibrary::TSnapshot {
  std::int64_t Version = 0;
  std::vector<TVoiceInfo> Voices;
  TBindingList Airlines, Defaults;
};

TFleetLibrary::TFleetLibrary(TAppConfig& config, TVoiceLibrary& voices, const std::string& conninfo)
    : FConfig(config), FVoices(voices), FConnInfo(conninfo), FLocation(PgLocation(conninfo)) {
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FState.Shared = true;
  FState.Location = FLocation;
}

TFleetLibrary::~TFleetLibrary() {
  FStopping = true;
  Wake();
  if (FThread.joinable()) FThread.join();
  FVoices.SetStore(nullptr);
  FConfig.SetLibraryStore(nullptr);
  if (FWakeFd >= 0) close(FWakeFd);
}

// ---- start and the sync thread ---------------------------------------------------------------

void TFleetLibrary::Start() {
  if (std::string reason; !CheckPgConnInfo(FConnInfo, reason))
    ETtsError::Raise_(ecLibraryUnavailable, TrFormat("library.postgres 不是能用的连接字符串:%s", reason));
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
  EnsureLibrarySchema(*db);
  db->Exec(std::string("LISTEN ") + kLibraryChannel);
  CatchUp(*db, true);
  FListener = std::move(db);
  {
    std::lock_guard lock(FLock);
    FState.Connected = true;
    FState.Error.clear();
  }
  TAppLog::InfoFmt(kSource, "connected to the shared library at %s, caught up to version %d", FLocation,
                   static_cast<long long>(State().Version));
}

void TFleetLibrary::SetDisconnected(const std::string& reason) {
  std::lock_guard lock(FLock);
  FState.Connected = false;
  FState.Error = reason;
}

void TFleetLibrary::Run() {
  auto lastPoll = TClock::now();
  while (!FStopping) {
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
    } catch (const std::exception& e) {
      const bool wasConnected = State().Connected;
      FListener.reset();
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
        snap.Version = LibraryVersion(db);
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

void TFleetLibrary::FetchClips(TPgConnection& db, std::vector<TVoiceInfo>& voices) {
  std::erase_if(voices, [&](const TVoiceInfo& voice) {
    for (const TVoiceClip& clip : voice.Clips) {
      if (!IsPlainClipName(clip.FileName)) {
        TAppLog::WarnFmt(kSource, "voice %s names the clip file \"%s\"; left out", voice.Id, clip.FileName);
        return true;
      }
      const std::string path = TVoiceLibrary::ClipPath(clip);
      if (std::error_code ec; fs::exists(path, ec)) continue;
      const auto audio = db.Value("SELECT audio FROM kavro_clips WHERE voice_id = $1 AND file = $2", {voice.Id, clip.FileName});
      if (!audio) return true;  // removed since the snapshot; the next catch-up sees that
      TDurableFile::WriteNow(path, BytesView(PgBytes(*audio)));
    }
    return false;
  });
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
  TDurableFile::WriteNow(MeetingFile(), JsonFileText(ordered_json{{"location", FLocation}}));
  return true;
}

void TFleetLibrary::CatchUp(TPgConnection& db, bool full) {
  const std::int64_t version = full ? -1 : LibraryVersion(db);
  {
    std::lock_guard lock(FLock);
    FHeard = TClock::now();
    if (FSynced && version >= 0 && version <= FState.Version) return;
  }
  TSnapshot snap = ReadSnapshot(db);
  FetchClips(db, snap.Voices);
  // Clip files of voices deleted elsewhere go too, except the first time this folder meets
  // the library: its own voices are not in it yet and keep their files.
  const bool keepOwn = !FSynced && FirstMeeting(snap.Voices);
  const int before = FVoices.Count();
  // Only what differs is taken: answers kept in memory stay valid across a change of bindings.
  if (!SameVoices(FVoices.All(), snap.Voices)) FVoices.Adopt(std::move(snap.Voices), !keepOwn);
  if (snap.Airlines != FConfig.AirlinesSnapshot() || snap.Defaults != FConfig.DefaultsSnapshot()) {
    FConfig.AdoptBindings(snap.Airlines, snap.Defaults);
    if (std::string error; !FConfig.Save("", &error))
      TAppLog::WarnFmt(kSource, "could not keep the library's bindings in config.json: %s", error);
  }
  {
    std::lock_guard lock(FLock);
    if (FSynced && snap.Version > FState.Version + 1)
      TAppLog::InfoFmt(kSource, "caught up from version %d to %d", static_cast<long long>(FState.Version),
                       static_cast<long long>(snap.Version));
    FState.Version = snap.Version;
    FHeard = TClock::now();
  }
  FSynced = true;
  FApplied.notify_all();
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

void TFleetLibrary::WaitApplied(std::int64_t version) {
  Wake();
  std::unique_lock lock(FLock);
  if (!FApplied.wait_for(lock, kApplyWait, [&] { return FState.Version >= version || FStopping; }))
    TAppLog::WarnFmt(kSource, "this node has not taken version %d of the shared library yet",
                     static_cast<long long>(version));
}

template <typename Change>
auto TFleetLibrary::Write(Change change) {
  for (bool retried = false;; retried = true) {
    bool pooled = false;
    std::unique_ptr<TPgConnection> db = TakeConnection(pooled);
    std::int64_t version = 0;
    bool begun = false;
    try {
      auto result = db->Transaction([&] {
        begun = true;
        version = NextLibraryVersion(*db);
        return change(*db, version);
      });
      GiveBack(std::move(db));
      WaitApplied(version);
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
    PutVoiceRecord(db, voice, version);
    PutClip(db, voiceId, clip.FileName, audio);
    return true;
  });
}

bool TFleetLibrary::UpdateVoice(const TVoiceInfo& voice) {
  return Write([&](TPgConnection& db, std::int64_t version) {
    const auto record = db.Value("SELECT record FROM kavro_voices WHERE id = $1 FOR UPDATE", {voice.Id});
    TVoiceInfo stored;
    if (!record || !TVoiceLibrary::FromRecordText(*record, stored)) return false;
    TVoiceInfo changed = voice;
    changed.Clips = stored.Clips;  // clips change only through AddClip
    PutVoiceRecord(db, changed, version);
    return true;
  });
}

bool TFleetLibrary::RemoveVoice(const std::string& id) {
  return Write([&](TPgConnection& db, std::int64_t) {
    db.Exec("DELETE FROM kavro_bindings WHERE voice_id = $1", {id});
    return !db.Exec("DELETE FROM kavro_voices WHERE id = $1 RETURNING id", {id}).empty();
  });
}

void TFleetLibrary::SetBinding(const std::string& key, const std::string& voiceId) {
  Write([&](TPgConnection& db, std::int64_t) {
    PutBinding(db, key, voiceId);
    return true;
  });
}

int TFleetLibrary::RebindVoice(const std::string& from, const std::string& to) {
  return Write([&](TPgConnection& db, std::int64_t) {
    return static_cast<int>(
        db.Exec("UPDATE kavro_bindings SET voice_id = $2 WHERE lower(voice_id) = lower($1) RETURNING key", {from, to})
            .size());
  });
}

}  // namespace kavro
