/*
 * Turns a template and a request's flight data into the parts of an announcement. FillTemplate
 * drives the rest in a fixed order: it refuses missing slots, checks sizes, settles the languages,
 * then fills each language's text, and that last step relies on the earlier checks. Filled walks a
 * text and asks SlotText for each value, so airport and airline names are looked up per language
 * while the line is built. No state is shared, and a failure leaves by exception, so the caller
 * gets a complete result or none.
 */
#include "templates/template_filling.h"

#include <algorithm>

#include "config/app_config.h"
#include "i18n/catalogue.h"
#include "reading/aviation_reading.h"
#include "templates/template_library.h"
#include "types/names.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using json = nlohmann::json;

// Slot values longer than this many characters are refused before anything is filled in.
constexpr int kMaxSlotChars = 200;
// A request names at most this many languages.
constexpr std::size_t kMaxLanguages = 16;

// A slot's value as text: strings as they are, whole numbers written out.
std::string PlainValue(const json& value) {
  // Strings are trimmed, so one made of blanks counts as empty. Fractions, booleans, null and
  // arrays also end up as "", which FillTemplate refuses as a missing slot.
  if (value.is_string()) return Trim(value.get<std::string>());
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return "";
}

// The code a name slot gives: the string itself, or an object's "code".
std::string CodeOf(const json& value) {
  // Upper-casing makes "pek" and "PEK" the same lookup key. An object without "code" gives "",
  // which is no error by itself, because its per-language names may be all that is needed.
  if (value.is_object()) return value.contains("code") ? UpperAscii(PlainValue(value["code"])) : "";
  return UpperAscii(PlainValue(value));
}

// Airports and airlines are named from places.json; a name given in the request wins.
std::string SlotText(const std::string& slot, const json& value, const std::string& language, const TPlaceNames& places) {
  // This comes before the split by kind of slot, so an object may carry per-language wording for a
  // gate or a time as well as for a place.
  if (value.is_object() && value.contains(language) && !PlainValue(value[language]).empty())
    return PlainValue(value[language]);
  const bool airport = slot == "destination" || slot == "origin";
  if (!airport && slot != "airline") {
    // A plain slot has no table to fall back on, so an object lacking this language cannot be
    // filled. Using one of its other languages would put foreign words into the line.
    if (value.is_object()) ETtsError::Raise_(ecBadRequest, TrFormat("槽位“%s”(%s)没有 %s 的值", SlotCaption(slot), slot, language));
    return PlainValue(value);
  }
  const std::string code = CodeOf(value);
  const TNameTable& table = airport ? places.Airports : places.Airlines;
  if (const auto names = table.find(code); names != table.end())
    if (const auto name = names->second.find(language); name != names->second.end()) return name->second;
  // The exception carries the kind of place and its code as data beside the message, so a handler
  // need not take them out of the text.
  TPlaceEntry missing{airport, code, {}};
  if (airport)
    throw EMissingPlace(missing, language, slot,
                        TrFormat("机场 %s 没有 %s 的名称(请加到 places.json,或给出 %s.%s)", code, language, slot, language));
  throw EMissingPlace(missing, language, slot,
                      TrFormat("航空公司 %s 没有 %s 的名称(请加到 places.json,或给出 %s.%s)", code, language, slot, language));
}

// Settles which languages are spoken and in what order. Codes are only trimmed and lower-cased
// here, not passed through NormalizeLanguage, so "EN" finds "en" but "en-US" is refused. Repeats
// are kept: ["zh", "en", "zh"] speaks three lines.
std::vector<std::string> WantedLanguages(const TAnnouncementTemplate& announcement, const json& request) {
  const auto given = request.find("languages");
  if (given == request.end() || given->is_null()) return announcement.Languages;
  if (given->is_array() && given->size() > kMaxLanguages)
    ETtsError::Raise_(ecBadRequest, TrFormat("“languages”最多 %d 种语言", static_cast<int>(kMaxLanguages)));
  std::vector<std::string> languages;
  if (given->is_array())
    for (const auto& item : *given) languages.push_back(LowerAscii(PlainValue(item)));
  // A value that is not an array leaves the list empty, and an item such as true or null becomes
  // "", so both mistakes end in this one error.
  if (languages.empty() || std::count(languages.begin(), languages.end(), "") > 0)
    ETtsError::Raise_(ecBadRequest, Tr("“languages”要写成语言代码的数组,例如 [“zh”, “en”]"));
  // FillTemplate later reads Texts with at(), which would throw a plain library exception for a
  // language without a text.
  for (const std::string& language : languages)
    if (!announcement.Texts.count(language))
      ETtsError::Raise_(ecBadRequest, TrFormat("模板 %s 没有 %s 的文字", announcement.Name, language));
  return languages;
}

