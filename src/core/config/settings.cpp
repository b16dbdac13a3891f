/*
 * Maps the sections and keys of config.json onto the fields of TSettings through one constant
 * table, kRows. A row holds access to its field plus limits or names, and std::visit picks the
 * handling by the kind of field. ReadSettings walks the rows to fill settings from a document and
 * SettingsSection turns them back into JSON, while ParseTypedSetting and TypedSettingText do the
 * same for the text of an edit box. The reference text comes from the same rows, but the purposes
 * and the guarded paths are separate lists keyed by "section.key" and have to be kept in step with
 * the table.
 */
#include "config/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "config/json_file.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// As an upper limit this makes std::clamp keep any larger int as it is, and RangeText recognises
// it to print "0 or more" instead of a ten-digit number.
constexpr int kNoLimit = std::numeric_limits<int>::max();
// Has to stay above kRows, which copies values out of it: objects in one source file are
// initialised in the order they are written.
const TSampling kSampling;  // the sampling defaults

// An integer read from the file and typed into the window within the same limits.
TIntSetting Int(int& (*of)(TSettings&), int lo, int hi, int typed) { return {of, lo, hi, typed, lo, hi}; }

// Row order is the order of members in a written section and of lines in the reference. The
// lambdas capture nothing, so they convert to the plain function pointers the field types hold. A
// row that names no effect gets seReload. The fifth argument of Int is what unreadable typed text
// becomes, not the default of the setting, which comes from TSettings.
const std::vector<TSettingRow> kRows = {
    // server
    {"server", "port", Int([](TSettings& s) -> int& { return s.Port; }, 1, 65535, -1), seStart},
    {"server", "bind", TTextSetting{[](TSettings& s) -> std::string& { return s.BindAddress; }}, seStart},
    {"server", "ioThreads", Int([](TSettings& s) -> int& { return s.IoThreads; }, 0, 256, 0), seStart},
    {"server", "rateLimitPerMinute", Int([](TSettings& s) -> int& { return s.RateLimitPerMinute; }, 0, kNoLimit, 600)},
    {"server", "maxBoardClients", Int([](TSettings& s) -> int& { return s.MaxBoardClients; }, 1, 100000, 2000)},
    {"server", "boardClientsPerAddress", Int([](TSettings& s) -> int& { return s.BoardClientsPerAddress; }, 1, 100000, 50)},
    {"server", "boardClientsPerKey", Int([](TSettings& s) -> int& { return s.BoardClientsPerKey; }, 1, 100000, 1500)},
    {"server", "adminFrom", TListSetting{[](TSettings& s) -> std::vector<std::string>& { return s.AdminFrom; }}},
    {"server", "publishFrom", TListSetting{[](TSettings& s) -> std::vector<std::string>& { return s.PublishFrom; }}},
    {"server", "publishPerMinute", Int([](TSettings& s) -> int& { return s.PublishPerMinute; }, 0, kNoLimit, 30)},
    {"server", "corsOrigins", TListSetting{[](TSettings& s) -> std::vector<std::string>& { return s.CorsOrigins; }}},
    {"server", "trustedProxies", TListSetting{[](TSettings& s) -> std::vector<std::string>& { return s.TrustedProxies; }}},
    {"server", "hostNames", TListSetting{[](TSettings& s) -> std::vector<std::string>& { return s.HostNames; }}},
    {"server", "tlsCert", TTextSetting{[](TSettings& s) -> std::string& { return s.TlsCert; }}, seFiles},
    {"server", "tlsKey", TTextSetting{[](TSettings& s) -> std::string& { return s.TlsKey; }}, seFiles},
    {"server", "autoStart", TBoolSetting{[](TSettings& s) -> bool& { return s.AutoStartServer; }}, seWindow},
    {"server", "minimizeToTray", TBoolSetting{[](TSettings& s) -> bool& { return s.MinimizeToTray; }}, seWindow},
    {"server", "showAdvanced", TBoolSetting{[](TSettings& s) -> bool& { return s.ShowAdvanced; }}, seWindow},
    {"server", "uiLanguage",
     TChoiceSetting{[](const TSettings& s) { return UiLangCode(s.UiLanguage); },
                    [](TSettings& s, std::string_view name) { s.UiLanguage = ParseUiLang(name); }, "auto, zh, ja, en"}},
    // synthesis
    {"synthesis", "maxTextLength", Int([](TSettings& s) -> int& { return s.MaxTextLength; }, 1, 100000, 5000)},
    {"synthesis", "queueLimit", Int([](TSettings& s) -> int& { return s.QueueLimit; }, 1, 4096, 64)},
    // A typed time-out stays within ten minutes; the file may hold up to fifteen.
    {"synthesis", "timeoutMs", TIntSetting{[](TSettings& s) -> int& { return s.RequestTimeoutMs; }, 1000, 900000, 120000, 1000, 600000}},
    {"synthesis", "speedMode",
     TChoiceSetting{[](const TSettings& s) { return SpeedModeName(s.SpeedMode); },
                    [](TSettings& s, std::string_view name) { s.SpeedMode = ParseSpeedMode(name); }, "engine, stretch, resample"}},
    {"synthesis", "outputSampleRate", Int([](TSettings& s) -> int& { return s.OutputSampleRate; }, 0, kMaxSampleRate, 0)},
    {"synthesis", "normalizeOutput", TBoolSetting{[](TSettings& s) -> bool& { return s.LevelPeaks; }}},
    // Loudness every answer is levelled to, in LUFS; 0 = off (peak levelling only, if on).
    {"synthesis", "loudnessLUFS", Int([](TSettings& s) -> int& { return s.LoudnessLufs; }, -70, 0, 0)},
    {"synthesis", "aviationReading", TBoolSetting{[](TSettings& s) -> bool& { return s.AviationReading; }}},
    {"synthesis", "aviationDigitForms", TBoolSetting{[](TSettings& s) -> bool& { return s.AviationDigitForms; }}},
    {"synthesis", "fallbackVoice",
     TChoiceSetting{[](const TSettings& s) { return FallbackVoiceName(s.FallbackVoice); },
                    [](TSettings& s, std::string_view name) { s.FallbackVoice = ParseFallbackVoice(name); }, "placeholder, espeak-ng"}},
    {"synthesis", "autoDefaultVoice", TBoolSetting{[](TSettings& s) -> bool& { return s.AutoCreateDefaultVoice; }}},
    // cache
    {"cache", "enabled", TBoolSetting{[](TSettings& s) -> bool& { return s.CacheEnabled; }}},
    {"cache", "budgetMB", Int([](TSettings& s) -> int& { return s.CacheBudgetMB; }, 0, 8192, 0)},
    {"cache", "memoryMB", Int([](TSettings& s) -> int& { return s.MemoryCacheMB; }, 0, 65536, 256)},
    // engine
    {"engine", "modelFile", TTextSetting{[](TSettings& s) -> std::string& { return s.Engine.ModelFile; }}},
    {"engine", "compute",
     TChoiceSetting{[](const TSettings& s) { return ComputeBackendName(s.Engine.Compute); },
                    [](TSettings& s, std::string_view name) { s.Engine.Compute = ParseComputeBackend(name); }, "auto, cpu, cuda, vulkan"}},
    {"engine", "gpuDevice", Int([](TSettings& s) -> int& { return s.Engine.GpuDevice; }, 0, 15, 0)},
    {"engine", "gpuLayers", Int([](TSettings& s) -> int& { return s.Engine.GpuLayers; }, -1, 999, -1)},
    {"engine", "threads", Int([](TSettings& s) -> int& { return s.Engine.Threads; }, 0, 256, 0)},
    {"engine", "useMirror", TBoolSetting{[](TSettings& s) -> bool& { return s.Engine.UseMirror; }}},
    {"engine", "packageBaseUrl", TTextSetting{[](TSettings& s) -> std::string& { return s.Engine.PackageBaseUrl; }}},
    {"engine", "timeoutMs", Int([](TSettings& s) -> int& { return s.Engine.TimeoutMs; }, 5000, 900000, 180000)},
    {"engine", "maxNewTokens", Int([](TSettings& s) -> int& { return s.Engine.MaxNewTokens; }, 64, 16384, kSampling.MaxNewTokens)},
    {"engine", "temperature", TFloatSetting{[](TSettings& s) -> float& { return s.Engine.Temperature; }, kSampling.Temperature, 0.01f, 10.0f}},
    {"engine", "topP", TFloatSetting{[](TSettings& s) -> float& { return s.Engine.TopP; }, kSampling.TopP, 0.01f, 1.0f}},
    {"engine", "topK", Int([](TSettings& s) -> int& { return s.Engine.TopK; }, 0, 1000, kSampling.TopK)},
    {"engine", "repetitionPenalty", TFloatSetting{[](TSettings& s) -> float& { return s.Engine.RepetitionPenalty; }, kSampling.RepetitionPenalty, 1.0f, 2.0f}},
    {"engine", "extraArgs", TTextSetting{[](TSettings& s) -> std::string& { return s.Engine.ExtraArgs; }}},
    // online
    {"online", "modelHost", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.ModelHost; }}},
    {"online", "modelMirror", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.ModelMirror; }}},
    {"online", "modelRepository", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.ModelRepository; }}},
    {"online", "enginePackageBase", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.EnginePackageBase; }}},
    {"online", "hubUrl", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.HubUrl; }}},
    {"online", "gitHubApi", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.GitHubApi; }}},
    {"online", "gitHubWeb", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.GitHubWeb; }}},
    {"online", "repositoryOwner", TTextSetting{[](TSettings& s) -> std::string& { return s.Online.RepositoryOwner; }}},
    // library
    {"library", "postgres", TTextSetting{[](TSettings& s) -> std::string& { return s.LibraryPostgres; }}, seStart},
    {"library", "createIfMissing", TBoolSetting{[](TSettings& s) -> bool& { return s.LibraryCreateIfMissing; }}, seStart},
};

