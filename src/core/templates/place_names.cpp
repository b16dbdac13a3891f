/*
 * Keeps airport and airline names by code and language in one JSON file, with a built-in table of
 * each to start from. LoadPlaceNames creates the file when it is absent, then turns it into plain
 * maps, dropping what does not fit their shape. AddPlaceNames checks the whole entry, calls
 * LoadPlaceNames so that the file exists and holds an object, then edits the ordered JSON itself
 * rather than the maps, so that what the maps drop survives the rewrite. Nothing is held between
 * calls: the file is the only shared state.
 */
#include "templates/place_names.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "types/names.h"
#include "types/text.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using ojson = nlohmann::ordered_json;

struct TStarter {
  const char* Code;
  const char* Zh;
  const char* Ja;
  const char* En;
};

// Facts only: codes and the names passengers hear.
const TStarter kAirports[] = {
    {"PEK", "北京首都", "北京首都", "Beijing Capital"},      {"PKX", "北京大兴", "北京大興", "Beijing Daxing"},
    {"PVG", "上海浦东", "上海浦東", "Shanghai Pudong"},      {"SHA", "上海虹桥", "上海虹橋", "Shanghai Hongqiao"},
    {"CAN", "广州", "広州", "Guangzhou"},                    {"SZX", "深圳", "深圳", "Shenzhen"},
    {"CTU", "成都", "成都", "Chengdu"},                      {"HKG", "香港", "香港", "Hong Kong"},
    {"TPE", "台北桃园", "台北桃園", "Taipei Taoyuan"},       {"NRT", "东京成田", "東京成田", "Tokyo Narita"},
    {"HND", "东京羽田", "東京羽田", "Tokyo Haneda"},         {"KIX", "大阪关西", "大阪関西", "Osaka Kansai"},
    {"ICN", "首尔仁川", "ソウル仁川", "Seoul Incheon"},      {"SIN", "新加坡", "シンガポール", "Singapore"},
    {"BKK", "曼谷", "バンコク", "Bangkok"},                  {"FRA", "法兰克福", "フランクフルト", "Frankfurt"},
    {"MUC", "慕尼黑", "ミュンヘン", "Munich"},               {"LHR", "伦敦希思罗", "ロンドン・ヒースロー", "London Heathrow"},
    {"CDG", "巴黎戴高乐", "パリ・シャルル・ド・ゴール", "Paris Charles de Gaulle"},
    {"AMS", "阿姆斯特丹", "アムステルダム", "Amsterdam"},    {"IST", "伊斯坦布尔", "イスタンブール", "Istanbul"},
    {"MAD", "马德里", "マドリード", "Madrid"},               {"FCO", "罗马", "ローマ", "Rome"},
    {"ZRH", "苏黎世", "チューリッヒ", "Zurich"},             {"HEL", "赫尔辛基", "ヘルシンキ", "Helsinki"},
};

const TStarter kAirlines[] = {
    {"CCA", "中国国际航空", "中国国際航空", "Air China"},
    {"CES", "中国东方航空", "中国東方航空", "China Eastern Airlines"},
    {"CSN", "中国南方航空", "中国南方航空", "China Southern Airlines"},
    {"CPA", "国泰航空", "キャセイパシフィック航空", "Cathay Pacific"},
    {"JAL", "日本航空", "日本航空", "Japan Airlines"},
    {"ANA", "全日空", "全日空", "All Nippon Airways"},
    {"KAL", "大韩航空", "大韓航空", "Korean Air"},
    {"AAR", "韩亚航空", "アシアナ航空", "Asiana Airlines"},
    {"EVA", "长荣航空", "エバー航空", "EVA Air"},
    {"CAL", "中华航空", "チャイナエアライン", "China Airlines"},
    {"SIA", "新加坡航空", "シンガポール航空", "Singapore Airlines"},
    {"DLH", "汉莎航空", "ルフトハンザドイツ航空", "Lufthansa"},
    {"BAW", "英国航空", "ブリティッシュ・エアウェイズ", "British Airways"},
    {"AFR", "法国航空", "エールフランス航空", "Air France"},
    {"KLM", "荷兰皇家航空", "KLMオランダ航空", "KLM"},
    {"THY", "土耳其航空", "ターキッシュ エアラインズ", "Turkish Airlines"},
    {"FIN", "芬兰航空", "フィンエアー", "Finnair"},
    {"SWR", "瑞士国际航空", "スイス インターナショナル エアラインズ", "Swiss"},
};

