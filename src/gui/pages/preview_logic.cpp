/*
 * Turns a snapshot of the preview controls into requests, and answers into the sentences shown for
 * them. A single line becomes one request; an announcement is put together either from the typed
 * rows or from a filled template, whose parts pass through the JSON reader. The functions keep no
 * state, so the same snapshot gives the same request.
 */
#include "pages/preview_logic.h"

#include "http/request_decoding.h"
#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "pages/selector_logic.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

// Copies only the fields the mode uses: naming a voice leaves language and gender at their
// defaults, and only the airline mode sets an airline. The slider counts in percent, so position
// 150 becomes speed 1.5.
TTtsRequest BuildPreviewRequest(const TPreviewChoice& choice) {
  TTtsRequest request;
  request.Text = Trim(choice.Text);
  request.Speed = static_cast<float>(choice.SpeedPosition) / 100.0f;
  request.Priority = tpHigh;
  switch (choice.Mode) {
    case pmVoice: request.VoiceId = choice.VoiceId; break;
    case pmAirline: request.Airline = choice.Airline; [[fallthrough]];
    case pmDefault:
    case pmAnnouncement:
      request.Language = choice.Language;
      request.Gender = choice.Gender;
      break;
  }
  return request;
}

// Each row is made into a request by BuildPreviewRequest under the default mode, so it goes by its
// own language and the shared gender and speed. With a chime, a zh text, an empty en row and a ja
// text the parts are chime, 400 ms, zh, 700 ms, ja.
TAnnouncement BuildPreviewAnnouncement(const TPreviewChoice& choice) {
  TAnnouncement announcement;
  if (!Trim(choice.Chime).empty()) announcement.Parts.push_back(TAnnouncementPart::MakeChime(Trim(choice.Chime)));
  for (const auto& [language, text] : choice.Lines) {
    TPreviewChoice row = choice;
    row.Mode = pmDefault;
    row.Language = language;
    row.Text = text;
    TTtsRequest line = BuildPreviewRequest(row);
    // Skipped before a pause is added, so an empty row leaves neither a doubled nor a trailing
    // pause.
    if (line.Text.empty()) continue;
    if (!announcement.Parts.empty())
      announcement.Parts.push_back(TAnnouncementPart::MakePause(
          announcement.Parts.back().Kind == apChime ? kPreviewChimePauseMs : kPreviewLinePauseMs));
    announcement.Parts.push_back(TAnnouncementPart::MakeLine(std::move(line)));
  }
  return announcement;
}

std::vector<std::string> LanguageList(const std::string& text) {
  std::vector<std::string> languages;
  std::string current;
  // The added comma ends the last code, which would otherwise never be pushed. Separators in a row
  // produce nothing, as empty pieces are dropped; a code given twice stays twice.
  for (const char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (!current.empty()) languages.push_back(LowerAscii(current));
      current.clear();
    } else {
      current += c;
    }
  }
  return languages;
}

// Slots become top-level keys beside "template" and "chime". The languages and the gender are left
// out when unset, instead of being sent as empty values.
nlohmann::json PreviewTemplateRequest(const TPreviewChoice& choice) {
  nlohmann::json request{{"template", choice.Template}, {"chime", Trim(choice.Chime)}};
  for (const auto& [slot, value] : choice.Slots)
    if (!Trim(value).empty()) request[slot] = Trim(value);
  if (const auto languages = LanguageList(choice.TemplateLanguages); !languages.empty()) request["languages"] = languages;
  if (choice.Gender != tgAuto) request["gender"] = GenderName(choice.Gender);
  return request;
}

TAnnouncement PreviewTemplateAnnouncement(const TFilledTemplate& filled) {
  TAnnouncement announcement = AnnouncementFromJson(nlohmann::json{{"parts", filled.Parts}});
  // Set on each part whatever its kind, which saves telling lines from chimes and pauses.
  for (auto& part : announcement.Parts) part.Line.Priority = tpHigh;
  return announcement;
}

std::string TemplatePreviewText(const TFilledTemplate& filled) {
  std::string text;
  for (const auto& [language, spoken] : filled.Spoken) text += (text.empty() ? "" : "\n") + language + ": " + spoken;
  return text;
}

// The numbered placeholders let a translation put the language before the code.
std::string MissingPlaceText(const TPlaceEntry& place, const std::string& language) {
  return TrFormat(place.Airport ? "places.json 里还没有机场 %1$s 的%2$s名称。按“添加地名…”填上,就能用了。"
                                : "places.json 里还没有航空公司 %1$s 的%2$s名称。按“添加地名…”填上,就能用了。",
                  place.Code, LanguageNativeName(language));
}

std::set<std::string> VoiceIds(const std::vector<TVoiceInfo>& voices) {
  std::set<std::string> ids;
  for (const TVoiceInfo& voice : voices) ids.insert(voice.Id);
  return ids;
}

// Compares by id and shows the display name, so a voice that was merely renamed does not count as
// new.
std::string CreatedVoicesText(const std::set<std::string>& before, const std::vector<TVoiceInfo>& after) {
  std::string names;
  for (const TVoiceInfo& voice : after)
    if (!before.contains(voice.Id)) names += (names.empty() ? "" : ", ") + voice.Display;
  return names.empty() ? "" : TrFormat(" · 新建了默认音色:%s", names);
}

// The ending is tested without regard to case: "a.WAV" stays as it is, while "a.mp3" becomes
// "a.mp3.wav".
std::string WavFileName(const std::string& chosen) {
  return LowerAscii(chosen).ends_with(".wav") ? chosen : chosen + ".wav";
}

std::string PreviewResultText(const TTtsResult& r, const std::string& voiceName) {
  // The voice falls back in steps: no id shows the fallback caption, an id without a name shows
  // the id, otherwise the name. A duration of 1530 ms reads 1.53 seconds.
  return TrFormat("引擎 %s · 音色 %s · %d Hz · 时长 %.2f 秒 · 引擎耗时 %d 毫秒 · %s · %d 字节", r.Engine,
                  r.VoiceId.empty() ? Tr("(兜底音色)") : voiceName.empty() ? r.VoiceId : voiceName, r.SampleRate, r.DurationMs / 1000.0, r.SynthMs,
                  r.FromCache ? Tr("来自缓存") : Tr("新合成"), static_cast<int>(r.Audio.size()));
}

// Repeated ids give repeated names; only empty pieces are dropped.
std::string VoiceNamesOf(const std::string& ids, const std::vector<TVoiceInfo>& voices) {
  std::string names;
  for (const std::string& id : SplitText(ids, ',')) {
    if (id.empty()) continue;
    const TVoiceInfo* voice = FindVoice(voices, id);
    names += (names.empty() ? "" : ", ") + (voice ? voice->Display : id);
  }
  return names;
}

}  // namespace kavro
