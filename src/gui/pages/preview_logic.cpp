#include "pages/preview_logic.h"

#include "i18n/catalogue.h"
#include "types/text.h"

namespace kavro {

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

TAnnouncement BuildPreviewAnnouncement(const TPreviewChoice& choice) {
  TAnnouncement announcement;
  if (!Trim(choice.Chime).empty()) announcement.Parts.push_back(TAnnouncementPart::MakeChime(Trim(choice.Chime)));
  for (const auto& [language, text] : choice.Lines) {
    TPreviewChoice row = choice;
    row.Mode = pmDefault;
    row.Language = language;
    row.Text = text;
    TTtsRequest line = BuildPreviewRequest(row);
    if (line.Text.empty()) continue;
    if (!announcement.Parts.empty())
      announcement.Parts.push_back(TAnnouncementPart::MakePause(
          announcement.Parts.back().Kind == apChime ? kPreviewChimePauseMs : kPreviewLinePauseMs));
    announcement.Parts.push_back(TAnnouncementPart::MakeLine(std::move(line)));
  }
  return announcement;
}

std::set<std::string> VoiceIds(const std::vector<TVoiceInfo>& voices) {
  std::set<std::string> ids;
  for (const TVoiceInfo& voice : voices) ids.insert(voice.Id);
  return ids;
}

std::string CreatedVoicesText(const std::set<std::string>& before, const std::vector<TVoiceInfo>& after) {
  std::string names;
  for (const TVoiceInfo& voice : after)
    if (!before.contains(voice.Id)) names += (names.empty() ? "" : ", ") + voice.Display;
  return names.empty() ? "" : TrFormat(" · 新建了默认音色:%s", names);
}

std::string WavFileName(const std::string& chosen) {
  return LowerAscii(chosen).ends_with(".wav") ? chosen : chosen + ".wav";
}

std::string PreviewResultText(const TTtsResult& r) {
  return TrFormat("引擎 %s · 音色 %s · %d Hz · 时长 %.2f 秒 · 引擎耗时 %d 毫秒 · %s · %d 字节", r.Engine,
                  r.VoiceId.empty() ? Tr("(兜底音色)") : r.VoiceId, r.SampleRate, r.DurationMs / 1000.0, r.SynthMs,
                  r.FromCache ? Tr("来自缓存") : Tr("新合成"), static_cast<int>(r.Audio.size()));
}

}  // namespace kavro
