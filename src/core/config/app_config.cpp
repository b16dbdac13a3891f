/*
 * Holds the settings, hub shares, API keys and voice bindings in memory under one lock, and keeps
 * them in step with config.json. Load and Reload read the file through ReadConfigFile and put it
 * into effect through ApplyLocked; Save merges in the keys found on disk, takes the text from
 * Serialize under the lock and writes it after letting go. The contents last read or written are
 * remembered, which is how Reload tells this program's own writes from an edit by hand. Binding
 * changes go to the library store when one is set, while lookups read the maps here.
 */
#include "config/app_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "types/names.h"
#include "kavro_version.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* const kSource = "config";

// A member that is not there leaves the field as it was, so the caller sets the default
// beforehand.
void ReadString(const json& section, const char* key, std::string& field) {
  if (const json* v = JsonMember(section, key)) field = JsonText(*v);
}

// Keys in the file may have been typed by hand. Rebuilding them with AirlineKey gives the exact
// form that AirlineVoice looks up. A key with fewer than three parts cannot be rebuilt and is kept
// trimmed, so the next save does not lose it.
std::string RenormalizeAirlineKey(const std::string& key) {
  const auto parts = TAppConfig::SplitKey(key);
  if (parts.size() < 3) return Trim(key);
  return TAppConfig::AirlineKey(parts[0], parts[1], ParseGender(parts[2]));
}

std::string RenormalizeDefaultKey(const std::string& key) {
  const auto parts = TAppConfig::SplitKey(key);
  if (parts.size() < 2) return Trim(key);
  return TAppConfig::DefaultKey(parts[0], ParseGender(parts[1]));
}

// One stored key; false with what is wrong with it in `fault`.
bool ReadApiKey(const json& item, TApiKey& key, std::string& fault) {
  if (!item.is_object()) {
    fault = "it is not an object";
    return false;
  }
  // Name and digest are read before any check on them, so that ReadApiKeys can name the entry in
  // its fault text.
  ReadString(item, "name", key.Name);
  ReadString(item, "sha256", key.Digest);
  key.Digest = LowerAscii(Trim(key.Digest));
  std::string names, bad;
  const auto scopes = item.find("scopes");
  if (scopes == item.end() || !scopes->is_array()) {
    fault = "\"scopes\" is not a list";
    return false;
  }
  // The list becomes the comma-separated text that ParseScopes takes. A member that is no string
  // is dumped as JSON, so a 5 turns into "5" and is reported as an unknown scope instead of being
  // passed over.
  for (const auto& scope : *scopes) names += (scope.is_string() ? scope.get<std::string>() : scope.dump()) + ",";
  if (!ValidKeyName(key.Name)) fault = "its name is not 1 to 64 letters, digits, \".\", \"_\" or \"-\"";
  else if (key.Digest.size() != 64 || key.Digest.find_first_not_of("0123456789abcdef") != std::string::npos)
    fault = "\"sha256\" is not 64 hexadecimal digits";
  else if (!ParseScopes(names, key.Scopes, bad))
    fault = bad.empty() ? "it has no scope" : "it has an unknown scope \"" + bad + "\" (speak, admin, metrics, display, publish)";
  if (!fault.empty()) return false;
  if (const auto zones = item.find("zones"); zones != item.end()) {
    if (!zones->is_array()) fault = "\"zones\" is not a list";
    for (const auto& zone : zones->is_array() ? *zones : json::array()) {
      // One bad zone refuses the whole key. Dropping just that zone could leave the list empty,
      // and an empty list means every zone.
      if (!zone.is_string() || !ValidZone(zone.get<std::string>())) fault = "\"zones\" holds " + zone.dump() + ", which is no zone";
      else key.Limits.Zones.push_back(zone.get<std::string>());
    }
  }
  // Without this member NormalOnly stays false, so the key may publish urgent announcements.
  if (const auto highest = item.find("highest_priority"); highest != item.end()) {
    const std::string text = highest->is_string() ? highest->get<std::string>() : highest->dump();
    if (text != "normal" && text != "urgent") fault = "\"highest_priority\" is neither \"normal\" nor \"urgent\"";
    key.Limits.NormalOnly = text == "normal";
  }
  return fault.empty();
}