// The text with each "{slot}" mark replaced by its value, once: a value is never read for marks.
std::string Filled(const std::string& text, const TAnnouncementTemplate& announcement, const json& request,
                   const std::string& language, const TPlaceNames& places) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // With "Gate {gate}." the first pass copies "Gate ", adds the value and moves past the brace;
    // the second finds no brace and leaves the loop, and "." is appended after it.
    const std::size_t open = text.find('{', at);
    const std::size_t close = open == std::string::npos ? std::string::npos : text.find('}', open);
    if (close == std::string::npos) break;
    const std::string slot = text.substr(open + 1, close - open - 1);
    out.append(text, at, open - at);
    if (std::find(announcement.Slots.begin(), announcement.Slots.end(), slot) != announcement.Slots.end()) {
      // Indexing a const json by an absent key is undefined behaviour in nlohmann::json, so
      // FillTemplate must have found every slot of the template in the request first.
      out += SlotText(slot, request[slot], language, places);
      at = close + 1;
    } else {
      // Only the brace is copied and the search resumes right behind it, so a real mark further in
      // is still found: "{x{gate}" keeps "{x" and fills "{gate}".
      out += '{';
      at = open + 1;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

// The size of every slot value (and of each per-language name in an object) within bounds.
void CheckSlotSizes(const TAnnouncementTemplate& announcement, const json& request) {
  const auto check = [&](const std::string& slot, const json& value) {
    // A prefix cut at the limit is shorter than the value only when the value exceeds it. The raw
    // string is measured, so blanks that PlainValue would trim count too. Whole numbers are
    // skipped, being far too short to matter.
    if (value.is_string() && Utf16Prefix(value.get_ref<const std::string&>(), kMaxSlotChars).size() <
                                 value.get_ref<const std::string&>().size())
      ETtsError::Raise_(ecBadRequest, TrFormat("槽位“%s”(%s)的值超过 %d 个字符", SlotCaption(slot), slot, kMaxSlotChars));
  };
  for (const std::string& slot : announcement.Slots) {
    const auto value = request.find(slot);
    if (value == request.end()) continue;
    if (value->is_object()) {
      for (const auto& [key, item] : value->items()) check(slot, item);
    } else {
      check(slot, *value);
    }
  }
}

// Whether a binding of `airline` serves `language`: one for that language or one for every
// language (stored with the language empty, "CCA::default").
bool AirlineServes(const std::vector<std::pair<std::string, std::string>>& bindings, const std::string& airline,
                   const std::string& language) {
  // Only the request's code is normalized; the stored key is compared as it stands.
  // "CCA:en:female" serves CCA in "en" alone, and the gender part plays no role here.
  const std::string wanted = NormalizeAirline(airline);
  for (const auto& [key, voice] : bindings) {
    const std::vector<std::string> parts = TAppConfig::SplitKey(key);
    if (parts.size() >= 2 && parts[0] == wanted && (parts[1].empty() || parts[1] == language)) return true;
  }
  return false;
}

}  // namespace

TFilledTemplate FillTemplate(const TAnnouncementTemplate& announcement, const json& request, const TPlaceNames& places,
                             bool digitForms, const std::vector<std::pair<std::string, std::string>>& airlineBindings) {
  for (const std::string& slot : announcement.Slots) {
    const auto value = request.find(slot);
    // An object passes without a look inside. Whether it holds a usable name or code depends on
    // the language, so SlotText decides that later.
    if (value == request.end() || value->is_null() || (!value->is_object() && PlainValue(*value).empty()))
      ETtsError::Raise_(ecBadRequest, TrFormat("缺少槽位“%s”(%s),模板“%s”要它", SlotCaption(slot), slot, TemplateCaption(announcement.Name)));
  }
  CheckSlotSizes(announcement, request);
  TFilledTemplate filled;
  filled.Languages = WantedLanguages(announcement, request);
  std::string chime = announcement.Chime;
  // Absent and empty differ: without "chime" the template's own is kept, while false, null or ""
  // switches it off.
  if (const auto given = request.find("chime"); given != request.end())
    chime = given->is_boolean() && !given->get<bool>() ? "" : PlainValue(*given);
  const std::string gender = request.contains("gender") ? PlainValue(request["gender"]) : "";
  const std::string airline = request.contains("airline") ? CodeOf(request["airline"]) : "";
  filled.Parts = nlohmann::ordered_json::array();
  if (!chime.empty()) filled.Parts.push_back({{"chime", chime}});
  for (const std::string& language : filled.Languages) {
    // Addresses are compared, not codes, so a language that is repeated later still gets its
    // pause.
    if (&language != &filled.Languages.front()) filled.Parts.push_back({{"pause_ms", announcement.PauseMs}});
    const std::string text = Filled(announcement.Texts.at(language), announcement, request, language, places);
    nlohmann::ordered_json line{{"text", text}, {"language", language}, {"normalize", "on"}};
    if (!gender.empty()) line["gender"] = gender;
    // The airline is left out where no binding covers this language, so that line falls back to
    // language and gender while another line of the same announcement may still use the airline.
    if (!airline.empty() && AirlineServes(airlineBindings, airline, language)) line["airline"] = airline;
    filled.Parts.push_back(std::move(line));
    filled.Texts.emplace_back(language, text);
    // The aviation reading goes into Spoken only; Parts and Texts keep the text as written. Texts
    // and Spoken run parallel to Languages, one entry per line.
    filled.Spoken.emplace_back(language, AviationReading(text, language, {digitForms}));
  }
  return filled;
}

}  // namespace kavro
