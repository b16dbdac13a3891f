#include "service/tts_service.h"

#include <cmath>

#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "types/names.h"

namespace kavro {
namespace {

const char* const kSource = "service";
constexpr std::int64_t kMiB = 1048576;
// How long shutting down waits for the synthesis that is running when it starts.
constexpr int kShutdownGraceMs = 5000;

// Refuses what no stored file or engine should ever see.
void CheckRequest(const TTtsRequest& request) {
  for (const std::string* text : {&request.Text, &request.VoiceId, &request.Airline, &request.Style, &request.Language})
    if (!IsValidUtf8(*text)) ETtsError::Raise_(ecBadRequest, Tr("请求里的文字不是有效的 UTF-8"));
  if (request.SampleRate != 0 && (request.SampleRate < kMinSampleRate || request.SampleRate > kMaxSampleRate))
    ETtsError::Raise_(ecBadRequest, TrFormat("采样率 %d 不受支持:请用 0(引擎自己的采样率)或 %d-%d Hz",
                                             request.SampleRate, kMinSampleRate, kMaxSampleRate));
}

}  // namespace

TTtsService::TTtsService(TAppConfig& config, const TS2Timing& timing) : FConfig(config), FTiming(timing) {
  FVoices = std::make_unique<TVoiceLibrary>(FConfig);
  FVoices->Load();
  const TSettings settings = FConfig.Settings();
  FCache = std::make_unique<TWavCache>(TAppConfig::CacheDir(), settings.CacheBudgetMB * kMiB);
  FCache->SetEnabled(settings.CacheEnabled);
  {
    std::lock_guard lock(FLock);
    FPlaceholder = std::make_shared<TPlaceholderEngine>(settings.Engine);
  }
  ConfigureEngines();
  FQueue = std::make_unique<TSynthQueue>([this] { return ActiveEngine(); }, settings.QueueLimit);
  FPrewarm = std::make_unique<TPrewarmWorker>(*this);
}

TTtsService::~TTtsService() {
  FPrewarm.reset();
  FQueue.reset();
  FCache.reset();
  FVoices.reset();
  std::shared_ptr<TS2LocalEngine> engine;
  {
    std::lock_guard lock(FLock);
    engine = std::move(FS2Engine);
  }
  if (engine) engine->Stop();
}

void TTtsService::BeginShutdown() {
  FPrewarm->Stop();
  FQueue->Close();
  if (!FQueue->WaitIdle(kShutdownGraceMs))
    TAppLog::Warn(kSource, "a synthesis was still running at shutdown; stopping the engine under it");
  if (const auto local = LocalEngine()) local->Stop();
}

void TTtsService::ConfigureEngines() {
  const TEngineOptions options = FConfig.Settings().Engine;
  std::shared_ptr<TS2LocalEngine> engine;
  {
    std::lock_guard lock(FLock);
    FPlaceholder->Configure(options);
    if (FS2Engine)
      FS2Engine->Configure(options);
    else
      FS2Engine = std::make_shared<TS2LocalEngine>(options, FTiming);
    engine = FS2Engine;
  }
  engine->Start();  // outside the lock: it may take a moment
}

void TTtsService::ApplyConfig() {
  const TSettings settings = FConfig.Settings();
  FCache->SetEnabled(settings.CacheEnabled);
  FCache->SetBudget(settings.CacheBudgetMB * kMiB);
  FQueue->SetLimit(settings.QueueLimit);
  ConfigureEngines();
}

std::shared_ptr<TS2LocalEngine> TTtsService::LocalEngine() const {
  std::lock_guard lock(FLock);
  return FS2Engine;
}

IKAVROEnginePtr TTtsService::ActiveEngine() {
  std::lock_guard lock(FLock);
  if (FS2Engine && FS2Engine->State() != esMissing) {
    FUsingPlaceholder = false;
    return FS2Engine;
  }
  FUsingPlaceholder = true;
  return FPlaceholder;
}

std::string TTtsService::NoVoiceMessage(const TTtsRequest& request) const {
  const std::string language = LanguageNativeName(request.Language);
  const std::string gender = GenderLabel(request.Gender);
  const std::string subject = request.Airline.empty()
                                  ? TrFormat("%s · %s", language, gender)
                                  : TrFormat("航司 %s · %s · %s", request.Airline, language, gender);
  std::string message = TrFormat("没有可用的音色:%s 没有绑定任何音色", subject);
  if (!request.Airline.empty() && FConfig.AirlineVoice(request.Airline, "", tgAuto).empty() &&
      FConfig.AirlineVoice(request.Airline, "", request.Gender).empty())
    message += TrFormat(";%s 也没有“语言=自动”的兜底绑定", request.Airline);
  message += Tr("。请到“广播”页绑定一个——想让这家航司用任何语言播报,就把它的语言设为“自动”。");
  return message;
}

TVoiceInfo TTtsService::RouteVoice(const TTtsRequest& request) { return FVoices->Resolve(request); }

TTtsService::TKeys TTtsService::RequestKeys(const IKAVROEngine& engine, const TVoiceInfo& voice,
                                            const TTtsRequest& request) const {
  TKeys keys;
  const TSettings settings = FConfig.Settings();
  keys.OutputRate = request.SampleRate > 0 ? request.SampleRate : settings.OutputSampleRate;
  keys.Native = settings.SpeedMode == smEngine && engine.SupportsNativeSpeed();
  const std::string tag = engine.Name() + "/" + SpeedModeName(settings.SpeedMode);
  keys.ETag = CacheKey(tag, voice, request, keys.OutputRate, keys.Native);
  if (keys.Native) {
    keys.Storage = keys.ETag;
  } else {
    TTtsRequest normal = request;
    normal.Speed = 1.0f;
    keys.Storage = CacheKey(tag, voice, normal, keys.OutputRate, false);
  }
  return keys;
}

TS2Params TTtsService::SamplingParams() const {
  TS2Params params = TS2Params::Defaults();
  const TEngineOptions engine = FConfig.Settings().Engine;
  params.Temperature = engine.Temperature;
  params.TopP = engine.TopP;
  params.TopK = engine.TopK;
  params.RepetitionPenalty = engine.RepetitionPenalty;
  params.MaxNewTokens = engine.MaxNewTokens;
  return params;
}

TS2Params TTtsService::BuildParams(const TTtsRequest& request, const TVoiceInfo& voice) const {
  TS2Params params = SamplingParams();
  params.Text = request.EffectiveText();
  params.Seed = request.Seed != 0 ? request.Seed : voice.Seed;
  if (voice.Kind == vkProfile) {
    params.VoiceProfile = voice.ProfileFile;
  } else {
    params.ReferenceAudio = FVoices->ReferenceAudio(voice);
    params.ReferenceText = TVoiceLibrary::ReferenceText(voice);
    if (params.ReferenceAudio.empty())
      TAppLog::WarnFmt(kSource, "reference audio for voice %s is missing; this request has nothing to clone from",
                       voice.Display);
  }
  return params;
}

void TTtsService::Retime(TTtsResult& result, const TPcmBuffer& pcm, float speed) const {
  const TPcmBuffer timed = ApplySpeed(pcm, speed, FConfig.Settings().SpeedMode);
  result.Wav = PcmToWav(timed);
  result.SampleRate = timed.SampleRate;
  result.DurationMs = timed.DurationMs();
}

void TTtsService::RetimeCached(TTtsResult& result, float speed) const {
  if (std::fabs(speed - 1.0f) <= 0.01f) return;
  TPcmBuffer pcm;
  if (!ParseWav(result.Wav, pcm)) {
    TAppLog::Warn(kSource, "cached clip could not be parsed for retiming, serving it as-is");
    return;
  }
  Retime(result, pcm, speed);
}

void TTtsService::CountFailure() {
  ++FTotal;
  ++FFailed;
}

TTtsResult TTtsService::Synthesize(const TTtsRequest& request) {
  // Every answer the service could not give counts as failed; a refused request does not.
  try {
    return Produce(request);
  } catch (const ETtsError& e) {
    if (e.HttpStatus() >= 500) CountFailure();
    throw;
  } catch (...) {
    CountFailure();
    throw;
  }
}

TTtsResult TTtsService::Produce(const TTtsRequest& original) {
  CheckRequest(original);
  TTtsRequest request = original;
  request.Normalize();
  if (request.Text.empty()) ETtsError::Raise_(ecEmptyText, Tr("没有要合成的文字"));
  const TSettings settings = FConfig.Settings();
  const int length = Utf16Length(request.Text);
  if (length > settings.MaxTextLength)
    ETtsError::Raise_(ecTextTooLong, TrFormat("文字有 %d 个字符,超过了 %d 的上限", length, settings.MaxTextLength));

  TVoiceInfo voice = RouteVoice(request);
  if (voice.IsEmpty() && request.Airline.empty() && settings.AutoCreateDefaultVoice) {
    try {
      voice = DefaultVoiceFor(request);
    } catch (const ETtsError& e) {
      // The client hears why (engine, queue or disk), not that nothing is bound.
      TAppLog::WarnFmt(kSource, "could not create the default voice: %s", e.what());
      throw;
    }
  }
  if (voice.IsEmpty()) ETtsError::Raise_(ecBadVoice, NoVoiceMessage(request));
  if (request.Style.empty() && !voice.Style.empty()) request.Style = voice.Style;

  const IKAVROEnginePtr engine = ActiveEngine();
  if (!engine) ETtsError::Raise_(ecEngineNotConnected, Tr("没有可用的引擎"));
  const TKeys keys = RequestKeys(*engine, voice, request);

  TTtsResult result;
  if (FCache->TryGet(keys.Storage, result)) {
    if (!keys.Native) RetimeCached(result, request.Speed);
    result.Speed = request.Speed;
    result.ETag = keys.ETag;
    ++FTotal;
    return result;
  }
  if (const auto local = LocalEngine(); local && local->IsUnloaded()) {
    ETtsError::Raise_(ecEngineNotConnected,
                      Tr("模型已卸载,而这句话不在缓存里。") + "\r\n" + Tr("请在“模型”页按“加载模型”来合成它。"));
  }

  int synthMs = 0;
  TPcmBuffer pcm = FQueue->Submit(BuildParams(request, voice), TVoiceHint::FromVoice(voice), request.Priority,
                                  settings.RequestTimeoutMs, synthMs);
  if (pcm.IsEmpty()) ETtsError::Raise_(ecEngineFailed, Tr("引擎返回了空的音频"));
  if (keys.OutputRate > 0 && pcm.SampleRate > 0 && pcm.SampleRate != keys.OutputRate)
    pcm = Resample(pcm, keys.OutputRate);
  if (settings.NormalizeOutput) NormalizePeak(pcm, 0.95f);

  result.Wav = PcmToWav(pcm, 1);
  result.SampleRate = pcm.SampleRate;
  result.Channels = 1;
  result.DurationMs = pcm.DurationMs();
  result.SynthMs = synthMs;
  result.VoiceId = voice.Id;
  result.Language = request.Language;
  result.Gender = request.Gender;
  result.Speed = keys.Native ? request.Speed : 1.0f;
  result.Engine = engine->Name();
  result.ETag = keys.Storage;
  result.FromCache = false;
  FCache->Put(keys.Storage, result, request.EffectiveText());

  if (!keys.Native && std::fabs(request.Speed - 1.0f) > 0.01f) Retime(result, pcm, request.Speed);
  result.Speed = request.Speed;
  result.ETag = keys.ETag;

  AddDuration(result.SynthMs);
  ++FTotal;
  FTotalAudioMs += result.DurationMs;
  FTotalSynthMs += result.SynthMs;
  return result;
}

bool TTtsService::IsCached(const TTtsRequest& original) {
  CheckRequest(original);
  TTtsRequest request = original;
  request.Normalize();
  if (request.Text.empty()) return false;
  const TVoiceInfo voice = RouteVoice(request);
  if (request.Style.empty() && !voice.Style.empty()) request.Style = voice.Style;
  const IKAVROEnginePtr engine = ActiveEngine();
  if (!engine) return false;
  return FCache->Contains(RequestKeys(*engine, voice, request).Storage);
}

TVoiceInfo TTtsService::CloneVoice(const TVoiceCloneSpec& spec) {
  TVoiceInfo voice = FVoices->AddClone(spec);
  const IKAVROEnginePtr engine = ActiveEngine();
  if (engine) {
    const std::string profile = engine->RegisterReference(spec);
    if (!profile.empty()) {
      voice.Kind = vkProfile;
      voice.ProfileFile = profile;
      FVoices->Update(voice);
    }
  }
  return voice;
}

}  // namespace kavro