// The stored keys that pass their checks; every other entry, and why, in `faults`.
std::vector<TApiKey> ReadApiKeys(const json& list, std::vector<std::string>* faults = nullptr,
                                 std::vector<json>* bad = nullptr) {
  // Names are compared with the keys accepted so far: of two valid entries with one name, the
  // first is kept and the second lands in `bad`. The index counts refused entries too, so
  // "apiKeys[2]" is the third entry of the list as it stands in the file.
  std::vector<TApiKey> keys;
  int index = 0;
  for (const auto& item : list) {
    TApiKey key;
    std::string fault;
    if (ReadApiKey(item, key, fault) &&
        std::any_of(keys.begin(), keys.end(), [&](const TApiKey& k) { return k.Name == key.Name; }))
      fault = "another key has the same name";
    if (fault.empty()) {
      keys.push_back(std::move(key));
    } else {
      if (faults)
        faults->push_back(fmt::sprintf("apiKeys[%d]%s: %s", index, key.Name.empty() ? "" : " (\"" + key.Name + "\")", fault));
      if (bad) bad->push_back(item);
    }
    ++index;
  }
  return keys;
}

// What in a config.json stops it from being used: keys that fail their checks, or an
// "apiKeys" that is not a list. Empty when nothing does.
std::vector<std::string> ConfigFaults(const json& doc) {
  std::vector<std::string> faults;
  // A missing or null "apiKeys" is no fault; it simply means that no keys are stored.
  const auto keys = doc.find("apiKeys");
  if (keys == doc.end() || keys->is_null()) return faults;
  if (!keys->is_array()) return {"\"apiKeys\" is not a list"};
  ReadApiKeys(*keys, &faults);
  return faults;
}

// config.json as a JSON object; false with the reason (naming the file) in `error`. A file
// that cannot be read or is no JSON object is never replaced by defaults: it may hold keys.
bool ReadConfigFile(const std::string& path, json& doc, std::string& error) {
  TBytes bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    error = TrFormat("无法读取 %s:%s", path, std::string(e.what()));
    return false;
  }
  const std::string_view raw = BytesView(bytes);
  // Bytes that are not UTF-8 are repaired before parsing, so a line and column in the error refer
  // to the repaired text.
  const std::string text = IsValidUtf8(raw) ? std::string(raw) : ValidUtf8(raw);
  if (!ParseJsonText(text, doc) || !doc.is_object()) {
    int line = 0, column = 0;
    error = JsonSyntaxPlace(text, line, column)
                ? TrFormat("%s 第 %d 行第 %d 列不是有效的 JSON:改好它(或者删掉它,用默认设置),再启动或发 SIGHUP", path, line, column)
                : TrFormat("%s 不是有效的 JSON:改好它(或者删掉它,用默认设置),再启动或发 SIGHUP", path);
    return false;
  }
  // From here on `doc` is filled, even when the result is false because of the keys. Save relies
  // on that: it tells a readable file with faulty keys from an unreadable one by whether `doc` is
  // an object.
  const std::vector<std::string> faults = ConfigFaults(doc);
  if (faults.empty()) return true;
  std::string listed;
  for (const std::string& fault : faults) listed += (listed.empty() ? "" : "; ") + fault;
  error = TrFormat("%s 里有用不了的 API 密钥:%s。改好或删掉这一项再启动;它原样留在文件里", path, listed);
  return false;
}

// The names of the stored key entries.
std::set<std::string> KeyNames(const json& list) {
  // Names are collected as they stand, also from entries that would fail other checks; entries
  // without a text name add nothing.
  std::set<std::string> names;
  if (!list.is_array()) return names;
  for (const auto& item : list)
    if (item.is_object() && item.contains("name") && item["name"].is_string()) names.insert(item["name"].get<std::string>());
  return names;
}

// The counterpart of ReadApiKey: zones and highest priority are written only when they restrict
// the key, because leaving them out reads back as no restriction.
ordered_json ApiKeyJson(const TApiKey& key) {
  ordered_json item{{"name", key.Name}, {"scopes", SplitText(ScopeNames(key.Scopes), ',')}, {"sha256", key.Digest}};
  if (!key.Limits.Zones.empty()) item["zones"] = key.Limits.Zones;
  if (key.Limits.NormalOnly) item["highest_priority"] = "normal";
  return item;
}

// The map is emptied before the section is looked for, so a document without the section means no
// bindings at all, and callers must pass a complete document. Blank and null ids are dropped. When
// two stored keys normalise to the same one, the later in key order wins.
template <typename Renormalize>
void ReadBindings(const json& doc, const char* section, std::map<std::string, std::string>& map,
                  Renormalize renormalize) {
  map.clear();
  const auto it = doc.find(section);
  if (it == doc.end() || !it->is_object()) return;
  for (const auto& [key, value] : it->items()) {
    try {
      const std::string id = JsonText(value);
      if (value.is_null() || Trim(id).empty()) continue;
      map[renormalize(key)] = id;
    } catch (const std::exception&) {
      // a bad member is skipped on its own
    }
  }
}

