#include "config/app_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "types/names.h"
#include "kavro_version.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* const kSource = "config";

void ReadInt(const json& section, const char* key, int& field, int lo, int hi) {
  if (const json* v = JsonMember(section, key)) JsonToInt(*v, field);
  field = std::clamp(field, lo, hi);
}

void ReadFloat(const json& section, const char* key, float& field) {
  double value = 0;
  if (const json* v = JsonMember(section, key); v && JsonToNumber(*v, value)) field = static_cast<float>(value);
}

void ReadBool(const json& section, const char* key, bool& field) {
  if (const json* v = JsonMember(section, key)) field = JsonToBool(*v);
}

void ReadString(const json& section, const char* key, std::string& field) {
  if (const json* v = JsonMember(section, key)) field = JsonText(*v);
}

template <typename Enum, typename Parse>
void ReadEnum(const json& section, const char* key, Enum& field, Parse parse) {
  if (const json* v = JsonMember(section, key)) field = parse(JsonText(*v));
}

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

// Floats are written as the shortest decimal that reads back to the same 32-bit value.
double FloatForJson(float v) {
  double out = v;
  ParseFloat(fmt::format("{}", v), out);
  return out;
}

}  // namespace

TAppConfig::TAppConfig() {
  CopyLegacyClips();
  Reset();
}

void TAppConfig::Reset() {
  {
    std::lock_guard lock(FLock);
    FDefaults.clear();
    FHubShares.clear();
    FAirlines.clear();
  }
  Port = 17150;
  BindAddress = "0.0.0.0";
  RateLimitPerMinute = 0;
  AutoStartServer = true;
  MinimizeToTray = true;
  UiLanguage = ulAuto;
  ShowAdvanced = false;
  HubUserId.clear();
  MaxTextLength = 5000;
  QueueLimit = 64;
  RequestTimeoutMs = 180000;
  SpeedMode = smLocalStretch;
  OutputSampleRate = 0;
  NormalizeOutput = false;
  AutoCreateDefaultVoice = true;
  CacheEnabled = true;
  CacheBudgetMB = 0;
  Engine = TEngineOptions{};
  Online = TOnlineSettings{};
}

void TAppConfig::Load(const std::string& fileName) {
  const std::string path = fileName.empty() ? ConfigFile() : fileName;
  const fs::path file(path);
  TDurableFile::RemoveLeftovers(file.parent_path().string(), file.filename().string());
  if (!PathExists(path)) {
    TAppLog::InfoFmt(kSource, "no config file; using defaults and writing one: %s", path);
    Save(path);
    return;
  }
  json doc;
  const TJsonFileState state = LoadJsonFile(path, doc, kSource);
  if (state == jfUnreadable) return;
  if (state == jfSetAside) {
    Save(path);
    return;
  }

  const json none;
  const auto section = [&](const char* name) -> const json& {
    const auto it = doc.find(name);
    return it != doc.end() && it->is_object() ? *it : none;
  };
  const json& server = section("server");
  ReadInt(server, "port", Port, 1, 65535);
  ReadString(server, "bind", BindAddress);
  ReadInt(server, "rateLimitPerMinute", RateLimitPerMinute, 0, std::numeric_limits<int>::max());
  ReadBool(server, "autoStart", AutoStartServer);
  ReadBool(server, "minimizeToTray", MinimizeToTray);
  ReadBool(server, "showAdvanced", ShowAdvanced);
  ReadEnum(server, "uiLanguage", UiLanguage, ParseUiLang);

  const json& synthesis = section("synthesis");
  ReadInt(synthesis, "maxTextLength", MaxTextLength, 1, 100000);
  ReadInt(synthesis, "queueLimit", QueueLimit, 1, 4096);
  ReadInt(synthesis, "timeoutMs", RequestTimeoutMs, 1000, 900000);
  ReadEnum(synthesis, "speedMode", SpeedMode, ParseSpeedMode);
  ReadInt(synthesis, "outputSampleRate", OutputSampleRate, 0, kMaxSampleRate);
  ReadBool(synthesis, "normalizeOutput", NormalizeOutput);
  ReadBool(synthesis, "autoDefaultVoice", AutoCreateDefaultVoice);

  const json& cache = section("cache");
  ReadBool(cache, "enabled", CacheEnabled);
  ReadInt(cache, "budgetMB", CacheBudgetMB, 0, 8192);

  const json& engine = section("engine");
  ReadString(engine, "modelFile", Engine.ModelFile);
  ReadEnum(engine, "compute", Engine.Compute, ParseComputeBackend);
  ReadInt(engine, "gpuDevice", Engine.GpuDevice, 0, 15);
  ReadInt(engine, "gpuLayers", Engine.GpuLayers, -1, 999);
  ReadInt(engine, "threads", Engine.Threads, 0, 256);
  ReadBool(engine, "useMirror", Engine.UseMirror);
  ReadString(engine, "packageBaseUrl", Engine.PackageBaseUrl);
  ReadInt(engine, "timeoutMs", Engine.TimeoutMs, 5000, 900000);
  ReadInt(engine, "maxNewTokens", Engine.MaxNewTokens, 64, 16384);
  ReadFloat(engine, "temperature", Engine.Temperature);
  ReadFloat(engine, "topP", Engine.TopP);
  ReadInt(engine, "topK", Engine.TopK, 0, 1000);
  ReadFloat(engine, "repetitionPenalty", Engine.RepetitionPenalty);
  ReadString(engine, "extraArgs", Engine.ExtraArgs);

  const json& online = section("online");
  ReadString(online, "modelHost", Online.ModelHost);
  ReadString(online, "modelMirror", Online.ModelMirror);
  ReadString(online, "modelRepository", Online.ModelRepository);
  ReadString(online, "enginePackageBase", Online.EnginePackageBase);
  ReadString(online, "hubUrl", Online.HubUrl);
  ReadString(online, "gitHubApi", Online.GitHubApi);
  ReadString(online, "gitHubWeb", Online.GitHubWeb);
  ReadString(online, "repositoryOwner", Online.RepositoryOwner);

  std::lock_guard lock(FLock);
  if (const auto hub = doc.find("hub"); hub != doc.end() && hub->is_object()) {
    HubUserId.clear();
    ReadString(*hub, "userId", HubUserId);
    FHubShares.clear();
    if (const auto shares = hub->find("shares"); shares != hub->end() && shares->is_array()) {
      for (const auto& item : *shares) {
        if (!item.is_object()) continue;
        THubShare share;
        ReadString(item, "id", share.Id);
        ReadString(item, "title", share.Title);
        ReadString(item, "deleteKey", share.DeleteKey);
        if (!share.Id.empty() && !share.DeleteKey.empty()) FHubShares.push_back(std::move(share));
      }
    }
  }
  ReadBindings(doc, "airlineVoices", FAirlines, RenormalizeAirlineKey);
  ReadBindings(doc, "defaultVoices", FDefaults, RenormalizeDefaultKey);
  TAppLog::InfoFmt(kSource, "config loaded: %s", path);
}