// Joins several lambdas into one callable for std::visit. The using line puts their call operators
// into one overload set; without it a call would be ambiguous between the bases. A lambda that
// names the exact type wins over a generic `const auto&` one, which therefore serves as the
// catch-all in the visitors below.
template <class... Ts>
struct TOverloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Ts>
TOverloaded(Ts...) -> TOverloaded<Ts...>;

// The read-only view of a field reached through the table's accessors.
template <typename T>
const T& Field(T& (*of)(TSettings&), const TSettings& settings) {
  // The accessors take a mutable TSettings so that one pointer serves reading and writing.
  // Dropping const holds only because the accessors in the table do nothing but return a reference
  // to a member; one that changed something would alter settings the caller holds as const.
  return of(const_cast<TSettings&>(settings));
}

// "a, b,,c" as {"a", "b", "c"}.
std::vector<std::string> SplitList(std::string_view text) {
  // Pieces are trimmed before the test for emptiness, so "a, ,b" gives two items and an empty text
  // gives an empty list.
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    // With no comma left, find returns npos and min turns that into the end of the text, so the
    // last piece needs no code of its own. For "a,b" the commas are taken at 1 and 3, start goes
    // 0, 2, 4, and 4 is past the size of 3, which ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (std::string item = Trim(text.substr(start, comma - start)); !item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

// An array of texts (other members are left out); one text is read as a comma-separated list.
std::vector<std::string> JsonTextList(const json& value) {
  // Lets a file hold "a, b" where an array is expected, split by the same rules as typed text.
  if (value.is_string()) return SplitList(value.get<std::string>());
  std::vector<std::string> items;
  // The exception leaves before the field is assigned and is caught in ReadSettings, so a number
  // or an object here keeps the current list. An empty array is a list and does replace it.
  if (!value.is_array()) throw std::invalid_argument("not a list");
  // Blank texts are dropped like empty pieces in SplitList: [1, " ", " a "] becomes {"a"}.
  for (const json& item : value)
    if (item.is_string() && !Trim(item.get<std::string>()).empty()) items.push_back(Trim(item.get<std::string>()));
  return items;
}

// Floats are written as the shortest decimal that reads back to the same 32-bit value.
double FloatForJson(float v) {
  // Widening 0.7f straight to double would put 0.699999988079071 into the file. Formatting the
  // float gives "0.7", and parsing that as a double gives a number that is written as 0.7 again.
  double out = v;
  ParseFloat(fmt::format("{}", v), out);
  return out;
}

// Stores one JSON value in the field of its row. Conversions for texts and lists finish before the
// assignment, so one that throws leaves the old value in place; the caller has to catch it.
void ReadMember(const TSettingRow& row, const json& value, TSettings& settings) {
  std::visit(TOverloaded{
                 [&](const TIntSetting& f) {
                   int& field = f.Of(settings);
                   // The number is converted straight into the field and the result of the call is
                   // not looked at. The clamp that follows therefore runs in either case, and the
                   // field ends within its limits: a port of 70000 becomes 65535.
                   JsonToInt(value, field);
                   field = std::clamp(field, f.Lo, f.Hi);
                 },
                 [&](const TFloatSetting& f) {
                   // Only a finite number reaches the clamp, because NaN compares false with both
                   // limits and would pass through it unchanged. Anything else leaves the field as
                   // it was.
                   double number = 0;
                   if (JsonToNumber(value, number) && std::isfinite(number))
                     f.Of(settings) = std::clamp(static_cast<float>(number), f.Lo, f.Hi);
                 },
                 [&](const TBoolSetting& f) { f.Of(settings) = JsonToBool(value); },
                 [&](const TTextSetting& f) { f.Of(settings) = JsonText(value); },
                 [&](const TListSetting& f) { f.Of(settings) = JsonTextList(value); },
                 [&](const TChoiceSetting& f) { f.Parse(settings, JsonText(value)); },
             },
             row.Field);
}

// The counterpart of ReadMember: a list becomes a JSON array and a choice is written by its name,
// so the result can be read back through the same row. Floats take the detour through FloatForJson
// to keep the file readable.
ordered_json WriteMember(const TSettingRow& row, const TSettings& settings) {
  return std::visit(TOverloaded{
                        [&](const TIntSetting& f) { return ordered_json(Field(f.Of, settings)); },
                        [&](const TFloatSetting& f) { return ordered_json(FloatForJson(Field(f.Of, settings))); },
                        [&](const TBoolSetting& f) { return ordered_json(Field(f.Of, settings)); },
                        [&](const TTextSetting& f) { return ordered_json(Field(f.Of, settings)); },
                        [&](const TListSetting& f) { return ordered_json(Field(f.Of, settings)); },
                        [&](const TChoiceSetting& f) { return ordered_json(f.Name(settings)); },
                    },
                    row.Field);
}

}  // namespace

