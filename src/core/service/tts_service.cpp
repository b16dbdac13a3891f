#include "service/tts_service.h"

#include <cmath>
#include <future>
#include <map>

#include <fmt/format.h>

#include "announce/announcer.h"
#include "audio/audio_encoder.h"
#include "audio/loudness.h"
#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "reading/aviation_reading.h"
#include "platform/mem_file.h"
#include "types/names.h"

namespace kavro {
namespace {

const char* const kSource = "service";
constexpr std::int64_t kMiB = 1048576;
// How long shutting down waits for the synthesis that is running when it starts.
constexpr int kShutdownGraceMs = 5000;
// Threads for blocking work: disk reads, retiming, the routes that write files.
constexpr int kWorkThreads = 4;
constexpr int kFinishThreads = 2;
constexpr float kSameSpeed = 0.01f;
// Levelled answers keep their true peak this far under full scale.
constexpr double kTruePeakCeilingDbtp = -1.0;
constexpr int kMaxDeadlineMs = 600000;

bool NeedsRetime(bool native, float speed) { return !native && std::fabs(speed - 1.0f) > kSameSpeed; }

// Refuses what no stored file or engine should ever see.
void CheckRequest(const TTtsRequest& request) {
  for (const std::string* text : {&request.Text, &request.VoiceId, &request.Airline, &request.Style, &request.Language})
    if (!IsValidUtf8(*text)) ETtsError::Raise_(ecBadRequest, Tr("请求里的文字不是有效的 UTF-8"));
  CheckSampleRate(request.SampleRate);
  CheckAirlineCode(request.Airline);
  if (request.DeadlineMs < 0 || request.DeadlineMs > kMaxDeadlineMs)
    ETtsError::Raise_(ecBadRequest, TrFormat("deadline_ms 要在 1 到 %d 之间(0 或不填:等引擎)", kMaxDeadlineMs));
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
  FAnswers = std::make_unique<TAnswerCache>(settings.MemoryCacheMB * kMiB);
  FWork = std::make_unique<TWorkPool>(kWorkThreads);
  FFinish = std::make_unique<TWorkPool>(kFinishThreads);
  FFlights = std::make_unique<TFlightTable>(*FFinish);
  FQueue = std::make_unique<TSynthQueue>([this] { return ActiveEngine(); }, settings.QueueLimit);
  FPrewarm = std::make_unique<TPrewarmWorker>(*this);
  FChimes = std::make_unique<TChimeLibrary>(TAppConfig::DataDir() + "chimes");
  FChimes->WriteBuiltIns();
  FAnnouncer = std::make_unique<TAnnouncer>(*this, *FChimes);
  ConfigureEngines();  // last: once started, the engine may call back into all of the above
}

TTtsService::~TTtsService() {
  if (const auto local = LocalEngine()) local->OnReady(nullptr);
  FPrewarm.reset();
  // Jobs end first (waiting ones with 503, a running one as it finishes) and hand their
  // ends on; then the work threads finish what they have, so every flight lands.
  FQueue->Stop();
  FWork.reset();
  FFinish.reset();
  FQueue.reset();
  FFlights.reset();
  FAnswers.reset();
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
  bool start = true;
  {
    std::lock_guard lock(FLock);
    FPlaceholder->Configure(options);
    if (FS2Engine) {
      // A running inference process is restarted only when it would start differently;
      // one that is missing is looked for again (its files may have arrived).
      start = !FS2Engine->Options().SameProcessAs(options) || FS2Engine->State() == esMissing;
      FS2Engine->Configure(options);
    } else {
      FS2Engine = std::make_shared<TS2LocalEngine>(options, FTiming);
      FS2Engine->OnReady([this] { FWork->Post([this] { RemakeStandInDefaults(); }); });
    }
    engine = FS2Engine;
  }
  if (start) engine->Start();  // outside the lock: it may take a moment
}

void TTtsService::ApplyConfig() {
  const TSettings settings = FConfig.Settings();
  FCache->SetEnabled(settings.CacheEnabled);
  FCache->SetBudget(settings.CacheBudgetMB * kMiB);
  FAnswers->SetBudget(settings.MemoryCacheMB * kMiB);
  FQueue->SetLimit(settings.QueueLimit);
  ConfigureEngines();
}

std::shared_ptr<TS2LocalEngine> TTtsService::LocalEngine() const {
  std::lock_guard lock(FLock);
  return FS2Engine;
}

IKAVROEnginePtr TTtsService::ActiveEngine() {
  IKAVROEnginePtr fallback = FallbackEngine();
  std::lock_guard lock(FLock);
  // The fallback voice also speaks for an engine that has failed; the placeholder does not.
  const TS2EngineState state = FS2Engine ? FS2Engine->State() : esMissing;
  if (state != esMissing && !(fallback == FEspeak && state == esFailed)) {
    FUsingPlaceholder = false;
    return FS2Engine;
  }
  FUsingPlaceholder = true;
  return fallback;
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
  message += request.Airline.empty()
                 ? Tr("。请到“广播”页绑定一个默认音色,或用 PUT /v1/defaults 绑定。")
                 : Tr("。请到“广播”页绑定一个,或用 PUT /v1/airlines 绑定——想让这家航司用任何语言播报,就把它的语言设为“自动”。");
  return message;
}

TVoiceInfo TTtsService::RouteVoice(const TTtsRequest& request) { return FVoices->Resolve(request); }

TTtsService::TAnswerSettings TTtsService::AnswerSettings() const {
  return FConfig.With([](const TSettings& s) {
    return TAnswerSettings{s.MaxTextLength,   s.RequestTimeoutMs, s.OutputSampleRate,
                           s.SpeedMode,       s.AutoCreateDefaultVoice, s.CacheEnabled,
                           s.NormalizeOutput, s.LoudnessLufs,     s.AviationReading,
                           s.AviationDigitForms};
  });
}

TTtsService::TKeys TTtsService::RequestKeys(const TAnswerSettings& settings, const IKAVROEngine& engine,
                                            const TVoiceInfo& voice, const TTtsRequest& request) {
  TKeys keys;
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
  // Encoded answers are told apart from the WAV; the stored clip is the same for all.
  if (request.Format != afWav) keys.ETag += std::string("-") + AudioFormatName(request.Format);
  if (request.Loudness.value_or(0) < 0) keys.ETag += fmt::format("-L{:.1f}", *request.Loudness);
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
    // A line made without the voice's clips would be stored as that voice in another one.
    if (params.ReferenceAudio.empty() && !voice.Clips.empty()) {
      TAppLog::ErrorFmt(kSource, "reference audio for voice %s cannot be read; the line is not synthesised", voice.Display);
      ETtsError::Raise_(ecStorageFailed, TrFormat("声音“%s”的参考音频读不出来,这句话没有合成", voice.Display));
    }
    if (params.ReferenceAudio.empty())
      TAppLog::WarnFmt(kSource, "voice %s has no reference audio; this request has nothing to clone from", voice.Display);
  }
  return params;
}

void TTtsService::Shape(TTtsResult& result, const TPcmBuffer& pcm, float speed, TAudioFormat format,
                        double loudness) const {
  TPcmBuffer timed;
  const TPcmBuffer* out = &pcm;
  if (speed != 1.0f) {
    timed = ApplySpeed(pcm, speed, FConfig.Settings().SpeedMode);
    out = &timed;
  }
  if (loudness < 0) {
    if (out == &pcm) timed = pcm;
    result.MeasuredLoudness = LevelLoudness(timed, loudness, kTruePeakCeilingDbtp).IntegratedLufs;
    out = &timed;
  }
  result.Wav = EncodeAudio(*out, format);
  result.Format = format;
  result.SampleRate = out->SampleRate;
  result.DurationMs = out->DurationMs();
}

void TTtsService::CountFailure() {
  ++FTotal;
  ++FFailed;
}

void TTtsService::ClearCache() {
  FCache->Clear();
  FAnswers->Clear();
}

std::uint64_t TTtsService::AnswerStamp() const {
  // Each counter only goes up, so their sum does too whenever any of them moves.
  return FCache->Generation() + FConfig.SettingsRevision() + FVoices->Revision();
}

void TTtsService::PrepareText(TTtsRequest& request, const TAnswerSettings& settings) {
  if (request.AviationReading.value_or(settings.AviationReading))
    request.Text = AviationReading(request.Text, request.Language, {settings.AviationDigitForms});
}

bool TTtsService::PlanQuickly(const TTtsRequest& original, TPlan& plan) {
  CheckRequest(original);
  plan.Stamp = AnswerStamp();
  plan.Request = original;
  TTtsRequest& request = plan.Request;
  request.Normalize();
  if (request.Text.empty()) ETtsError::Raise_(ecEmptyText, Tr("没有要合成的文字"));
  plan.Settings = AnswerSettings();
  if (!request.Loudness) request.Loudness = plan.Settings.LoudnessLufs;
  const int length = Utf16Length(request.Text);
  if (length > plan.Settings.MaxTextLength)
    ETtsError::Raise_(ecTextTooLong, TrFormat("文字有 %d 个字符,超过了 %d 的上限", length, plan.Settings.MaxTextLength));
  PrepareText(request, plan.Settings);
  plan.Voice = RouteVoice(request);
  if (plan.Voice.IsEmpty() && request.Airline.empty() && plan.Settings.AutoCreateDefaultVoice) return false;
  if (plan.Voice.IsEmpty()) ETtsError::Raise_(ecBadVoice, NoVoiceMessage(request));
  if (request.Style.empty() && !plan.Voice.Style.empty()) request.Style = plan.Voice.Style;
  plan.Engine = ActiveEngine();
  if (!plan.Engine) ETtsError::Raise_(ecEngineNotConnected, Tr("没有可用的引擎"));
  plan.Keys = RequestKeys(plan.Settings, *plan.Engine, plan.Voice, request);
  return true;
}

TTtsService::TPlan TTtsService::PlanFully(const TTtsRequest& original) {
  TPlan plan;
  if (PlanQuickly(original, plan)) return plan;
  try {
    DefaultVoiceFor(plan.Request);
  } catch (const ETtsError& e) {
    // The client hears why (engine, queue or disk), not that nothing is bound.
    TAppLog::WarnFmt(kSource, "could not create the default voice: %s", e.what());
    throw;
  }
  if (!PlanQuickly(original, plan)) ETtsError::Raise_(ecBadVoice, NoVoiceMessage(plan.Request));
  return plan;
}

TAnswer TTtsService::FromMemory(const TPlan& plan) {
  if (!plan.Settings.CacheEnabled) return nullptr;
  TAnswer answer = FAnswers->Get(plan.Keys.ETag, plan.Stamp);
  if (!answer) return nullptr;
  ++FMemoryHits;
  FCache->NoteHit();
  return answer;
}

void TTtsService::Deliver(const TAnswerDone& done, TAnswer answer) {
  ++FTotal;
  done(std::move(answer), nullptr);
}

void TTtsService::Reject(const TAnswerDone& done, std::exception_ptr error) {
  // Every answer the service could not give counts as failed; a refused request does not.
  try {
    std::rethrow_exception(error);
  } catch (const ETtsError& e) {
    if (e.HttpStatus() >= 500) CountFailure();
  } catch (...) {
    CountFailure();
  }
  done(nullptr, std::move(error));
}

TTtsResult TTtsService::Synthesize(const TTtsRequest& request) {
  std::promise<TAnswer> answer;
  Begin(request, Answering(request, [&answer](TAnswer result, std::exception_ptr error) {
          if (error) answer.set_exception(error);
          else answer.set_value(std::move(result));
        }));
  return *answer.get_future().get();
}

void TTtsService::SynthesizeAsync(const TTtsRequest& request, TAnswerDone done) {
  TPlan plan;
  try {
    if (PlanQuickly(request, plan))
      if (TAnswer answer = FromMemory(plan)) return Deliver(done, std::move(answer));
  } catch (...) {
    return Reject(done, std::current_exception());
  }
  // The deadline runs from here: the work threads may all be busy (a default voice being made).
  FWork->Post([this, request, answered = Answering(request, std::move(done))] { Begin(request, answered); });
}

TAnswerDone TTtsService::Answering(const TTtsRequest& request, TAnswerDone done) {
  TAnswerDone answered = [this, done = std::move(done)](TAnswer answer, std::exception_ptr error) {
    if (error) Reject(done, std::move(error));
    else Deliver(done, std::move(answer));
  };
  return request.DeadlineMs > 0 ? WithDeadline(request, std::move(answered)) : answered;
}

void TTtsService::Begin(const TTtsRequest& request, TAnswerDone answered) {
  TPlan plan;
  try {
    plan = PlanFully(request);
  } catch (...) {
    return answered(nullptr, std::current_exception());
  }
  if (TAnswer answer = FromMemory(plan)) return answered(std::move(answer), nullptr);
  const int timeoutMs = plan.Settings.RequestTimeoutMs;
  const auto timeout = [timeoutMs] {
    return std::make_exception_ptr(ETtsError(ecTimeout, TrFormat("后端过了 %d 毫秒还没有产出音频", timeoutMs)));
  };
  TFlightWaiter waiter{plan.Keys.ETag, plan.Request.Speed, plan.Request.Format, plan.Request.Loudness.value_or(0),
                       std::move(answered)};
  // A stored line is a hit, also while the flight that stored it is still landing.
  if (FCache->Contains(plan.Keys.Storage) && AnswerStored(plan, waiter)) return;
  if (!FFlights->Join(plan.Keys.Storage, std::move(waiter), timeoutMs, timeout)) {
    ++FCoalesced;
    return;
  }
  try {
    Lead(plan);
  } catch (...) {
    LandError(plan, std::current_exception());
  }
}

bool TTtsService::ReadStored(const TPlan& plan, TTtsResult& stored) {
  if (!FCache->TryGet(plan.Keys.Storage, stored)) return false;
  stored.ETag = plan.Keys.Storage;
  stored.Engine = plan.Engine->Name();  // the storage key names the engine that made the clip
  return true;
}

bool TTtsService::AnswerStored(const TPlan& plan, const TFlightWaiter& waiter) {
  TAnswer answer;
  try {
    TTtsResult stored;
    if (!ReadStored(plan, stored)) return false;  // gone meanwhile: made the usual way
    const TPcmBuffer* pcm = nullptr;
    TPcmBuffer parsed;
    answer = AnswerFor(plan, stored, pcm, parsed, waiter);
  } catch (...) {
    waiter.Done(nullptr, std::current_exception());
    return true;
  }
  waiter.Done(std::move(answer), nullptr);
  return true;
}

void TTtsService::Lead(const TPlan& plan) {
  TTtsResult stored;
  if (ReadStored(plan, stored)) return Land(plan, stored, nullptr);
  ++FCacheMisses;
  if (const auto local = LocalEngine(); local && local->IsUnloaded()) {
    ETtsError::Raise_(ecEngineNotConnected,
                      Tr("模型已卸载,而这句话不在缓存里。") + "\r\n" + Tr("请在“模型”页按“加载模型”来合成它。"));
  }
  TSynthDone done = [this, plan](TSynthJob& job) {
    // Called on the synthesis thread: the rest is done on the work threads.
    auto held = job.shared_from_this();
    FFinish->Post([this, plan, held] { AfterSynthesis(plan, *held); });
  };
  const TS2Params params = BuildParams(plan.Request, plan.Voice);
  const TVoiceHint hint = TVoiceHint::FromVoice(plan.Voice);
  if (plan.Request.QueueGroup != 0)
    FQueue->EnqueueInGroup(params, hint, plan.Request.Priority, plan.Request.QueueGroup, plan.Settings.RequestTimeoutMs,
                           std::move(done));
  else
    FQueue->Enqueue(params, hint, plan.Request.Priority, std::move(done));
}

void TTtsService::AfterSynthesis(const TPlan& plan, TSynthJob& job) {
  try {
    if (job.Failed) ETtsError::Raise_(job.ErrorCode, job.ErrorText);
    TPcmBuffer pcm = std::move(job.Pcm);
    if (pcm.IsEmpty()) ETtsError::Raise_(ecEngineFailed, Tr("引擎返回了空的音频"));
    const int outputRate = plan.Keys.OutputRate;
    if (outputRate > 0 && pcm.SampleRate > 0 && pcm.SampleRate != outputRate) pcm = Resample(pcm, outputRate);
    if (plan.Settings.NormalizeOutput) NormalizePeak(pcm, 0.95f);

    TTtsResult result;
    result.Wav = PcmToWav(pcm, 1);
    result.SampleRate = pcm.SampleRate;
    result.Channels = 1;
    result.DurationMs = pcm.DurationMs();
    result.SynthMs = job.ElapsedMs;
    result.VoiceId = plan.Voice.Id;
    result.Language = plan.Request.Language;
    result.Gender = plan.Request.Gender;
    result.Speed = plan.Keys.Native ? plan.Request.Speed : 1.0f;
    result.Engine = plan.Engine->Name();
    result.ETag = plan.Keys.Storage;
    result.FromCache = false;
    FCache->Put(plan.Keys.Storage, result, plan.Request.EffectiveText());

    AddDuration(result.SynthMs);
    FSynthesisTimes.Observe(result.SynthMs);
    FTotalAudioMs += result.DurationMs;
    FTotalSynthMs += result.SynthMs;
    Land(plan, result, &pcm);
  } catch (...) {
    LandError(plan, std::current_exception());
  }
}

void TTtsService::Land(const TPlan& plan, const TTtsResult& stored, const TPcmBuffer* pcm) {
  std::vector<TFlightWaiter> waiters = FFlights->Land(plan.Keys.Storage);
  // By entity tag: one retiming and encoding per speed and format asked for.
  std::map<std::string, std::pair<TAnswer, std::exception_ptr>> made;
  TPcmBuffer parsed;
  for (auto& waiter : waiters) {
    auto& [answer, error] = made[waiter.ETag];
    if (!answer && !error) {
      try {
        answer = AnswerFor(plan, stored, pcm, parsed, waiter);
      } catch (...) {
        error = std::current_exception();
      }
    }
    waiter.Done(answer, error);
  }
}

TAnswer TTtsService::AnswerFor(const TPlan& plan, const TTtsResult& stored, const TPcmBuffer*& pcm,
                               TPcmBuffer& parsed, const TFlightWaiter& waiter) {
  auto result = std::make_shared<TTtsResult>(stored);
  const bool retime = NeedsRetime(plan.Keys.Native, waiter.Speed);
  if (retime || waiter.Format != afWav || waiter.Loudness < 0) {
    if (!pcm && ParseWav(stored.Wav, parsed)) pcm = &parsed;
    if (pcm)
      Shape(*result, *pcm, retime ? waiter.Speed : 1.0f, waiter.Format, waiter.Loudness);
    else if (waiter.Format != afWav || waiter.Loudness < 0)
      ETtsError::Raise_(ecEngineFailed, Tr("缓存里的音频读不出来,无法转换格式"));
    else
      TAppLog::Warn(kSource, "cached clip could not be parsed for retiming, serving it as-is");
  }
  result->Speed = waiter.Speed;
  result->ETag = waiter.ETag;
  result->Spoken = plan.Request.Text;
  if (plan.Engine == FEspeak) result->Fallback = TEspeakEngine::kName;
  if (plan.Settings.CacheEnabled) {
    // Asked again, the line is a hit that took no synthesis.
    std::shared_ptr<TTtsResult> kept = result;
    if (!stored.FromCache) {
      kept = std::make_shared<TTtsResult>(*result);
      kept->FromCache = true;
      kept->SynthMs = 0;
    }
    kept->WavFile = TMemFile::Make(kept->Wav);
    FAnswers->Put(waiter.ETag, std::move(kept), plan.Stamp);
  }
  return result;
}

TAnswerDone TTtsService::WithDeadline(const TTtsRequest& request, TAnswerDone done) {
  struct TRace {
    std::atomic<bool> Answered{false};
    TAnswerDone Done;
    std::shared_ptr<TWorkPool::TTimer> Timer;  // set before the race can end, read after
  };
  auto race = std::make_shared<TRace>();
  race->Done = std::move(done);
  // Answered on the timer's own thread: the work threads may all be waiting for the engine
  // (a default voice being made), and the fallback voice never waits for it.
  race->Timer = FFinish->After(request.DeadlineMs, [this, request, race] {
    if (race->Answered) return;
    TAnswer answer;
    std::exception_ptr error;
    try {
      answer = DeadlineAnswer(request);
    } catch (...) {
      error = std::current_exception();
    }
    if (!race->Answered.exchange(true)) race->Done(std::move(answer), std::move(error));
  });
  return [race](TAnswer answer, std::exception_ptr error) {
    if (race->Answered.exchange(true)) return;
    race->Timer->Cancel();
    race->Done(std::move(answer), std::move(error));
  };
}

IKAVROEnginePtr TTtsService::FallbackEngine() {
  if (FConfig.With([](const TSettings& s) { return s.FallbackVoice == fvEspeak; })) return FEspeak;
  std::lock_guard lock(FLock);
  return FPlaceholder;
}

TAnswer TTtsService::DeadlineAnswer(TTtsRequest request) {
  // A line stored at any speed has been answered from the cache already (every engine here
  // keeps one clip for all speeds), so what is left is the fallback voice. The routed voice
  // may not exist yet (a default voice still being made): the request's own language and
  // gender then choose.
  request.Normalize();
  const TAnswerSettings settings = AnswerSettings();
  PrepareText(request, settings);
  const TVoiceInfo routed = RouteVoice(request);
  TVoiceHint hint = TVoiceHint::FromVoice(routed);
  if (routed.IsEmpty()) hint = {request.Language, request.Gender, request.Seed, ""};
  const IKAVROEnginePtr voice = FallbackEngine();
  TS2Params params = SamplingParams();
  params.Text = request.EffectiveText();
  params.Seed = request.Seed != 0 ? request.Seed : routed.Seed;
  TPcmBuffer pcm = voice->Synthesize(params, hint);
  if (pcm.IsEmpty()) ETtsError::Raise_(ecEngineFailed, Tr("引擎返回了空的音频"));
  const int outputRate = request.SampleRate > 0 ? request.SampleRate : settings.OutputSampleRate;
  if (outputRate > 0 && pcm.SampleRate != outputRate) pcm = Resample(pcm, outputRate);
  auto result = std::make_shared<TTtsResult>();
  Shape(*result, pcm, request.Speed, request.Format, request.Loudness.value_or(settings.LoudnessLufs));
  result->Engine = voice->Name();
  result->Fallback = voice->Name();
  result->VoiceId = routed.Id;
  result->Language = request.Language;
  result->Gender = request.Gender;
  result->Speed = request.Speed;
  result->Spoken = request.Text;
  // Never the tag of the engine's answer: a client must not keep this as the line.
  result->ETag = CacheKey(voice->Name() + "/deadline", routed, request, outputRate, false) + "-" +
                 AudioFormatName(request.Format);
  return result;
}

void TTtsService::LandError(const TPlan& plan, std::exception_ptr error) {
  for (auto& waiter : FFlights->Land(plan.Keys.Storage)) waiter.Done(nullptr, error);
}

void TTtsService::CheckLine(const TTtsRequest& request) {
  TPlan plan;
  PlanQuickly(request, plan);  // false only when a default voice is to be made, which is no fault
}

bool TTtsService::IsCached(const TTtsRequest& original) {
  CheckRequest(original);
  TTtsRequest request = original;
  request.Normalize();
  if (request.Text.empty()) return false;
  const TAnswerSettings settings = AnswerSettings();
  PrepareText(request, settings);
  const TVoiceInfo voice = RouteVoice(request);
  if (request.Style.empty() && !voice.Style.empty()) request.Style = voice.Style;
  const IKAVROEnginePtr engine = ActiveEngine();
  if (!engine) return false;
  return FCache->Contains(RequestKeys(settings, *engine, voice, request).Storage);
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