std::string TAppConfig::Serialize() const {
  ordered_json doc;
  doc["version"] = KAVRO_VERSION_TEXT;
  doc["server"] = {{"port", Port},
                   {"bind", BindAddress},
                   {"rateLimitPerMinute", RateLimitPerMinute},
                   {"autoStart", AutoStartServer},
                   {"minimizeToTray", MinimizeToTray},
                   {"showAdvanced", ShowAdvanced},
                   {"uiLanguage", UiLangCode(UiLanguage)}};
  doc["synthesis"] = {{"maxTextLength", MaxTextLength},
                      {"queueLimit", QueueLimit},
                      {"timeoutMs", RequestTimeoutMs},
                      {"speedMode", SpeedModeName(SpeedMode)},
                      {"outputSampleRate", OutputSampleRate},
                      {"normalizeOutput", NormalizeOutput},
                      {"autoDefaultVoice", AutoCreateDefaultVoice}};
  doc["cache"] = {{"enabled", CacheEnabled}, {"budgetMB", CacheBudgetMB}};
  doc["engine"] = {{"modelFile", Engine.ModelFile},
                   {"compute", ComputeBackendName(Engine.Compute)},
                   {"gpuDevice", Engine.GpuDevice},
                   {"gpuLayers", Engine.GpuLayers},
                   {"threads", Engine.Threads},
                   {"useMirror", Engine.UseMirror},
                   {"packageBaseUrl", Engine.PackageBaseUrl},
                   {"timeoutMs", Engine.TimeoutMs},
                   {"maxNewTokens", Engine.MaxNewTokens},
                   {"temperature", FloatForJson(Engine.Temperature)},
                   {"topP", FloatForJson(Engine.TopP)},
                   {"topK", Engine.TopK},
                   {"repetitionPenalty", FloatForJson(Engine.RepetitionPenalty)},
                   {"extraArgs", Engine.ExtraArgs}};
  ordered_json shares = ordered_json::array();
  for (const auto& s : FHubShares) shares.push_back({{"id", s.Id}, {"title", s.Title}, {"deleteKey", s.DeleteKey}});
  doc["hub"] = {{"userId", HubUserId}, {"shares", std::move(shares)}};
  doc["defaultVoices"] = ordered_json::object();
  for (const auto& [key, id] : FDefaults) doc["defaultVoices"][key] = id;
  doc["airlineVoices"] = ordered_json::object();
  for (const auto& [key, id] : FAirlines) doc["airlineVoices"][key] = id;
  doc["online"] = {{"modelHost", Online.ModelHost},
                   {"modelMirror", Online.ModelMirror},
                   {"modelRepository", Online.ModelRepository},
                   {"enginePackageBase", Online.EnginePackageBase},
                   {"hubUrl", Online.HubUrl},
                   {"gitHubApi", Online.GitHubApi},
                   {"gitHubWeb", Online.GitHubWeb},
                   {"repositoryOwner", Online.RepositoryOwner}};
  return JsonFileText(doc);
}