// Takes into `doc` every value that `edited` changed from `base`: changed or added ones, and
// removals; objects member by member, anything else whole.
void MergeEdits(json& doc, const json& base, const json& edited) {
  // A three-way merge. With base {"a":1,"b":2}, edited {"a":1,"b":3} and doc {"a":5,"b":2}, "a"
  // was not edited and keeps doc's 5, while "b" was and becomes 3. An array is taken whole, so an
  // edit to one element replaces the entire list.
  if (!doc.is_object()) doc = json::object();
  for (const auto& [key, value] : edited.items()) {
    const auto old = base.find(key);
    if (old != base.end() && *old == value) continue;
    if (value.is_object() && old != base.end() && old->is_object() && doc.contains(key))
      MergeEdits(doc[key], *old, value);
    else
      doc[key] = value;
  }
  // A member that base had and the edit dropped is removed, even if doc has changed it since.
  for (const auto& [key, value] : base.items())
    if (!edited.contains(key)) doc.erase(key);
}

}  // namespace

TAppConfig::TAppConfig() {
  CopyLegacyClips();
  Reset();
}

// The revision rises wherever FSettings is replaced or altered, under the same lock, so a change
// of settings can be noticed by comparing numbers.
void TAppConfig::Reset() {
  std::lock_guard lock(FLock);
  FSettings = TSettings{};
  ++FSettingsRevision;
  FDefaults.clear();
  FHubShares.clear();
  FApiKeys.clear();
  FAirlines.clear();
}

TSettings TAppConfig::Settings() const {
  std::lock_guard lock(FLock);
  return FSettings;
}

void TAppConfig::SetSettings(const TSettings& settings) {
  std::lock_guard lock(FLock);
  FSettings = settings;
  ++FSettingsRevision;
}

void TAppConfig::Load(const std::string& fileName) {
  const std::string path = fileName.empty() ? ConfigFile() : fileName;
  const fs::path file(path);
  // Temporary files left by an interrupted save are cleared before anything is read. This belongs
  // to start-up, when no save of this object is under way; Reload must not do it.
  TDurableFile::RemoveLeftovers(file.parent_path().string(), file.filename().string());
  if (!PathExists(path)) {
    TAppLog::InfoFmt(kSource, "no config file; using defaults and writing one: %s", path);
    Save(path);
    return;
  }
  json doc;
  std::string error;
  // Nothing has been applied yet when this throws, and the file stays untouched. Going on with
  // defaults would mean running without the stored keys.
  if (!ReadConfigFile(path, doc, error)) throw std::runtime_error(error);
  {
    std::lock_guard lock(FLock);
    ApplyLocked(doc);
    RememberLocked(doc);
  }
  TAppLog::InfoFmt(kSource, "config loaded: %s", path);
}

// The caller holds FLock. Settings are built in a local copy and moved into place once complete,
// starting from those in effect, so the values ReadSettings does not find keep their present
// state.
void TAppConfig::ApplyLocked(const json& doc) {
  TSettings settings = FSettings;
  // The overridden values are swapped for the file's before reading and put back afterwards, so
  // the file's own values are not lost. With an override of 9000 and 8080 in the file, FFilePort
  // ends as 8080 and the port in effect as 9000.
  if (FPortOverride) settings.Port = FFilePort;
  if (FBindOverride) settings.BindAddress = FFileBind;
  ReadSettings(doc, settings);
  FFilePort = settings.Port;
  FFileBind = settings.BindAddress;
  if (FPortOverride) settings.Port = *FPortOverride;
  if (FBindOverride) settings.BindAddress = *FBindOverride;
  if (const auto hub = doc.find("hub"); hub != doc.end() && hub->is_object()) {
    // Cleared first because ReadString leaves a missing member alone: a "hub" without "userId"
    // must not keep the old one.
    settings.HubUserId.clear();
    ReadString(*hub, "userId", settings.HubUserId);
    FHubShares.clear();
    if (const auto shares = hub->find("shares"); shares != hub->end() && shares->is_array()) {
      for (const auto& item : *shares) {
        if (!item.is_object()) continue;
        THubShare share;
        ReadString(item, "id", share.Id);
        ReadString(item, "title", share.Title);
        ReadString(item, "deleteKey", share.DeleteKey);
        // A share without its delete key could not be taken down again, so it is not kept;
        // AddHubShare applies the same rule.
        if (!share.Id.empty() && !share.DeleteKey.empty()) FHubShares.push_back(std::move(share));
      }
    }
  }
  FSettings = std::move(settings);
  ++FSettingsRevision;
  // Unlike the bindings below, the keys stay as they are when the document has no "apiKeys" list,
  // so a document lacking that member does not drop them.
  if (const auto keys = doc.find("apiKeys"); keys != doc.end() && keys->is_array()) {
    FBadKeyEntries.clear();
    FApiKeys = ReadApiKeys(*keys, nullptr, &FBadKeyEntries);
    // The baseline is the set of names known from the file. MergeKeysLocked needs it to tell a key
    // revoked here from one that another process added.
    FKeyBaseline = KeyNames(*keys);
  }
  ReadBindings(doc, "airlineVoices", FAirlines, RenormalizeAirlineKey);
  ReadBindings(doc, "defaultVoices", FDefaults, RenormalizeDefaultKey);
}

