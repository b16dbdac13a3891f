/*
 * Implements the small rules of the value records: tidying and describing a request, converting
 * between samples and milliseconds, and comparing engine options.
 */
#include "types/tts_types.h"

#include <fmt/printf.h>

#include "types/names.h"

namespace kavro {

TTtsRequest TTtsRequest::Make(std::string text, std::string language, TTtsGender gender, float speed) {
  TTtsRequest r;
  r.Text = std::move(text);
  r.Language = std::move(language);
  r.Gender = gender;
  r.Speed = speed;
  r.Tidy();
  return r;
}

// Make() calls this itself; a request filled in member by member needs the call before use.
void TTtsRequest::Tidy() {
  Text = Trim(Text);
  Airline = NormalizeAirline(Airline);
  Style = Trim(Style);
  VoiceId = Trim(VoiceId);
  Speed = ClampSpeed(Speed);
  if (SampleRate < 0) SampleRate = 0;
  // Needs the trimmed Style, since it looks at the first and last character. "[calm]" becomes
  // "calm"; otherwise EffectiveText() would put a second pair of brackets around it.
  if (Style.size() >= 2 && Style.front() == '[' && Style.back() == ']')
    Style = Trim(std::string_view(Style).substr(1, Style.size() - 2));
}

std::string TTtsRequest::EffectiveText() const {
  return Style.empty() ? Text : "[" + Style + "] " + Text;
}

std::string TTtsRequest::Describe() const {
  return fmt::sprintf("[%s/%s/%s x%.2f%s] %s", Language, GenderName(Gender), VoiceId.empty() ? "-" : VoiceId,
                      Speed, Style.empty() ? "" : " " + Style, Text);
}


TVoiceHint TVoiceHint::FromVoice(const TVoiceInfo& voice) {
  // The values are matched by position, so they must follow the member order of TVoiceHint.
  return TVoiceHint{voice.Language, voice.Gender, voice.Seed, voice.Display};
}

int TPcmBuffer::DurationMs() const {
  if (SampleRate <= 0 || Data.empty()) return 0;
  // 12000 samples at 24000 Hz give 500 ms.
  return static_cast<int>(RoundEven(static_cast<double>(Data.size()) / SampleRate * 1000.0));
}

TPcmBuffer TPcmBuffer::Silence(int sampleRate, int ms) {
  TPcmBuffer pcm;
  pcm.SampleRate = sampleRate;
  const long long n = RoundEven(static_cast<double>(sampleRate) * ms / 1000.0);
  // A zero or negative length leaves the buffer empty but keeps its rate.
  if (n > 0) pcm.Data.assign(static_cast<std::size_t>(n), 0.0f);
  return pcm;
}

bool TEngineOptions::SameProcessAs(const TEngineOptions& other) const {
  return ModelFile == other.ModelFile && Compute == other.Compute && GpuDevice == other.GpuDevice &&
         GpuLayers == other.GpuLayers && Threads == other.Threads && ExtraArgs == other.ExtraArgs;
}

int ETtsError::HttpStatus() const { return ErrorHttpStatus(FCode); }

}  // namespace kavro
