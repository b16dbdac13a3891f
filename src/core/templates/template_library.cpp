/*
 * Keeps the announcement templates as JSON files and reads them into memory. LoadTemplates first
 * has WriteMissingStandards create each built-in template that has no file, then passes every JSON
 * file in the folder to ReadTemplate, so built-in and added templates take the same path. Problems
 * do not stop a load: a failed write is logged, and an unusable file comes back with its Error
 * set. Nothing is cached between calls, so an edited file counts from the next load. The caption
 * functions at the end only serve display and messages.
 */
#include "templates/template_library.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/files.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
const char* const kSource = "templates";

// One built-in template as it is compiled in. The pointers refer to string literals, which live as
// long as the program, so rows can be copied freely.
struct TStandard {
  const char* Name;
  const char* Chime;
  std::vector<const char*> Slots;
  const char* Zh;
  const char* En;
  const char* Ja;
};

// Short and standard, as airports word them; flight numbers, gates, times, counters and belts
// are left as codes and digits for the aviation reading to speak.
const std::vector<TStandard>& Standards() {
  // Built once, on first use. Adding a row is enough to get a file written and the name listed,
  // but its caption comes from the separate table in TemplateCaption.
  static const std::vector<TStandard> kStandards = {
      {"boarding", "two-note", {"airline", "flight", "destination", "gate"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：您乘坐的航班现在开始登机，请到{gate}号登机口登机。",
       "{airline} flight {flight} to {destination} is now boarding at gate {gate}.",
       "{airline}{flight}便、{destination}行きをご利用のお客様は、ただいまより{gate}番搭乗口からご搭乗ください。"},
      {"final_call", "four-note", {"airline", "flight", "destination", "gate"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：这是最后一次登机广播，请立即到{gate}号登机口登机。",
       "Final call for {airline} flight {flight} to {destination}. Please proceed immediately to gate {gate}.",
       "{airline}{flight}便、{destination}行きの最終のご案内です。{gate}番搭乗口へお急ぎください。"},
      {"gate_change", "four-note", {"airline", "flight", "destination", "old_gate", "gate"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：登机口由{old_gate}号登机口改为{gate}号登机口。",
       "Gate change: {airline} flight {flight} to {destination} will now depart from gate {gate} instead of gate {old_gate}.",
       "{airline}{flight}便、{destination}行きの搭乗口は、{old_gate}番搭乗口から{gate}番搭乗口に変更になりました。"},
      {"delay", "two-note", {"airline", "flight", "destination", "time"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：您乘坐的航班将延误，预计起飞时间为{time}。",
       "{airline} flight {flight} to {destination} is delayed. The new departure time is {time}.",
       "{airline}{flight}便、{destination}行きは出発が遅れております。新しい出発時刻は{time}の予定です。"},
      {"delay_minutes", "two-note", {"airline", "flight", "destination", "minutes"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：您乘坐的航班将延误约{minutes}分钟。",
       "{airline} flight {flight} to {destination} is delayed by about {minutes} minutes.",
       "{airline}{flight}便、{destination}行きは、出発が約{minutes}分遅れる見込みです。"},
      {"cancellation", "four-note-down", {"airline", "flight", "destination"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：我们抱歉地通知，您乘坐的航班已经取消，请到服务柜台办理相关手续。",
       "We regret to announce that {airline} flight {flight} to {destination} has been cancelled. Please contact the service desk.",
       "{airline}{flight}便、{destination}行きは欠航となりました。誠に申し訳ございません。サービスカウンターへお越しください。"},
      {"baggage_belt", "two-note", {"airline", "flight", "belt"},
       "{airline}{flight}次航班的旅客请注意：您的行李在{belt}号行李转盘提取。",
       "Baggage from {airline} flight {flight} is now arriving at belt {belt}.",
       "{airline}{flight}便でご到着のお客様のお手荷物は、{belt}番ターンテーブルでお受け取りください。"},
      {"checkin_open", "two-note", {"airline", "flight", "destination", "counter"},
       "{airline}{flight}次航班前往{destination}的旅客请注意：现在开始办理乘机手续，请到{counter}号值机柜台办理。",
       "Check-in for {airline} flight {flight} to {destination} is now open at counter {counter}.",
       "{airline}{flight}便、{destination}行きのチェックインを、{counter}番カウンターで開始いたしました。"},
  };
  return kStandards;
}

// The ordered JSON type keeps keys as inserted, and that matters beyond looks: the order of
// "texts" becomes the order of speaking, here zh, en, ja. The plain json type would sort them to
// en, ja, zh.
std::string StandardText(const TStandard& standard) {
  ojson slots = ojson::array();
  for (const char* slot : standard.Slots) slots.push_back(slot);
  return ojson{{"name", standard.Name},
               {"slots", std::move(slots)},
               {"chime", standard.Chime},
               {"pause_ms", 600},
               {"texts", {{"zh", standard.Zh}, {"en", standard.En}, {"ja", standard.Ja}}}}
             .dump(2) +
         "\n";
}

// A failure is logged and not raised, so templates already in the folder can still be loaded. The
// first failure ends the loop, and the remaining standards are tried again at the next load.
void WriteMissingStandards(const std::string& folder) {
  try {
    CreateDirectories(folder);
    for (const TStandard& standard : Standards()) {
      const std::string path = (fs::path(folder) / (std::string(standard.Name) + ".json")).string();
      // The existence test is what protects an edited file. A deleted standard template, on the
      // other hand, comes back at the next load.
      if (!PathExists(path)) TDurableFile::WriteNow(path, StandardText(standard));
    }
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot write the standard templates to %s: %s", folder, e.what());
  }
}

// Every "{slot}" a text names.
std::set<std::string> SlotsIn(const std::string& text) {
  // Marks are lower-case letters and underscores only. A text's "{gate2}" is not picked up here
  // and is filled only if the file's "slots" list names it; otherwise it stays in the line as
  // written.
  static const std::regex kSlot(R"(\{([a-z_]+)\})");
  std::set<std::string> slots;
  for (std::sregex_iterator it(text.begin(), text.end(), kSlot), end; it != end; ++it) slots.insert((*it)[1].str());
  return slots;
}

// Reads one file and does not raise for a bad one: Error says why, and Name is set before anything
// can fail, so the entry can still be listed.
TAnnouncementTemplate ReadTemplate(const fs::path& path) {
  TAnnouncementTemplate out;
  // The file name decides. The "name" inside the JSON is not read, so renaming a file renames its
  // template.
  out.Name = path.stem().string();
  TBytes bytes;
  try {
    bytes = ReadFileBytes(path.string());
  } catch (const std::exception& e) {
    out.Error = TrFormat("模板文件 %s 读不了:%s", path.filename().string(), e.what());
    return out;
  }
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // fails the same test as a wrong layout.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  const auto texts = doc.is_object() ? doc.find("texts") : doc.end();
  if (!doc.is_object() || texts == doc.end() || !texts->is_object() || texts->empty()) {
    out.Error = TrFormat("模板文件 %s 不是有效的模板(要有 texts 对象)", path.filename().string());
    return out;
  }
  for (const auto& [language, text] : texts->items()) {
    if (!text.is_string()) continue;
    // Languages keeps the file's order, which the sorted map Texts would lose. Both are filled
    // together, so each listed language has a text.
    out.Languages.push_back(language);
    out.Texts[language] = text.get<std::string>();
  }
  // Listed slots come first and in their order, which decides the one FillTemplate reports first
  // when several are missing. A listed slot is required even if no text uses it. With the list
  // ["flight"] and a text naming {flight} and {gate}, the result is flight, gate.
  if (const auto slots = doc.find("slots"); slots != doc.end() && slots->is_array())
    for (const auto& slot : *slots)
      if (slot.is_string()) out.Slots.push_back(slot.get<std::string>());
  // A slot a text names is needed even when the list leaves it out.
  for (const auto& [language, text] : out.Texts)
    for (const std::string& slot : SlotsIn(text))
      if (std::find(out.Slots.begin(), out.Slots.end(), slot) == out.Slots.end()) out.Slots.push_back(slot);
  if (const auto chime = doc.find("chime"); chime != doc.end() && chime->is_string()) out.Chime = chime->get<std::string>();
  // Without a whole number here, PauseMs keeps the default of its declaration, 600.
  if (const auto pause = doc.find("pause_ms"); pause != doc.end() && pause->is_number_integer())
    out.PauseMs = static_cast<int>(StoredNumber(*pause, 0, 10000, 0));
  return out;
}

}  // namespace

// The name is appended directly, so DataDir must end in a path separator.
std::string TemplatesFolder() { return TAppConfig::DataDir() + "templates"; }

std::vector<std::string> StandardTemplateNames() {
  std::vector<std::string> names;
  for (const TStandard& standard : Standards()) names.push_back(standard.Name);
  return names;
}

std::map<std::string, TAnnouncementTemplate> LoadTemplates(const std::string& folder) {
  WriteMissingStandards(folder);
  std::map<std::string, TAnnouncementTemplate> templates;
  std::error_code error;
  // The error_code forms keep a missing or unreadable folder from throwing. The loop then ends,
  // and the caller gets the templates read so far, possibly none.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    // An entry whose type cannot be determined counts as not regular and is skipped. The extension
    // must match exactly.
    if (std::error_code kind; !entry.is_regular_file(kind) || path.extension() != ".json") continue;
    // Skips the temporary files of TDurableFile, which could otherwise show up as templates of
    // their own.
    if (path.filename().string().find(TDurableFile::kTempMarker) != std::string::npos) continue;
    TAnnouncementTemplate read = ReadTemplate(path);
    // The key is copied into the map before the assignment empties `read`, since std::move by
    // itself moves nothing.
    templates[read.Name] = std::move(read);
  }
  return templates;
}

std::string SlotCaption(const std::string& slot) {
  // The map holds catalogue keys, and Tr runs at each call. Translating while building this static
  // map would freeze the captions in the language of the first call.
  static const std::map<std::string, const char*> kCaptions = {
      {"airline", "航司代码"}, {"flight", "航班号"},       {"destination", "目的地机场"}, {"origin", "出发地机场"},
      {"gate", "登机口"},     {"old_gate", "原登机口"},   {"time", "时间"},             {"minutes", "延误分钟"},
      {"belt", "行李转盘"},   {"counter", "值机柜台"}};
  const auto found = kCaptions.find(slot);
  return found == kCaptions.end() ? slot : Tr(found->second);
}

// Works as SlotCaption does. An operator's own template has no entry and appears under its file
// name.
std::string TemplateCaption(const std::string& name) {
  static const std::map<std::string, const char*> kCaptions = {
      {"boarding", "登机"},           {"final_call", "最后登机"},        {"gate_change", "登机口变更"},
      {"delay", "延误(新时间)"},      {"delay_minutes", "延误(分钟)"},   {"cancellation", "航班取消"},
      {"baggage_belt", "行李转盘"},   {"checkin_open", "开始值机"}};
  const auto found = kCaptions.find(name);
  return found == kCaptions.end() ? name : Tr(found->second);
}

}  // namespace kavro