// The caller holds FLock. Contents are kept as the compact dump, so layout and member order in the
// file make no difference when Reload compares. More than one is kept because several saves can be
// on their way at once; beyond 16 the oldest goes.
void TAppConfig::RememberLocked(const json& doc) {
  constexpr std::size_t kKept = 16;
  FKnownContents.push_back(doc.dump());
  if (FKnownContents.size() > kKept) FKnownContents.pop_front();
}

bool TAppConfig::Reload() {
  const std::string path = ConfigFile();
  json file;
  // Taken before reading, so that a save finishing during the read still counts as racing. If 5
  // saves had started and 4 were done at this point, the file may hold either content; read
  // afterwards, the count could be 5 and the older content would pass for an edit.
  const std::uint64_t savesDone = FSavesDone;  // before the file is read
  // No leftovers are removed here: a save may be writing its temporary file right now.
  if (!PathExists(path)) {
    TAppLog::WarnFmt(kSource, "%s is gone; kept the settings in effect and wrote them again", path);
    Save(path);
    return false;
  }
  std::string error;
  if (!ReadConfigFile(path, file, error)) {
    TAppLog::ErrorFmt(kSource, "%s; kept the settings in effect", error);
    return false;
  }
  bool merged = false;
  {
    std::lock_guard lock(FLock);
    const std::string content = file.dump();  // keys in order: one text for one content
    // While saves are on their way, the file may hold an earlier content of ours; with none
    // since the file was read, only the last one is ours, and any other content (an older one
    // put back by hand, or by kavro-server --revoke-key) is an edit.
    const bool racing = FSavesStarted != savesDone;
    const bool ours = !FKnownContents.empty() &&
                      (content == FKnownContents.back() ||
                       (racing && std::find(FKnownContents.begin(), FKnownContents.end(), content) != FKnownContents.end()));
    if (!ours) {
      // Edited by hand: what the edit changed since this program's last content is taken
      // over what is in effect; every other setting and binding, saved or not, stays.
      json doc = json::parse(Serialize());
      // The last content known here is the common base of the merge. If none is known, the base is
      // empty and every member of the file counts as edited.
      MergeEdits(doc, FKnownContents.empty() ? json::object() : json::parse(FKnownContents.back()), file);
      ApplyLocked(doc);
      merged = true;
    }
  }
  // Save takes FLock itself, so it runs after the block above has released it. Writing at once
  // also makes the merged state the last known content, and the next Reload finds nothing to
  // merge.
  if (merged) Save(path);
  TAppLog::InfoFmt(kSource, merged ? "config re-read, edits merged: %s" : "config re-read, nothing edited: %s", path);
  return true;
}

void TAppConfig::SetListenOverride(std::optional<int> port, std::optional<std::string> bind) {
  std::lock_guard lock(FLock);
  // The file's values are noted only while no override is set. On a second call FSettings already
  // holds the first override: with 8080 from the file, then 9000, then 9001, FFilePort must stay
  // 8080 or the next save would write 9000.
  if (!FPortOverride) FFilePort = FSettings.Port;
  if (!FBindOverride) FFileBind = FSettings.BindAddress;
  FPortOverride = port;
  FBindOverride = std::move(bind);
  if (FPortOverride) FSettings.Port = *FPortOverride;
  if (FBindOverride) FSettings.BindAddress = *FBindOverride;
  ++FSettingsRevision;
}