// The table is constant and lives as long as the program, so references and pointers to its rows
// can be kept.
const std::vector<TSettingRow>& SettingRows() { return kRows; }

// Compares the whole "section.key" exactly, including case, by a linear search that builds each
// path as it goes. That suits lookups for single settings; code that handles all of them walks the
// rows instead.
const TSettingRow* FindSettingRow(std::string_view path) {
  for (const TSettingRow& row : kRows)
    if (path == std::string(row.Section) + "." + row.Key) return &row;
  return nullptr;
}

// The table drives the loop, not the document, so sections and members without a row are ignored.
// Fields that the document does not mention are left alone, which means the caller decides what
// they hold by passing in defaults or the current settings.
void ReadSettings(const json& doc, TSettings& settings) {
  for (const TSettingRow& row : kRows) {
    const auto section = doc.find(row.Section);
    // A section of the wrong type counts as absent, so "cache": 5 leaves all cache settings
    // unchanged. A document that is not an object ends here too, since find then returns end().
    if (section == doc.end() || !section->is_object()) continue;
    const json* value = JsonMember(*section, row.Key);
    if (!value) continue;
    // The try block is inside the loop so that one unreadable member costs only itself and the
    // rows after it are still read.
    try {
      ReadMember(row, *value, settings);
    } catch (const std::exception&) {
      // a member that cannot be read keeps the current value
    }
  }
}