bool TAppConfig::Save(const std::string& fileName, std::string* error) {
  const std::string path = fileName.empty() ? ConfigFile() : fileName;
  std::string text;
  TWriteTicket ticket;
  {
    std::lock_guard lock(FLock);
    text = Serialize();
    ticket = TDurableFile::Reserve(path);
  }
  try {
    // The file holds the hub delete keys: readable by its owner only.
    TDurableFile::Write(ticket, text, {0600, ""});
    return true;
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "cannot write config: %s", e.what());
    if (error) *error = e.what();
    return false;
  }
}

std::vector<std::string> TAppConfig::SplitKey(const std::string& key) { return SplitText(key, ':'); }

std::string TAppConfig::DefaultKey(std::string_view language, TTtsGender gender) {
  return NormalizeLanguage(language) + ":" + GenderName(gender);
}

std::string TAppConfig::AirlineKey(std::string_view airline, std::string_view language, TTtsGender gender) {
  return NormalizeAirline(airline) + ":" + NormalizeLanguage(language) + ":" + GenderName(gender);
}

std::string TAppConfig::DefaultVoice(std::string_view language, TTtsGender gender) const {
  std::lock_guard lock(FLock);
  const auto it = FDefaults.find(DefaultKey(language, gender));
  return it == FDefaults.end() ? std::string() : it->second;
}

void TAppConfig::SetDefaultVoice(std::string_view language, TTtsGender gender, std::string_view voiceId) {
  const std::string key = DefaultKey(language, gender);
  const std::string id = Trim(voiceId);
  std::lock_guard lock(FLock);
  if (id.empty())
    FDefaults.erase(key);
  else
    FDefaults[key] = id;
}

std::string TAppConfig::AirlineVoice(std::string_view airline, std::string_view language, TTtsGender gender) const {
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
  std::lock_guard lock(FLock);
  if (id.empty())
    FAirlines.erase(key);
  else
    FAirlines[key] = id;
}

TBindingList TAppConfig::AirlinesSnapshot() const {
  std::lock_guard lock(FLock);
  return {FAirlines.begin(), FAirlines.end()};
}

TBindingList TAppConfig::DefaultsSnapshot() const {
  std::lock_guard lock(FLock);
  return {FDefaults.begin(), FDefaults.end()};
}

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

void TAppConfig::ForgetVoice(std::string_view voiceId) {
  const std::string id = Trim(voiceId);
  if (id.empty()) return;
  const auto holds = [&](const auto& entry) { return SameTextIgnoreCase(entry.second, id); };
  std::lock_guard lock(FLock);
  std::erase_if(FDefaults, holds);
  std::erase_if(FAirlines, holds);
}

void TAppConfig::AddHubShare(std::string_view id, std::string_view title, std::string_view deleteKey) {
  if (id.empty() || deleteKey.empty()) return;
  THubShare share{std::string(id), std::string(title), std::string(deleteKey)};
  std::lock_guard lock(FLock);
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

std::string TAppConfig::ExeDir() { return ProgramDir(); }
std::string TAppConfig::DataDir() { return ExeDir() + "data/"; }
std::string TAppConfig::VoicesDir() { return ExeDir() + "clone/"; }
std::string TAppConfig::CacheDir() { return TempDir(); }
std::string TAppConfig::TempDir() { return ExeDir() + "temp/"; }
std::string TAppConfig::ModelsDir() { return ExeDir() + "models/"; }
std::string TAppConfig::EngineDir() { return ExeDir() + "engine/"; }
std::string TAppConfig::LogsDir() { return ExeDir() + "logs/"; }
std::string TAppConfig::ConfigFile() { return DataDir() + "config.json"; }
std::string TAppConfig::VoicesFile() { return DataDir() + "voices.json"; }

std::string TAppConfig::LegacyVoicesDir() {
  const std::string base = UserConfigDir();
  return base.empty() ? std::string() : base + "Talvane/KAVRO/voices/";
}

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