// Takes no lock; Save and Reload call it with FLock held. The members are written in the order
// they are added here, which is why an ordered document is used.
std::string TAppConfig::Serialize() const {
  ordered_json doc;
  doc["version"] = KAVRO_VERSION_TEXT;
  TSettings written = FSettings;
  // An override is not written to the file, but a later change of the setting is. With 8080 in the
  // file and an override of 9000, a port still at 9000 is written as 8080; once SetSettings makes
  // it 8500, 8500 is written.
  if (FPortOverride && written.Port == *FPortOverride) written.Port = FFilePort;
  if (FBindOverride && written.BindAddress == *FBindOverride) written.BindAddress = FFileBind;
  for (const char* section : {"server", "synthesis", "cache", "engine"}) doc[section] = SettingsSection(written, section);
  ordered_json shares = ordered_json::array();
  for (const auto& s : FHubShares) shares.push_back({{"id", s.Id}, {"title", s.Title}, {"deleteKey", s.DeleteKey}});
  doc["hub"] = {{"userId", FSettings.HubUserId}, {"shares", std::move(shares)}};
  ordered_json keys = ordered_json::array();
  for (const auto& k : FApiKeys) keys.push_back(ApiKeyJson(k));
  // Goes through text because the entries are held as the plain JSON type and the document is the
  // ordered one.
  for (const auto& entry : FBadKeyEntries) keys.push_back(ordered_json::parse(entry.dump()));
  doc["apiKeys"] = std::move(keys);
  doc["defaultVoices"] = ordered_json::object();
  for (const auto& [key, id] : FDefaults) doc["defaultVoices"][key] = id;
  doc["airlineVoices"] = ordered_json::object();
  for (const auto& [key, id] : FAirlines) doc["airlineVoices"][key] = id;
  doc["online"] = SettingsSection(written, "online");
  doc["library"] = SettingsSection(written, "library");
  return JsonFileText(doc);
}

