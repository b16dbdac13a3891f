#pragma once
// Every user setting, the two binding maps that route requests to voices, the hub
// shares, and where the installation's folders lie. Owns config.json.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <map>
#include <set>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/api_keys.h"
#include "config/library_store.h"
#include "config/settings.h"
#include "types/tts_types.h"

namespace kavro {

struct THubShare {
  std::string Id;
  std::string Title;
  std::string DeleteKey;
};

using TBindingList = std::vector<std::pair<std::string, std::string>>;

class TAppConfig {
 public:
  // Copies legacy reference clips over, then applies the defaults; does not read the file.
  TAppConfig();

  // Every setting back to its default; the bindings and hub shares are emptied too.
  void Reset();
  // A copy of every setting, taken under the lock: never half of a change.
  TSettings Settings() const;
  // Replaces every setting at once.
  void SetSettings(const TSettings& settings);
  // Changes some settings under the lock; `change` must not wait or do I/O.
  template <typename Change>
  void ChangeSettings(Change change) {
    std::lock_guard lock(FLock);
    change(FSettings);
    ++FSettingsRevision;
  }
  // What `read` takes from the settings under the lock, without copying the rest.
  template <typename Read>
  auto With(Read read) const {
    std::lock_guard lock(FLock);
    return read(FSettings);
  }
  // The port and address this run listens on whatever config.json says (the command line's
  // --port and --bind): laid over every read of the file and never written to it.
  void SetListenOverride(std::optional<int> port, std::optional<std::string> bind);
  // Goes up with every change of the settings.
  std::uint64_t SettingsRevision() const { return FSettingsRevision; }
  // An empty name means ConfigFile(). A missing file starts from defaults (and is written);
  // one that cannot be read or parsed, or holds a key entry that fails its checks, raises
  // std::runtime_error naming the file and the entry, and is left as it is. Save says whether
  // the file was written and, when not, why in `error`; it takes over the keys another process
  // added to or removed from the file since this program last read or wrote it, keeps entries
  // it cannot use as they are, and never writes over a file it cannot parse.
  void Load(const std::string& fileName = "");
  bool Save(const std::string& fileName = "", std::string* error = nullptr);
  // config.json again while the program runs: edits made to the file by hand since this
  // program last wrote or read it are merged over what is in effect (settings and bindings
  // changed meanwhile, saved or not, stay), then saved. A file that cannot be read or parsed,
  // or with a key entry that fails its checks, changes nothing (the reason is logged); false then.
  bool Reload();