ordered_json SettingsSection(const TSettings& settings, std::string_view section) {
  // Started as an object because a default-constructed value would be null. A section name without
  // rows thus gives {}. The ordered type keeps members in the order of insertion, which is table
  // order.
  ordered_json out = ordered_json::object();
  for (const TSettingRow& row : kRows)
    if (section == row.Section) out[row.Key] = WriteMember(row, settings);
  return out;
}

namespace {

// Describes the limits for values in the file, not the narrower ones for typing:
// synthesis.timeoutMs shows "1000 to 900000" although typing stops at 600000. Texts and lists fall
// through to the generic lambda and get an empty cell.
std::string RangeText(const TSettingRow& row) {
  return std::visit(TOverloaded{
                        [](const TIntSetting& f) {
                          return f.Hi == kNoLimit ? fmt::format("{} or more", f.Lo) : fmt::format("{} to {}", f.Lo, f.Hi);
                        },
                        [](const TFloatSetting& f) { return fmt::format("{:g} to {:g}", f.Lo, f.Hi); },
                        [](const TBoolSetting&) { return std::string("true, false"); },
                        [](const TChoiceSetting& f) { return std::string(f.Names); },
                        [](const auto&) { return std::string(); },
                    },
                    row.Field);
}

const char* TypeText(const TSettingRow& row) {
  // Indexed by the position of the type in the variant TSettingRow::Field, so both lists need the
  // same order. A type added to the variant needs its name at the same place here, or the lookup
  // gives a wrong name or runs past the array.
  static const char* const kTypes[] = {"integer", "number", "boolean", "text", "list of texts", "choice"};
  return kTypes[row.Field.index()];
}

const char* EffectText(TSettingEffect effect) {
  switch (effect) {
    case seStart: return "at the next start";
    case seFiles: return "on or off at the next start; the files read again on SIGHUP";
    case seWindow: return "the window, once saved";
    // Covers seReload, and also any effect added to the enum without a case here.
    default: return "on SIGHUP; from the window at once";
  }
}

}  // namespace