// The order matters: the lock file first, then the keys on disk, then merge and text under FLock,
// and last the slow write without FLock, so readers of the settings do not wait for the disk. A
// failure is logged, put into `error` if given, and returned as false; the merge into memory stays
// even if the write fails.
bool TAppConfig::Save(const std::string& fileName, std::string* error) {
  const std::string path = fileName.empty() ? ConfigFile() : fileName;
  const auto fail = [&](const std::string& why) {
    TAppLog::ErrorFmt(kSource, "cannot write config: %s", why);
    if (error) *error = why;
    return false;
  };
  // Another process (kavro-server --add-key or --revoke-key) may change the keys meanwhile:
  // the file's keys are read and merged under a lock those commands take too.
  const TFileLock between(path + ".lock", 5000);
  json onDisk;
  std::string unusable;
  // Only an entry that fails its checks is kept and written back; anything else unusable stays unwritten.
  if (PathExists(path) && !ReadConfigFile(path, onDisk, unusable) &&
      (!onDisk.is_object() || ConfigFaults(onDisk) == std::vector<std::string>{"\"apiKeys\" is not a list"}))
    return fail(unusable + Tr("(文件没有改动)"));
  std::string text;
  TWriteTicket ticket;
  {
    std::lock_guard lock(FLock);
    if (onDisk.is_object() && onDisk.contains("apiKeys")) MergeKeysLocked(onDisk["apiKeys"]);
    // The baseline is rebuilt from what is about to be written, so that the next merge compares
    // against this save and not an earlier one.
    FKeyBaseline.clear();
    for (const auto& k : FApiKeys) FKeyBaseline.insert(k.Name);
    const std::set<std::string> kept = KeyNames(json(FBadKeyEntries));
    FKeyBaseline.insert(kept.begin(), kept.end());
    text = Serialize();
    // Remembered before the write, so that a Reload arriving as soon as the file appears already
    // knows the content. Other paths are left out, since Reload reads no file but ConfigFile().
    if (path == ConfigFile()) RememberLocked(json::parse(text));
    // Reserved under the same lock that produced the text, so tickets are handed out in the order
    // in which the texts were made, even when two threads save at once.
    ticket = TDurableFile::Reserve(path);
    ++FSavesStarted;
  }
  // Counts the save as done on success and on an exception alike. Were a failed write left
  // uncounted, started and done would stay apart, and Reload would treat each later read as
  // racing. The early return above comes before the start is counted, so it needs no match.
  struct TDone {
    std::atomic<std::uint64_t>& Count;
    ~TDone() { ++Count; }
  } done{FSavesDone};
  try {
    // The file holds the hub delete keys and the key digests: readable by its owner only, and
    // once it exists, by whom its owner and mode say (the service user, when a command ran as root).
    TDurableWrite how;
    how.Mode = 0600;
    how.KeepOwnerAndMode = true;
    TDurableFile::Write(ticket, text, how);
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The caller holds FLock. Say the baseline is {a, b}, memory has {a, c} and the file {a, b, d}.
// Then b was revoked here and is dropped, d was added by another process and is taken, c is new
// here and is appended: the result is a, d, c.
void TAppConfig::MergeKeysLocked(const json& fileKeys) {
  if (!fileKeys.is_array()) return;
  const std::set<std::string> onDisk = KeyNames(fileKeys);
  std::set<std::string> inMemory;
  for (const auto& k : FApiKeys) inMemory.insert(k.Name);
  json merged = json::array();
  for (const auto& entry : fileKeys) {
    // A list of one entry gives its name or an empty set; an entry without a name is not taken for
    // a revoked one.
    const std::set<std::string> name = KeyNames(json::array({entry}));
    // Revoked here since the file was last read or written: it stays revoked.
    const bool revokedHere = !name.empty() && FKeyBaseline.count(*name.begin()) && !inMemory.count(*name.begin());
    if (!revokedHere) merged.push_back(entry);
  }
  // Added here since then, and not in the file under that name.
  for (const auto& k : FApiKeys)
    if (!FKeyBaseline.count(k.Name) && !onDisk.count(k.Name)) merged.push_back(json::parse(ApiKeyJson(k).dump()));
  // What the file has and this program did not (a key another process added, or one it
  // revoked and so is gone) is taken as it is; an entry that fails its checks is kept unused.
  FBadKeyEntries.clear();
  FApiKeys = ReadApiKeys(merged, nullptr, &FBadKeyEntries);
}

std::vector<std::string> TAppConfig::SplitKey(const std::string& key) { return SplitText(key, ':'); }

// Two parts, against three in an airline key. Both kinds reach the store through the same
// SetBinding call, so the number of parts is what sets them apart.
std::string TAppConfig::DefaultKey(std::string_view language, TTtsGender gender) {
  return NormalizeLanguage(language) + ":" + GenderName(gender);
}

std::string TAppConfig::AirlineKey(std::string_view airline, std::string_view language, TTtsGender gender) {
  return NormalizeAirline(airline) + ":" + NormalizeLanguage(language) + ":" + GenderName(gender);
}

// An empty result means that nothing is bound; blank ids are not stored by SetDefaultVoice, which
// erases the binding instead.
std::string TAppConfig::DefaultVoice(std::string_view language, TTtsGender gender) const {
  std::lock_guard lock(FLock);
  const auto it = FDefaults.find(DefaultKey(language, gender));
  return it == FDefaults.end() ? std::string() : it->second;
}

void TAppConfig::SetDefaultVoice(std::string_view language, TTtsGender gender, std::string_view voiceId) {
  const std::string key = DefaultKey(language, gender);
  const std::string id = Trim(voiceId);
  // The pointer is read once, so the test and the call use the same store. This path returns
  // before FLock is taken and leaves FDefaults alone.
  if (TLibraryStore* store = FStore) return store->SetBinding(key, id);
  std::lock_guard lock(FLock);
  if (id.empty())
    FDefaults.erase(key);
  else
    FDefaults[key] = id;
}

std::string TAppConfig::BindDefaultIfFree(std::string_view language, TTtsGender gender, std::string_view voiceId,
                                          std::string_view gone) {
  const std::string key = DefaultKey(language, gender);
  if (TLibraryStore* store = FStore) return store->BindIfFree(key, Trim(voiceId), Trim(gone));
  std::lock_guard lock(FLock);
  // emplace changes nothing when the key is already bound, and one lock covers both the test and
  // the change. If "v1" is bound, a `gone` of "V1" lets the new voice replace it, while an empty
  // `gone` leaves "v1". Either way the result is the voice bound after the call, which need not be
  // the one passed in.
  const auto [it, added] = FDefaults.emplace(key, Trim(voiceId));
  if (!added && !Trim(gone).empty() && SameTextIgnoreCase(it->second, Trim(gone))) it->second = Trim(voiceId);
  return it->second;
}

std::string TAppConfig::AirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender) const {
  // Without an airline there is no airline binding to find; the general default is not consulted
  // here, so falling back to DefaultVoice is up to the caller.
  if (Trim(airline).empty()) return "";
  std::lock_guard lock(FLock);
  const auto it = FAirlines.find(AirlineKey(airline, language, gender));
  return it == FAirlines.end() ? std::string() : it->second;
}

void TAppConfig::SetAirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender,
                                 std::string_view voiceId) {
  if (Trim(airline).empty()) return;
  const std::string key = AirlineKey(airline, language, gender);
  const std::string id = Trim(voiceId);
  if (TLibraryStore* store = FStore) return store->SetBinding(key, id);
  std::lock_guard lock(FLock);
  if (id.empty())
    FAirlines.erase(key);
  else
    FAirlines[key] = id;
}

// Returns a copy, so the caller can walk it without holding FLock and without seeing later
// changes.
TBindingList TAppConfig::AirlinesSnapshot() const {
  std::lock_guard lock(FLock);
  return {FAirlines.begin(), FAirlines.end()};
}

TBindingList TAppConfig::DefaultsSnapshot() const {
  std::lock_guard lock(FLock);
  return {FDefaults.begin(), FDefaults.end()};
}

