#pragma once
// Every user setting, the two binding maps that route requests to voices, the hub
// shares, and where the installation's folders lie. Owns config.json.
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <map>

#include "i18n/catalogue.h"
#include "types/tts_types.h"

namespace kavro {

struct THubShare {
  std::string Id;
  std::string Title;
  std::string DeleteKey;
};

// Addresses of the outside services; tests point them at local servers.
struct TOnlineSettings {
  std::string ModelHost = "https://huggingface.co";
  std::string ModelMirror = "https://hf-mirror.com";
  std::string ModelRepository = "kavro-project/s2-pro-gguf";
  std::string EnginePackageBase = "https://github.com/kavro-project/Talvane/releases/download/kavro-engine-v1/";
  std::string HubUrl = "https://hub.kavro-project.org/API/hub.php";
  std::string GitHubApi = "https://api.github.com";
  std::string GitHubWeb = "https://github.com";
  std::string RepositoryOwner = "kavro-project";
};

using TBindingList = std::vector<std::pair<std::string, std::string>>;

class TAppConfig {
 public:
  // Copies legacy reference clips over, then applies the defaults; does not read the file.
  TAppConfig();

  void Reset();
  // An empty name means ConfigFile(). Problems are logged, never raised; Save says whether
  // the file was written and, when not, why in `error`.
  void Load(const std::string& fileName = "");
  bool Save(const std::string& fileName = "", std::string* error = nullptr);

  std::string DefaultVoice(std::string_view language, TTtsGender gender) const;
  void SetDefaultVoice(std::string_view language, TTtsGender gender, std::string_view voiceId);
  std::string AirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender) const;
  void SetAirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender,
                       std::string_view voiceId);
  TBindingList AirlinesSnapshot() const;
  TBindingList DefaultsSnapshot() const;
  std::vector<std::string> KnownAirlines() const;
  void ForgetVoice(std::string_view voiceId);

  void AddHubShare(std::string_view id, std::string_view title, std::string_view deleteKey);
  std::string HubDeleteKey(std::string_view id) const;
  void RemoveHubShare(std::string_view id);
  std::vector<THubShare> HubShares() const;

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

  int Port = 17150;
  std::string BindAddress = "0.0.0.0";
  int RateLimitPerMinute = 0;
  bool AutoStartServer = true;
  bool MinimizeToTray = true;
  TUiLang UiLanguage = ulAuto;
  bool ShowAdvanced = false;
  std::string HubUserId;
  int MaxTextLength = 5000;
  int QueueLimit = 64;
  int RequestTimeoutMs = 180000;
  TTtsSpeedMode SpeedMode = smLocalStretch;
  int OutputSampleRate = 0;
  bool NormalizeOutput = false;
  bool AutoCreateDefaultVoice = true;
  bool CacheEnabled = true;
  int CacheBudgetMB = 0;
  TEngineOptions Engine;
  TOnlineSettings Online;

 private:
  void CopyLegacyClips();
  std::string Serialize() const;

  // Guards FDefaults, FHubShares and FAirlines; Save takes its snapshot under it.
  mutable std::mutex FLock;
  std::map<std::string, std::string> FDefaults;  // guarded by FLock
  std::vector<THubShare> FHubShares;             // guarded by FLock
  std::map<std::string, std::string> FAirlines;  // guarded by FLock
};

}  // namespace kavro