// What each setting is for, as the console shows it beside its value.
const char* SettingPurpose(std::string_view path) {
  // Built on the first call and kept. The keys are views of string literals, so they stay valid. A
  // new row in kRows needs an entry here as well, otherwise its purpose comes back empty.
  static const std::map<std::string_view, const char*> kPurposes = {
      {"server.port", "API 监听的端口"},
      {"server.bind", "API 监听的地址(0.0.0.0 为所有网卡)"},
      {"server.ioThreads", "网络线程数(0:按本进程能用的核数)"},
      {"server.rateLimitPerMinute", "每个地址或密钥每分钟的请求上限(0 不限)"},
      {"server.maxBoardClients", "同时跟着公告板的屏幕上限"},
      {"server.boardClientsPerAddress", "一个地址最多占用的屏幕连接数"},
      {"server.boardClientsPerKey", "一个密钥最多占用的屏幕连接数"},
      {"server.adminFrom", "可以使用管理接口的地址和网段"},
      {"server.publishFrom", "没有密钥时,除管理地址外还能往屏幕上发布的地址"},
      {"server.publishPerMinute", "每个发布者每分钟最多发布或撤下的次数(0 不限)"},
      {"server.corsOrigins", "脚本可以从浏览器调用接口的网页来源"},
      {"server.trustedProxies", "前面的代理:它们的 X-Forwarded-For 指明客户端"},
      {"server.hostNames", "浏览器用来访问的主机名(IP 和 localhost 之外)"},
      {"server.tlsCert", "HTTPS 证书(PEM 文件)"},
      {"server.tlsKey", "HTTPS 私钥(PEM 文件)"},
      {"server.autoStart", "窗口启动时开启服务"},
      {"server.minimizeToTray", "关闭窗口时缩到托盘"},
      {"server.showAdvanced", "窗口显示高级设置"},
      {"server.uiLanguage", "界面语言(auto 跟随系统)"},
      {"synthesis.maxTextLength", "一段文字最多的字符数"},
      {"synthesis.queueLimit", "等待合成的请求上限"},
      {"synthesis.timeoutMs", "一个请求最长等多久(毫秒)"},
      {"synthesis.speedMode", "变速方式:引擎、时间拉伸或重采样"},
      {"synthesis.outputSampleRate", "回答的采样率(0 用引擎的)"},
      {"synthesis.normalizeOutput", "把峰值调到统一的电平"},
      {"synthesis.loudnessLUFS", "回答的响度目标(LUFS,0 关闭)"},
      {"synthesis.aviationReading", "航班号、时间、登机口等按播音员的读法读"},
      {"synthesis.aviationDigitForms", "中文航班数字读作幺、两、拐、洞"},
      {"synthesis.fallbackVoice", "没有模型时说话的:提示音或 espeak-ng"},
      {"synthesis.autoDefaultVoice", "没有音色时自动建一个默认音色"},
      {"cache.enabled", "缓存合成结果"},
      {"cache.budgetMB", "磁盘缓存上限(MB,0 不限)"},
      {"cache.memoryMB", "内存里保留的回答(MB)"},
      {"engine.modelFile", "引擎用的模型文件(空为自动)"},
      {"engine.compute", "计算后端:自动、CPU、CUDA 或 Vulkan"},
      {"engine.gpuDevice", "用哪块 GPU"},
      {"engine.gpuLayers", "放到 GPU 上的层数(-1 全部)"},
      {"engine.threads", "CPU 线程数(0 自动)"},
      {"engine.useMirror", "从镜像下载引擎包"},
      {"engine.packageBaseUrl", "引擎包的下载地址"},
      {"engine.timeoutMs", "引擎一次合成最长多久(毫秒)"},
      {"engine.maxNewTokens", "一次合成最多生成的 token"},
      {"engine.temperature", "采样温度:越高越多变"},
      {"engine.topP", "采样的 top_p"},
      {"engine.topK", "采样的 top_k(0 不限)"},
      {"engine.repetitionPenalty", "重复惩罚"},
      {"engine.extraArgs", "启动引擎时的额外参数"},
      {"online.modelHost", "模型的下载站"},
      {"online.modelMirror", "模型下载的镜像"},
      {"online.modelRepository", "模型所在的仓库"},
      {"online.enginePackageBase", "引擎包所在的文件夹地址"},
      {"online.hubUrl", "社区音色库的地址"},
      {"online.gitHubApi", "检查更新用的 GitHub API"},
      {"online.gitHubWeb", "GitHub 网站"},
      {"online.repositoryOwner", "发布版本的 GitHub 账号"},
      {"library.postgres", "整个机群共享的音色库(PostgreSQL 连接字符串)"},
      {"library.createIfMissing", "新机群的第一个节点:数据库里没有音色库时建一个"},
  };
  // Returns an empty text rather than nullptr for an unknown path, so the result can be used as a
  // string without a check.
  const auto it = kPurposes.find(path);
  return it == kPurposes.end() ? "" : it->second;
}