// An airline has one key for each language and gender, so its code turns up repeatedly:
// "XY:zh:..." and "XY:en:..." both give "XY". Keys with no colon, or nothing before it, carry no
// code and are skipped.
std::vector<std::string> TAppConfig::KnownAirlines() const {
  std::vector<std::string> codes;
  {
    std::lock_guard lock(FLock);
    for (const auto& [key, id] : FAirlines) {
      const std::size_t colon = key.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      codes.push_back(key.substr(0, colon));
    }
  }
  std::sort(codes.begin(), codes.end(),
            [](const std::string& a, const std::string& b) { return LowerAscii(a) < LowerAscii(b); });
  codes.erase(std::unique(codes.begin(), codes.end(),
                          [](const std::string& a, const std::string& b) { return a == b; }),
              codes.end());
  return codes;
}

// Gives the binding keys, not the airline names alone, so each hit can be split again with
// SplitKey. Ids are compared without regard to case.
TAppConfig::TVoiceBindings TAppConfig::BindingsOf(std::string_view voiceId) const {
  const std::string id = Trim(voiceId);
  TVoiceBindings bindings;
  if (id.empty()) return bindings;
  std::lock_guard lock(FLock);
  for (const auto& [key, voice] : FAirlines)
    if (SameTextIgnoreCase(voice, id)) bindings.Airlines.push_back(key);
  for (const auto& [key, voice] : FDefaults)
    if (SameTextIgnoreCase(voice, id)) bindings.Defaults.push_back(key);
  return bindings;
}

// Removes whole bindings instead of leaving them with an empty id, so a later lookup finds nothing
// bound. A blank id ends the call before either map is touched.
void TAppConfig::ForgetVoice(std::string_view voiceId) {
  const std::string id = Trim(voiceId);
  if (id.empty()) return;
  const auto holds = [&](const auto& entry) { return SameTextIgnoreCase(entry.second, id); };
  std::lock_guard lock(FLock);
  std::erase_if(FDefaults, holds);
  std::erase_if(FAirlines, holds);
}

TLibraryState TAppConfig::LibraryState() const {
  if (const TLibraryStore* store = FStore) return store->State();
  // Without a store the library consists of plain files, so the default state is returned with
  // just the voices folder filled in.
  TLibraryState files;
  files.Location = VoicesDir();
  return files;
}

// Replaces both maps under one lock. The keys are taken as they come, without normalising, so they
// must already have the form AirlineKey and DefaultKey produce, or lookups will miss them.
void TAppConfig::AdoptBindings(const TBindingList& airlines, const TBindingList& defaults) {
  std::lock_guard lock(FLock);
  FAirlines = {airlines.begin(), airlines.end()};
  FDefaults = {defaults.begin(), defaults.end()};
}

// Returns how many bindings were moved, defaults and airlines together: one default and two
// airline bindings of the old voice give 3. A blank `from` matches nothing and gives 0.
int TAppConfig::RebindVoice(std::string_view from, std::string_view to) {
  const std::string old = Trim(from);
  if (old.empty()) return 0;
  if (TLibraryStore* store = FStore) return store->RebindVoice(old, std::string(to));
  int moved = 0;
  std::lock_guard lock(FLock);
  for (auto* bindings : {&FDefaults, &FAirlines})
    for (auto& entry : *bindings)
      if (SameTextIgnoreCase(entry.second, old)) {
        entry.second = std::string(to);
        ++moved;
      }
  return moved;
}

bool TAppConfig::AddApiKey(std::string_view name, unsigned scopes, std::string& secret, std::string& fault,
                           const TKeyLimits& limits) {
  if (!ValidKeyName(name)) {
    fault = Tr("密钥名称只能用 1 到 64 个字母、数字、“.”、“_”和“-”");
    return false;
  }
  if (scopes == 0) {
    fault = Tr("至少要给密钥一个权限:speak、admin、metrics、display 或 publish");
    return false;
  }
  // Made before the lock is taken, so other threads do not wait for the system's random source.
  // `secret` is set only on success, and it is the one chance to see the key: memory and file get
  // the digest. The key reaches the file with the next Save.
  const std::string fresh = NewKeySecret();
  std::lock_guard lock(FLock);
  for (const auto& k : FApiKeys)
    if (k.Name == name) {
      fault = TrFormat("已经有叫“%s”的密钥了", std::string(name));
      return false;
    }
  for (const std::string& zone : limits.Zones)
    if (!ValidZone(zone)) {
      fault = TrFormat("区域名“%s”不对:要 1 到 32 个字母、数字、-、_ 或 .,以字母或数字开头", Utf16Prefix(ValidUtf8(zone), 40));
      return false;
    }
  FApiKeys.push_back({std::string(name), scopes, KeyDigest(fresh), limits});
  secret = fresh;
  return true;
}

