#include "engine/espeak_voice.h"

#include <espeak-ng/speak_lib.h>

#include <future>

#include "i18n/catalogue.h"
#include "reading/text_script.h"
#include "platform/work_pool.h"
#include "types/text.h"

namespace kavro {
namespace {

// The one thread every espeak-ng call runs on; only that thread touches the state below.
TWorkPool& EspeakThread() {
  static TWorkPool thread(1);
  return thread;
}

std::vector<short> gSamples;  // filled by the callback, on the espeak thread only
int gRate = 0;                // 0 until started; -1 when espeak-ng could not start

int Collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0) gSamples.insert(gSamples.end(), wav, wav + count);
  return 0;
}

TPcmBuffer SpeakOnThread(const std::string& text, const std::string& voice) {
  if (gRate == 0) {
    gRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 500, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (gRate <= 0)
      gRate = -1;
    else
      espeak_SetSynthCallback(Collect);
  }
  if (gRate < 0) ETtsError::Raise_(ecEngineFailed, Tr("espeak-ng 无法启动(缺少 espeak-ng-data?)"));
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) espeak_SetVoiceByName("en");
  gSamples.clear();
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) != EE_OK ||
      espeak_Synchronize() != EE_OK)
    ETtsError::Raise_(ecEngineFailed, Tr("espeak-ng 没能合成这句话"));
  TPcmBuffer pcm;
  pcm.SampleRate = gRate;
  pcm.Data.reserve(gSamples.size());
  for (const short s : gSamples) pcm.Data.push_back(s / 32768.0f);
  return pcm;
}

// The text without a leading "[style] ": espeak-ng would read the style out.
std::string WithoutStyle(const std::string& text) {
  if (text.empty() || text.front() != '[') return text;
  const std::size_t close = text.find(']');
  return close == std::string::npos ? text : Trim(std::string_view(text).substr(close + 1));
}

}  // namespace

std::string EspeakVoiceName(const std::string& text, const std::string& language, TTtsGender gender) {
  // The script of the text decides first: Chinese text is spoken as Chinese by any voice.
  std::string base = ScriptLanguage(text);
  if (base == "zh") base = "cmn";
  if (base.empty()) {
    // Latin text: the language's voice, English for "auto" and for Chinese or Japanese lines.
    base = LowerAscii(language.substr(0, language.find('-')));
    if (base.empty() || base == "auto" || base == "zh" || base == "ja") base = "en";
  }
  return base + (gender == tgFemale ? "+f3" : gender == tgMale ? "+m3" : "");
}

TPcmBuffer EspeakSpeak(const std::string& text, const std::string& language, TTtsGender gender) {
  const std::string voice = EspeakVoiceName(text, language, gender);
  std::promise<TPcmBuffer> answer;
  EspeakThread().Post([&] {
    try {
      answer.set_value(SpeakOnThread(text, voice));
    } catch (...) {
      answer.set_exception(std::current_exception());
    }
  });
  return answer.get_future().get();
}

TEngineHealth TEspeakEngine::CheckHealth() {
  TEngineHealth health;
  health.Ready = true;
  health.Backend = kName;
  health.Detail = Tr("espeak-ng(兜底语音,没有模型时使用)");
  return health;
}

TPcmBuffer TEspeakEngine::Synthesize(const TS2Params& params, const TVoiceHint& hint) {
  return EspeakSpeak(WithoutStyle(params.Text), hint.Language, hint.Gender);
}

}  // namespace kavro