// This list stands apart from kRows, and a path that is not in it counts as open. A new setting
// that decides who may connect or what is run has to be added here by hand; until then the
// reference shows "yes" for it under HTTP.
bool GuardedSetting(std::string_view path) {
  static const std::set<std::string_view> kGuarded = {
      "server.port",           "server.bind",           "server.tlsCert",          "server.tlsKey",
      "server.adminFrom",      "server.publishFrom",    "server.trustedProxies",   "server.hostNames",
      "server.corsOrigins",    "library.postgres",      "library.createIfMissing", "engine.modelFile",
      "engine.extraArgs",      "engine.packageBaseUrl", "online.enginePackageBase"};
  return kGuarded.count(path) > 0;
}

std::string SettingsReference() {
  // The last line of this text fixes six columns; the format string in the loop has to supply the
  // same six in the same order.
  std::string text =
      "# config.json settings\n\n"
      "Generated from the program's settings table; a test fails when this file and the table differ\n"
      "(`KAVRO_UPDATE_REFERENCE=1 build/test/tests/kavro_unit_tests --gtest_filter='Reference*'` writes it again).\n\n"
      "`data/config.json` (UTF-8, JSON) holds these sections; a member that is missing or cannot be read keeps\n"
      "its default, and a number out of its range is brought into it. `kavro-server` reads the file again on\n"
      "SIGHUP (`systemctl reload kavro-server`, or `kill -HUP` its process); the window uses what it saves.\n"
      "The sections `hub`, `apiKeys`, `defaultVoices` and `airlineVoices` are kept by the program itself.\n"
      "Settings marked `no` under HTTP decide who may connect and what the node runs or trusts: `PUT /v1/settings`\n"
      "refuses them (change them in this file and reload, in the window, or with a command on the machine).\n\n"
      "| setting | type | default | range or choices | takes effect | HTTP |\n|---|---|---|---|---|---|\n";
  // Defaults are taken from a fresh TSettings and written by WriteMember, so they appear just as
  // they would in the file, texts with their quotes. The port row reads: server.port, integer,
  // 17150, 1 to 65535, at the next start, no.
  const TSettings defaults;
  for (const TSettingRow& row : kRows) {
    const std::string value = WriteMember(row, defaults).dump();
    const std::string path = std::string(row.Section) + "." + row.Key;
    text += fmt::format("| `{}` | {} | `{}` | {} | {} | {} |\n", path, TypeText(row), value, RangeText(row),
                        EffectText(row.Effect), GuardedSetting(path) ? "no" : "yes");
  }
  return text;
}