// Takes effect in memory at once. FKeyBaseline is left alone: a name still in it but gone from
// FApiKeys is how the next Save knows to drop the entry from the file instead of taking it as
// newly added.
bool TAppConfig::RevokeApiKey(std::string_view name) {
  std::lock_guard lock(FLock);
  return std::erase_if(FApiKeys, [&](const TApiKey& k) { return k.Name == name; }) > 0;
}

std::vector<TApiKey> TAppConfig::ApiKeys() const {
  std::lock_guard lock(FLock);
  return FApiKeys;
}

bool TAppConfig::KeysRequired() const {
  std::lock_guard lock(FLock);
  return !FApiKeys.empty();
}

// Returns a copy of the key, so its scopes and limits stay readable after the lock is released,
// even if the key is revoked meanwhile.
std::optional<TApiKey> TAppConfig::KeyFor(std::string_view presented) const {
  std::lock_guard lock(FLock);
  return MatchKey(FApiKeys, presented);
}

void TAppConfig::AddHubShare(std::string_view id, std::string_view title, std::string_view deleteKey) {
  if (id.empty() || deleteKey.empty()) return;
  THubShare share{std::string(id), std::string(title), std::string(deleteKey)};
  std::lock_guard lock(FLock);
  // Sharing the same id again replaces title and delete key in place, so HubDeleteKey finds the
  // latest key and the list holds no second entry for it.
  for (auto& s : FHubShares)
    if (SameTextIgnoreCase(s.Id, id)) {
      s = std::move(share);
      return;
    }
  FHubShares.push_back(std::move(share));
}

std::string TAppConfig::HubDeleteKey(std::string_view id) const {
  std::lock_guard lock(FLock);
  for (const auto& s : FHubShares)
    if (SameTextIgnoreCase(s.Id, id)) return s.DeleteKey;
  return "";
}

void TAppConfig::RemoveHubShare(std::string_view id) {
  std::lock_guard lock(FLock);
  std::erase_if(FHubShares, [&](const THubShare& s) { return SameTextIgnoreCase(s.Id, id); });
}

std::vector<THubShare> TAppConfig::HubShares() const {
  std::lock_guard lock(FLock);
  return FHubShares;
}

// The folders below are made by plain appending, so this path has to end in a slash.
std::string TAppConfig::ExeDir() { return ProgramDir(); }
std::string TAppConfig::DataDir() { return ExeDir() + "data/"; }
std::string TAppConfig::VoicesDir() { return ExeDir() + "clone/"; }
// The cache and the temporary files share one folder; clearing either clears both.
std::string TAppConfig::CacheDir() { return TempDir(); }
std::string TAppConfig::TempDir() { return ExeDir() + "temp/"; }
std::string TAppConfig::ModelsDir() { return ExeDir() + "models/"; }
std::string TAppConfig::EngineDir() { return ExeDir() + "engine/"; }
std::string TAppConfig::LogsDir() { return ExeDir() + "logs/"; }
std::string TAppConfig::ConfigFile() { return DataDir() + "config.json"; }
std::string TAppConfig::VoicesFile() { return DataDir() + "voices.json"; }

// Empty when there is no user configuration folder; CopyLegacyClips then does nothing.
std::string TAppConfig::LegacyVoicesDir() {
  const std::string base = UserConfigDir();
  return base.empty() ? std::string() : base + "Talvane/KAVRO/voices/";
}

// Runs each time a TAppConfig is constructed, so it has to be repeatable: a clip already present
// in the target is not overwritten, and the originals stay where they are. Subfolders are not
// followed. An exception is logged and swallowed, because missing old clips must not prevent the
// program from starting.
void TAppConfig::CopyLegacyClips() {
  const std::string legacy = LegacyVoicesDir();
  try {
    if (legacy.empty() || !DirectoryExists(legacy)) return;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(legacy))
      if (entry.is_regular_file()) files.push_back(entry.path());
    if (files.empty()) return;
    const std::string target = VoicesDir();
    CreateDirectories(target);
    for (const auto& file : files) {
      const fs::path dest = fs::path(target) / file.filename();
      if (!fs::exists(dest)) fs::copy_file(file, dest);
    }
    TAppLog::InfoFmt(kSource, "moved %d legacy reference clips from %s to %s", static_cast<int>(files.size()), legacy,
                     target);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "could not move legacy reference clips (%s); older voices may stop working", e.what());
  }
}

}  // namespace kavro
