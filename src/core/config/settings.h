#pragma once
// Every user setting as one plain value with its defaults, and the one table that says
// where each lives in config.json, how it is read and written, and what it is kept within.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "types/tts_types.h"

namespace kavro {

// Addresses of the outside services; tests point them at local servers.
struct TOnlineSettings {
  std::string ModelHost = "https://huggingface.co";
  std::string ModelMirror = "https://hf-mirror.com";
  // The published GGUF files of the model (its weights are under the Fish Audio Research
  // License: research and non-commercial use free, commercial use needs Fish Audio's licence).
  std::string ModelRepository = "rodrigomt/s2-pro-gguf";
  // No engine package is published anywhere yet: empty until a folder that holds them is set.
  std::string EnginePackageBase;
  std::string HubUrl = "https://hub.kavro-project.org/API/hub.php";
  std::string GitHubApi = "https://api.github.com";
  std::string GitHubWeb = "https://github.com";
  std::string RepositoryOwner = "kavro-project";
};

struct TSettings {
  int Port = 17150;
  int IoThreads = 0;  // the listener's network threads; 0: one per core this process may use
  std::string BindAddress = "0.0.0.0";
  int RateLimitPerMinute = 0;
  int MaxBoardClients = 2000;  // display screens following the board at once
  int BoardClientsPerAddress = 50;  // of those, what one address may hold
  int BoardClientsPerKey = 1500;    // and one key (kiosks of one group share a key)
  // Who may use the routes that change or inspect the service: addresses and networks.
  std::vector<std::string> AdminFrom = {"127.0.0.0/8", "::1"};
  // Without API keys, who besides AdminFrom may put announcements on the screens.
  std::vector<std::string> PublishFrom = {"127.0.0.0/8", "::1"};
  int PublishPerMinute = 30;  // publications and withdrawals of one publisher; 0 = no limit
  // Web pages ("https://console.example") whose scripts may call the API from a browser.
  std::vector<std::string> CorsOrigins;
  // Proxies on the way in (addresses and networks) whose X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
  // Host names (besides IP addresses and "localhost") under which browsers reach the operators' routes.
  std::vector<std::string> HostNames;
  // PEM files: both set, the listener speaks only HTTPS.
  std::string TlsCert;
  std::string TlsKey;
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
  bool LevelPeaks = false;
  int LoudnessLufs = 0;  // the default loudness target of answers; 0 = off
  bool AviationReading = false;    // flight numbers, times, gates, ... read as announcers read them
  bool AviationDigitForms = true;  // and Chinese flight digits as 幺, 两, 拐, 洞
  TFallbackVoice FallbackVoice = fvPlaceholder;  // what speaks while no model can
  bool AutoCreateDefaultVoice = true;
  bool CacheEnabled = true;
  int CacheBudgetMB = 0;
  int MemoryCacheMB = 256;  // recently delivered answers kept in memory; 0 = none
  TEngineOptions Engine;
  TOnlineSettings Online;
  // A libpq connection string: voices and bindings live in that PostgreSQL database, shared by
  // every node that names it. Empty: in this program folder's files.
  std::string LibraryPostgres;
  // The first node of a new fleet makes the library when the database has none and this node
  // follows none yet; otherwise only --push-library makes one.
  bool LibraryCreateIfMissing = false;
};

// A whole number kept within [Lo, Hi] when read from the file. A typed value that is not a
// number becomes `Typed`, and is kept within [TypedLo, TypedHi].
struct TIntSetting {
  int& (*Of)(TSettings&);
  int Lo, Hi;
  int Typed, TypedLo, TypedHi;
};
// A real number with "." as the decimal separator; a typed value that is not one becomes `Typed`.
struct TFloatSetting {
  float& (*Of)(TSettings&);
  float Typed;
  float Lo;  // what the engine takes; a file's value is brought into it
  float Hi;
};
struct TBoolSetting {
  bool& (*Of)(TSettings&);
};
struct TTextSetting {
  std::string& (*Of)(TSettings&);
};
// A list of texts: a JSON array in the file, comma-separated where it is typed.
struct TListSetting {
  std::vector<std::string>& (*Of)(TSettings&);
};
// One of a few names; an unknown name reads as the first choice.
struct TChoiceSetting {
  std::string (*Name)(const TSettings&);
  void (*Parse)(TSettings&, std::string_view);
  const char* Names;  // the choices, comma-separated, for the reference
};

// When a changed setting is used by a running service.
enum TSettingEffect : std::uint8_t {
  seReload,  // kavro-server on SIGHUP (systemctl reload); the window once it is saved
  seStart,   // at the next start
  seFiles,   // switched on or off at the next start; the files read again on SIGHUP (TLS)
  seWindow,  // only the window reads it, once it is saved
};

struct TSettingRow {
  const char* Section;
  const char* Key;
  std::variant<TIntSetting, TFloatSetting, TBoolSetting, TTextSetting, TListSetting, TChoiceSetting> Field;
  TSettingEffect Effect = seReload;
};

// Every setting in file order. The "hub" section (user id and shares) and the bindings
// sit between "engine" and "online" and are not in the table.
const std::vector<TSettingRow>& SettingRows();
// The row of "section.key", or nullptr.
const TSettingRow* FindSettingRow(std::string_view path);
// Who may connect and what the node runs or trusts (listening, TLS, who is let in, the shared
// library, the engine's files and arguments, where engine packages come from): changed in
// config.json and a reload, in the window or by a command on the machine, never over HTTP.
bool GuardedSetting(std::string_view path);
// What the setting is for, in Chinese (Tr gives it in the UI language); "" for no setting.
const char* SettingPurpose(std::string_view path);

// Every setting as a Markdown table (setting, type, default, range or choices, takes effect),
// from the table above: docs/settings.md is this text.
std::string SettingsReference();

// Reads every setting the document's sections hold into `settings`; missing, null and
// unreadable members keep the current value.
void ReadSettings(const nlohmann::json& doc, TSettings& settings);
// The members of one section, in table order.
nlohmann::ordered_json SettingsSection(const TSettings& settings, std::string_view section);
// A value typed into the window for a number or text setting ("engine.topK"), read as the
// table says. False for a path that is not such a setting.
bool ParseTypedSetting(TSettings& settings, std::string_view path, std::string_view typed);
// The value as the window's edit box shows it (reals with two decimals).
std::string TypedSettingText(const TSettings& settings, std::string_view path);

}  // namespace kavro