// The result tells only whether the path is a setting that can be typed, not whether the text was
// good: unreadable numbers are replaced by the fallback and still give true. Booleans and choices
// reach the generic lambda, which returns false and changes nothing.
bool ParseTypedSetting(TSettings& settings, std::string_view path, std::string_view typed) {
  const TSettingRow* row = FindSettingRow(path);
  if (!row) return false;
  const std::string text = Trim(typed);
  return std::visit(TOverloaded{
                        [&](const TIntSetting& f) {
                          int value = f.Typed;
                          // The fallback is set again after a failed parse, so it holds whatever
                          // the parser left in value. It then passes through the clamp like a
                          // typed number. For engine.topK, "2000" is stored as 1000; for
                          // engine.gpuLayers, "abc" is stored as -1.
                          if (!ParseInt(text, value)) value = f.Typed;
                          f.Of(settings) = std::clamp(value, f.TypedLo, f.TypedHi);
                          return true;
                        },
                        [&](const TFloatSetting& f) {
                          double value = 0;
                          // Infinity and NaN are treated like text that is no number. Unlike the
                          // integer fallback, f.Typed is stored without a clamp, so a row has to
                          // give one that lies within its limits.
                          f.Of(settings) = ParseFloat(text, value) && std::isfinite(value)
                                               ? std::clamp(static_cast<float>(value), f.Lo, f.Hi)
                                               : f.Typed;
                          return true;
                        },
                        [&](const TTextSetting& f) {
                          // An emptied edit box stores an empty text; there is no fallback for
                          // texts.
                          f.Of(settings) = text;
                          return true;
                        },
                        [&](const TListSetting& f) {
                          f.Of(settings) = SplitList(text);
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    row->Field);
}

// Formats the field for editing. An unknown path gives the same empty text as a boolean or a
// choice, so an empty result alone does not say that the path is wrong.
std::string TypedSettingText(const TSettings& settings, std::string_view path) {
  const TSettingRow* row = FindSettingRow(path);
  if (!row) return "";
  return std::visit(TOverloaded{
                        [&](const TIntSetting& f) { return std::to_string(Field(f.Of, settings)); },
                        [&](const TFloatSetting& f) { return fmt::sprintf("%.2f", Field(f.Of, settings)); },
                        [&](const TTextSetting& f) { return Field(f.Of, settings); },
                        [&](const TListSetting& f) {
                          std::string joined;
                          // The separator goes in front of an item once something has been joined,
                          // which avoids one at the end. SplitList trims the blank after each
                          // comma away again.
                          for (const std::string& item : Field(f.Of, settings)) joined += (joined.empty() ? "" : ", ") + item;
                          return joined;
                        },
                        [](const auto&) { return std::string(); },
                    },
                    row->Field);
}

}  // namespace kavro
