#pragma once
// One voice library and one set of bindings for a fleet of nodes, held in PostgreSQL. Every
// change made on this node goes to the database first, as one transaction that raises the
// library's version and announces it; a thread of its own listens for the announcements of
// every node and brings this node's copy (voices, clips, bindings, kept on disk) up to the
// database's version. Requests read the copy and never wait for the database.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/library_store.h"
#include "library/library_schema.h"
#include "platform/pg_connection.h"
#include "voices/voice_library.h"

namespace kavro {

// What this program folder remembers of the shared library at `location` (data/library.json):
// which library it follows, and the version and stamp its copy has; empty when none.
TLibraryHead FollowedLibrary(const std::string& location);

class TFleetLibrary final : public TLibraryStore {
 public:
  TFleetLibrary(TAppConfig& config, TVoiceLibrary& voices, const std::string& conninfo);
  // Stops listening; the voices and bindings keep changing locally only from then on.
  ~TFleetLibrary() override;
  TFleetLibrary(const TFleetLibrary&) = delete;
  TFleetLibrary& operator=(const TFleetLibrary&) = delete;

  // Connects, checks the schema (creating it only for a node that follows no library yet),
  // catches up, and from then on keeps this node in step. Raises ETtsError for a connection
  // string that cannot be read, a login, database or TLS setting the server refuses, a password
  // file that cannot be read, or a newer schema than this program's. A server that cannot be
  // reached is no error: the node goes on from its copy and keeps trying. Neither is a database
  // without the library, or with another one: the node speaks from its copy, refuses changes
  // and says what it found (TLibraryState::Problem) until its own library is back.
  void Start();

  TLibraryState State() const override;
  // The identity of the library this node follows; "" while it follows none yet.
  std::string Identity() const;
  std::string AddVoice(const std::vector<std::string>& ids, const std::function<TVoiceInfo(const std::string&)>& make,
                       const std::vector<TBytes>& clipAudio) override;
  bool AddClip(const std::string& voiceId, TVoiceClip clip, const std::function<std::string(int)>& name,
               const TBytes& audio) override;
  bool UpdateVoice(const TVoiceInfo& before, const TVoiceInfo& after) override;
  bool RemoveVoice(const std::string& id) override;
  void SetBinding(const std::string& key, const std::string& voiceId) override;
  int RebindVoice(const std::string& from, const std::string& to) override;
  std::string BindIfFree(const std::string& key, const std::string& voiceId, const std::string& gone) override;

 private:
  using TClock = std::chrono::steady_clock;
  struct TSnapshot;

  // `change(db)` in one transaction with the next version; returns once this node has it.
  template <typename Change>
  auto Write(Change change);
  // An idle connection (`pooled`) or a new one; raises ETtsError when none can be made.
  std::unique_ptr<TPgConnection> TakeConnection(bool& pooled);
  void GiveBack(std::unique_ptr<TPgConnection> db);
  // Waits until a catch-up that began after this call has been applied.
  void WaitApplied();
  void Wake();

  void Run();
  // Waits `ms` before connecting again; a stop ends it early.
  void Pause(int ms);
  void Connect();
  // Brings the copy to the database's library when it differs from it (or always, when `full`).
  void CatchUp(TPgConnection& db, bool full);
  // False, with the problem noted, when the database's library is not one to take now.
  bool Acceptable(const std::optional<TLibraryHead>& head, const TSnapshot* snap);
  void SetProblem(const std::string& problem);
  // Takes the changes since the copy's version from the change log; false when the log cannot
  // tell them (the copy's version is not in this history any more).
  bool CatchUpChanges(TPgConnection& db);
  // The copy now has `head`'s library; `saved` when voices.json has it too.
  void Follow(const TLibraryHead& head, bool saved);
  // data/library.json says which library, version and stamp voices.json holds.
  void Remember(const TLibraryHead& head);
  // voices.json and data/library.json written when the copy changed (at most every second
  // unless `now`).
  void SaveCopy(bool now);
  TSnapshot ReadSnapshot(TPgConnection& db);
  // Writes the clips this node lacks, and those of changed records whose files are not the
  // library's (returning those voices' ids); leaves out voices whose clips are gone meanwhile.
  std::vector<std::string> FetchClips(TPgConnection& db, std::vector<TVoiceInfo>& voices);
  // This node's copies of `voices`, by id.
  std::map<std::string, TVoiceInfo> CopiesOf(const std::vector<TVoiceInfo>& voices) const;
  // True the first time this folder meets this library: its own voices that `shared` lacks
  // are set aside then.
  bool FirstMeeting(const std::vector<TVoiceInfo>& shared);
  void SetDisconnected(const std::string& reason);

  TAppConfig& FConfig;
  TVoiceLibrary& FVoices;
  const std::string FConnInfo;
  const std::string FLocation;
  int FWakeFd = -1;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
  std::unique_ptr<TPgConnection> FListener;  // the sync thread's own (Start's before it runs)
  bool FSynced = false;                      // the sync thread's own: a catch-up has run in this process
  TLibraryHead FFollowed;                    // the sync thread's own (Start's before it runs): the library the copy in memory is of
  TLibraryHead FOnDisk;                      // the sync thread's own: what data/library.json says
  bool FCopyDirty = false;                   // the sync thread's own: voices.json is behind the copy in memory
  TClock::time_point FCopySaved{};           // the sync thread's own
  // Changes committed and waiting for this node's copy, and the last of them a catch-up served.
  std::atomic<std::uint64_t> FWanted{0};
  std::uint64_t FServed = 0;  // guarded by FLock
  std::string FIdentity;      // guarded by FLock: the identity changes must find in the database

  // Guards FState, FHeard and the versions waited for through FApplied.
  mutable std::mutex FLock;
  std::condition_variable FApplied;
  TLibraryState FState;             // guarded by FLock
  TClock::time_point FHeard{};      // guarded by FLock; when the database last answered the sync

  // Guards FIdle.
  std::mutex FPoolLock;
  std::vector<std::unique_ptr<TPgConnection>> FIdle;  // guarded by FPoolLock
};

}  // namespace kavro