// Taking the array by reference lets N be deduced, so a row added to either table needs no count
// changed. The ordered JSON type keeps the rows' order in the written file, where the plain type
// would sort the codes.
template <std::size_t N>
ojson StarterTable(const TStarter (&rows)[N]) {
  ojson table = ojson::object();
  for (const TStarter& row : rows) table[row.Code] = {{"zh", row.Zh}, {"ja", row.Ja}, {"en", row.En}};
  return table;
}

// Lenient on purpose of shape: a missing or mistyped member gives an empty table, and entries that
// are not objects are passed over. A code gets its row only with its first usable name, so {"PEK":
// {"en": "", "zh": 5}} leaves no PEK at all and a lookup finds it missing instead of getting an
// empty name.
TNameTable ReadTable(const nlohmann::json& doc, const char* member) {
  TNameTable table;
  const auto found = doc.find(member);
  if (found == doc.end() || !found->is_object()) return table;
  for (const auto& [code, names] : found->items()) {
    if (!names.is_object()) continue;
    for (const auto& [language, name] : names.items())
      if (name.is_string() && !name.get<std::string>().empty()) table[code][language] = name.get<std::string>();
  }
  return table;
}

}  // namespace

std::string PlacesFile() { return TAppConfig::DataDir() + "places.json"; }

std::string StarterPlaces() {
  return ojson{{"airports", StarterTable(kAirports)}, {"airlines", StarterTable(kAirlines)}}.dump(2) + "\n";
}

TPlaceNames LoadPlaceNames(const std::string& file) {
  try {
    // Only absence leads to a write; an existing file is left alone even when its content turns
    // out to be broken.
    if (!PathExists(file)) TDurableFile::WriteNow(file, StarterPlaces());
  } catch (const std::exception& e) {
    ETtsError::Raise_(ecStorageFailed, TrFormat("无法写入 %s:%s", file, e.what()));
  }
  TBytes bytes;
  try {
    bytes = ReadFileBytes(file);
  } catch (const std::exception& e) {  // not a file any more (a folder in its place), or not readable
    ETtsError::Raise_(ecStorageFailed, TrFormat("无法读取 %s:%s", file, e.what()));
  }
  // With exceptions off, a syntax error gives a discarded value that is not an object, so broken
  // JSON and valid JSON of another kind, such as a list, end in the same message.
  const nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!doc.is_object()) ETtsError::Raise_(ecStorageFailed, TrFormat("%s 不是有效的 JSON,请改正", file));
  return {ReadTable(doc, "airports"), ReadTable(doc, "airlines")};
}

void AddPlaceNames(const std::string& file, const TPlaceEntry& entry) {
  // Codes are stored in upper case because the template filling looks them up that way: " pek " is
  // kept as "PEK".
  const std::string code = UpperAscii(Trim(entry.Code));
  // The length counts bytes, which equals characters here since only letters and digits may
  // follow. The cast matters: isalnum is undefined for the negative values a signed char gives for
  // bytes above 127.
  const bool plain = code.size() >= 2 && code.size() <= 4 &&
                     std::all_of(code.begin(), code.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  if (!plain) ETtsError::Raise_(ecBadRequest, TrFormat("代码“%s”不行:要 2 到 4 个字母或数字", entry.Code));
  // Every name is checked before the file is touched, so one bad name leaves the file without any
  // of the others.
  for (const auto& [language, name] : entry.Names) {
    const std::string text = Trim(name);
    const bool controls = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    // Invalid UTF-8 has to stop here, as dump() throws on it. The length is in UTF-16 units: 100
    // pass, 101 do not.
    if (!IsValidUtf8(text) || Utf16Length(text) > 100 || controls)
      ETtsError::Raise_(ecBadRequest, TrFormat("%1$s 的%2$s名称不行:最多 100 个字,不能换行", code, LanguageNativeName(language)));
  }
  LoadPlaceNames(file);  // the starter set first when there is no file yet; a broken one stops here
  const TBytes bytes = ReadFileBytes(file);
  ojson doc = ojson::parse(bytes.begin(), bytes.end());
  // Indexing an absent member inserts null, which the next line turns into an object; a member of
  // the wrong type is replaced the same way.
  ojson& table = doc[entry.Airport ? "airports" : "airlines"];
  if (!table.is_object()) table = ojson::object();
  ojson& names = table[code];
  if (!names.is_object()) names = ojson::object();
  // Names are merged one by one, so a language the entry does not give, or gives as blank, keeps
  // the name it had.
  for (const auto& [language, name] : entry.Names)
    if (!Trim(name).empty()) names[NormalizeLanguage(language)] = Trim(name);
  try {
    TDurableFile::WriteNow(file, doc.dump(2) + "\n");
  } catch (const std::exception& e) {
    ETtsError::Raise_(ecStorageFailed, TrFormat("无法写入 %s:%s", file, e.what()));
  }
}

}  // namespace kavro