  std::string DefaultVoice(std::string_view language, TTtsGender gender) const;
  void SetDefaultVoice(std::string_view language, TTtsGender gender, std::string_view voiceId);
  // Binds the default unless one is bound already (one naming `gone`, a deleted voice, counts
  // as none); returns the voice bound now.
  std::string BindDefaultIfFree(std::string_view language, TTtsGender gender, std::string_view voiceId,
                                std::string_view gone = {});
  std::string AirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender) const;
  void SetAirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender,
                       std::string_view voiceId);
  TBindingList AirlinesSnapshot() const;
  TBindingList DefaultsSnapshot() const;
  std::vector<std::string> KnownAirlines() const;
  // The keys of the bindings that name the voice: airline keys ("CCA:en:female") and
  // default keys ("en:female").
  struct TVoiceBindings {
    std::vector<std::string> Airlines;
    std::vector<std::string> Defaults;
    bool Empty() const { return Airlines.empty() && Defaults.empty(); }
  };
  TVoiceBindings BindingsOf(std::string_view voiceId) const;
  void ForgetVoice(std::string_view voiceId);
  // Binding changes go to `store` first once it is set (a fleet's shared library, which
  // outlives the setting); nullptr keeps them local.
  void SetLibraryStore(TLibraryStore* store) { FStore = store; }
  // How the voice library stands: this folder's files, or the shared library's state.
  TLibraryState LibraryState() const;
  // Every binding replaced by the shared library's.
  void AdoptBindings(const TBindingList& airlines, const TBindingList& defaults);
  // Every airline and default binding of `from` now names `to`; returns how many moved.
  int RebindVoice(std::string_view from, std::string_view to);

  void AddHubShare(std::string_view id, std::string_view title, std::string_view deleteKey);
  std::string HubDeleteKey(std::string_view id) const;
  void RemoveHubShare(std::string_view id);
  std::vector<THubShare> HubShares() const;

  // A new key with that name, scopes and limits: true with the key itself in `secret` (to be
  // shown once; only its digest is kept), false with the reason in `fault`.
  bool AddApiKey(std::string_view name, unsigned scopes, std::string& secret, std::string& fault,
                 const TKeyLimits& limits = {});
  // False when no key has that name.
  bool RevokeApiKey(std::string_view name);
  std::vector<TApiKey> ApiKeys() const;
  // True once a key exists: then every route but health needs one.
  bool KeysRequired() const;
  // The stored key that `presented` is, or nothing.
  std::optional<TApiKey> KeyFor(std::string_view presented) const;

  // The parts of a binding key, split at every ":".
  static std::vector<std::string> SplitKey(const std::string& key);
  static std::string DefaultKey(std::string_view language, TTtsGender gender);
  static std::string AirlineKey(std::string_view airline, std::string_view language, TTtsGender gender);

  // Folders end with "/"; none of these creates anything.
  static std::string ExeDir();
  static std::string DataDir();
  static std::string VoicesDir();
  static std::string CacheDir();
  // Downloads in progress and the cache share this folder.
  static std::string TempDir();
  static std::string ModelsDir();
  static std::string EngineDir();
  static std::string LogsDir();
  static std::string ConfigFile();
  static std::string VoicesFile();
  static std::string LegacyVoicesDir();

 private:
  void CopyLegacyClips();
  std::string Serialize() const;
  // Takes the settings, hub shares and bindings that `doc` holds.
  void ApplyLocked(const nlohmann::json& doc);
  // Notes content this program wrote or read, so that a reload can tell it from a hand edit.
  void RememberLocked(const nlohmann::json& doc);
  // The file's key entries with this program's own additions and revocations since its last
  // read or write; FApiKeys and FBadKeyEntries become the result.
  void MergeKeysLocked(const nlohmann::json& fileKeys);

  // Guards FSettings, FDefaults, FHubShares, the key members, FAirlines and FKnownContents; Save takes its snapshot under it.
  std::atomic<std::uint64_t> FSettingsRevision{0};
  mutable std::mutex FLock;
  TSettings FSettings;                           // guarded by FLock
  std::map<std::string, std::string> FDefaults;  // guarded by FLock
  std::vector<THubShare> FHubShares;             // guarded by FLock
  std::vector<TApiKey> FApiKeys;                 // guarded by FLock
  std::vector<nlohmann::json> FBadKeyEntries;    // guarded by FLock; stored key entries that fail their checks, kept as they are
  std::set<std::string> FKeyBaseline;            // guarded by FLock; key names in the file when last read or written
  std::map<std::string, std::string> FAirlines;  // guarded by FLock
  std::deque<std::string> FKnownContents;        // guarded by FLock; the last contents written or read, newest last
  std::optional<int> FPortOverride;              // guarded by FLock
  std::optional<std::string> FBindOverride;      // guarded by FLock
  int FFilePort = 0;                             // guarded by FLock; server.port as the file has it, while overridden
  std::string FFileBind;                         // guarded by FLock; server.bind as the file has it, while overridden
  std::atomic<std::uint64_t> FSavesStarted{0};   // saves begun (counted under FLock)
  std::atomic<std::uint64_t> FSavesDone{0};      // saves whose write has ended
  std::atomic<TLibraryStore*> FStore{nullptr};
};

}  // namespace kavro
