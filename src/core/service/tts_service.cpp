/*
 * Turns a request for a spoken line into an audio answer, from memory, from the disk cache, by
 * joining an identical line in the making, or by a new synthesis. A request is first planned:
 * checked, tidied, routed to a voice and given its keys. Begin then tries the sources in that
 * order, and the one request that leads a line runs Lead. The synthesis thread passes its finished
 * job to the finishing pool, where AfterSynthesis stores the clip and Finish shapes it for each
 * waiter. Default voices are made on demand by the same queue, and remade once the model itself
 * can speak.
 */
#include "service/tts_service.h"
#include "i18n/value_texts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "audio/audio_encoder.h"
#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/mem_file.h"
#include "reading/aviation_reading.h"
#include "types/names.h"

namespace kavro {
namespace {

const char* const kSource = "service";
// The 64-bit type keeps the product with a megabyte setting from overflowing: 2048 x 1048576 is
// 2147483648, one more than a 32-bit int holds.
constexpr std::int64_t kMiB = 1048576;
// How long shutting down waits for the synthesis that is running when it starts.
constexpr int kShutdownGraceMs = 5000;
// Threads for blocking work: disk reads, retiming, the routes that write files.
constexpr int kWorkThreads = 4;
// Threads for what follows a synthesis, and for the merge time-outs and deadline timers. They are
// apart from the work threads because those can all be blocked waiting for a default voice, and a
// deadline must still fire then.
constexpr int kFinishThreads = 2;
constexpr float kSameSpeed = 0.01f;
constexpr int kMaxDeadlineMs = 600000;

// True when the clip has to be stretched after the fact. With the tolerance above, 1.005 counts as
// normal speed and is served unchanged, while 1.02 is retimed. A native engine has already spoken
// at the wanted speed, so its clip is left alone.
bool NeedsRetime(bool native, float speed) { return !native && std::fabs(speed - 1.0f) > kSameSpeed; }

// Refuses what no stored file or engine should ever see.
void CheckRequest(const TTtsRequest& request) {
  for (const std::string* text : {&request.Text, &request.VoiceId, &request.Airline, &request.Style, &request.Language})
    if (!IsValidUtf8(*text)) ETtsError::Raise_(ecBadRequest, Tr("请求里的文字不是有效的 UTF-8"));
  CheckSampleRate(request.SampleRate);
  CheckAirlineCode(request.Airline);
  // Zero passes and means no deadline, which is why the message speaks of 1 and up; 600000 is
  // still accepted and 600001 is refused.
  if (request.DeadlineMs < 0 || request.DeadlineMs > kMaxDeadlineMs)
    ETtsError::Raise_(ecBadRequest, TrFormat("deadline_ms 要在 1 到 %d 之间(0 或不填:等引擎)", kMaxDeadlineMs));
}

// The percentiles in Stats cover this many of the latest syntheses; AddDuration drops the oldest
// beyond it, so the 201st time pushes out the first.
constexpr std::size_t kDurationWindow = 200;

// Expects a plain code such as "zh"; an empty or other language gets the English sentence. The
// same text becomes the transcript of the new voice's reference clip, so it has to be what the
// engine was asked to say.
std::string SampleSentence(const std::string& language) {
  if (language == "zh") return "各位旅客请注意,本次航班即将起飞,请系好安全带,收起小桌板。";
  if (language == "ja") return "ご搭乗のみなさま、まもなく出発いたします。シートベルトをお締めください。";
  return "Ladies and gentlemen, we are now ready for departure. Please fasten your seat belt and stow your tray table.";
}

std::string StylePrompt(TTtsGender gender) {
  switch (gender) {
    case tgFemale: return "a calm adult female voice, clear professional broadcast tone";
    case tgMale: return "a calm adult male voice, clear professional broadcast tone";
    default: return "a calm neutral adult voice, clear professional broadcast tone";
  }
}

// Uses the steady clock, so a change of the system time during a self-test cannot distort the
// figure.
int ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

TTtsService::TTtsService(TAppConfig& config, TVoiceLibrary& voices, TWavCache& cache, TEngineSet& engines)
    : FConfig(config), FVoices(voices), FCache(cache), FEngines(engines) {
  // The order matters: the merger takes a reference to the finishing pool, so the pool must exist
  // first, and the prewarm worker comes last because it calls back into this service. The queue
  // gets a getter instead of an engine, so that it can ask for the active one when it needs it.
  const TSettings settings = FConfig.Settings();
  FAnswers = std::make_unique<TAnswerCache>(settings.MemoryCacheMB * kMiB);
  FWork = std::make_unique<TWorkPool>(kWorkThreads);
  FFinish = std::make_unique<TWorkPool>(kFinishThreads);
  FMerger = std::make_unique<TRequestMerger>(*FFinish);
  FQueue = std::make_unique<TSynthQueue>([this] { return FEngines.Active(); }, settings.QueueLimit);
  FPrewarm = std::make_unique<TPrewarmWorker>(*this);
}

TTtsService::~TTtsService() {
  // The prewarm worker goes first because it holds a reference to this service and asks it for
  // lines.
  FPrewarm.reset();
  // Jobs end first (waiting ones with 503, a running one as it finishes) and hand their
  // ends on; then the work threads finish what they have, so every line being made is finished.
  FQueue->Stop();
  // The work pool is joined before the finishing pool, since a Begin still running there can start
  // merge timers on the latter. The queue object must outlive both joins: a late Begin may still
  // call Enqueue, which a closed queue answers with an error that reaches the waiters. The merger
  // and the memory cache are used until the last finishing task ends.
  FWork.reset();
  FFinish.reset();
  FQueue.reset();
  FMerger.reset();
  FAnswers.reset();
}

void TTtsService::BeginShutdown() {
  // Pre-baking stops before the queue closes, so that its remaining lines are not sent to a queue
  // that refuses them. The pools and caches stay in place, so requests whose jobs are dropped here
  // still get their error answers; the destructor does the rest.
  FPrewarm->Stop();
  FQueue->Close();
  if (!FQueue->WaitIdle(kShutdownGraceMs))
    TAppLog::Warn(kSource, "a synthesis was still running at shutdown; stopping the engine under it");
}

void TTtsService::ApplyConfig() {
  // Just these two values are held as copies by other objects. The settings that shape an answer
  // are read afresh for each plan, so they need no push from here.
  const TSettings settings = FConfig.Settings();
  FAnswers->SetBudget(settings.MemoryCacheMB * kMiB);
  FQueue->SetLimit(settings.QueueLimit);
}

void TTtsService::EngineReady() {
  // Posted because remaking a voice blocks until the queue has spoken a line, which the caller
  // announcing the engine should not wait for.
  FWork->Post([this] { RemakeStandInDefaults(); });
}

std::string TTtsService::NoVoiceMessage(const TTtsRequest& request) const {
  const std::string language = LanguageNativeName(request.Language);
  const std::string gender = GenderLabel(request.Gender);
  const std::string subject = request.Airline.empty()
                                  ? TrFormat("%s · %s", language, gender)
                                  : TrFormat("航司 %s · %s · %s", request.Airline, language, gender);
  std::string message = TrFormat("没有可用的音色:%s 没有绑定任何音色", subject);
  // The extra hint appears when the airline has no binding for an empty language, neither with
  // automatic gender nor with the requested one. If either exists, telling the user that the
  // catch-all is absent would be wrong.
  if (!request.Airline.empty() && FConfig.AirlineVoice(request.Airline, "", tgAuto).empty() &&
      FConfig.AirlineVoice(request.Airline, "", request.Gender).empty())
    message += TrFormat(";%s 也没有“语言=自动”的兜底绑定", request.Airline);
  message += request.Airline.empty()
                 ? Tr("。请到“广播”页绑定一个默认音色,或用 PUT /v1/defaults 绑定。")
                 : Tr("。请到“广播”页绑定一个,或用 PUT /v1/airlines 绑定——想让这家航司用任何语言播报,就把它的语言设为“自动”。");
  return message;
}

TVoiceInfo TTtsService::RouteVoice(const TTtsRequest& request) { return FVoices.Resolve(request); }

TTtsService::TAnswerSettings TTtsService::AnswerSettings() const {
  // Takes what a plan needs in one call, so that a plan does not mix values from before and after
  // a change. The values are matched to the fields of TAnswerSettings by position: a new field
  // must be added at the same place in both.
  return FConfig.With([](const TSettings& s) {
    return TAnswerSettings{s.MaxTextLength,   s.RequestTimeoutMs, s.OutputSampleRate,
                           s.SpeedMode,       s.AutoCreateDefaultVoice, s.CacheEnabled,
                           s.LevelPeaks, s.LoudnessLufs,     s.AviationReading,
                           s.AviationDigitForms};
  });
}

TTtsService::TKeys TTtsService::RequestKeys(const TAnswerSettings& settings, const IKAVROEngine& engine,
                                            const TVoiceInfo& voice, const TTtsRequest& request) {
  // Builds two keys: Storage names the clip on disk and the line in the merger, ETag names the
  // exact answer for one client. Without native speed, a request at 1.5 is stored under the key
  // for 1.0 but tagged for 1.5, so all speeds share one synthesis. With native speed the engine
  // makes a different clip per speed, so the storage key keeps the speed.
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
  // Loudness targets are negative, and zero stands for none. A target of -16 adds "-L-16.0" to the
  // tag; the storage key was taken before this, because levelling is done on a copy of the stored
  // clip.
  if (request.Loudness.value_or(0) < 0) keys.ETag += fmt::format("-L{:.1f}", *request.Loudness);
  return keys;
}

TS2Params TTtsService::SamplingParams() const {
  TS2Params params;
  // Assigns through the base class, so just the sampling part is filled in; the text, seed and
  // voice fields keep their defaults for the caller to set.
  static_cast<TSampling&>(params) = FConfig.Settings().Engine;
  return params;
}

TS2Params TTtsService::BuildParams(const TTtsRequest& request, const TVoiceInfo& voice) const {
  TS2Params params = SamplingParams();
  params.Text = request.EffectiveText();
  // A seed of 0 in the request means "not given" and leaves the choice to the voice, so the same
  // line comes out of the same seed on each run.
  params.Seed = request.Seed != 0 ? request.Seed : voice.Seed;
  if (voice.Kind == vkProfile) {
    params.VoiceProfile = voice.ProfileFile;
  } else {
    // A voice without a profile is cloned from its clips. Clips that exist but cannot be read stop
    // the line here, before it is queued, and Lead's caller passes the error to the waiters. A
    // voice that has no clips at all goes on with a warning.
    params.ReferenceAudio = FVoices.ReferenceAudio(voice);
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

TAnswerShape TTtsService::ShapeFor(float speed, TAudioFormat format, double loudness) const {
  return {speed, FConfig.Settings().SpeedMode, format, loudness};
}

void TTtsService::CountFailure() {
  // A failure counts towards the total too, as Deliver does for a success. Refused requests appear
  // in neither figure, so the failure rate is not moved by bad input.
  ++FTotal;
  ++FFailed;
}

std::string TTtsService::CacheDiskWarning() const { return FCache.DiskWarning(); }

void TTtsService::ClearCache() {
  FCache.Clear();
  FAnswers->Clear();
}

std::uint64_t TTtsService::AnswerStamp() const {
  // Each counter only goes up, so their sum does too whenever any of them moves.
  return FCache.Generation() + FConfig.SettingsRevision() + FVoices.Revision();
}

void TTtsService::PrepareText(TTtsRequest& request, const TAnswerSettings& settings) {
  // The request's own choice wins over the setting. The rewritten text is what the keys are built
  // from, so planning, IsCached and DeadlineAnswer must all pass through here.
  if (request.AviationReading.value_or(settings.AviationReading))
    request.Text = AviationReading(request.Text, request.Language, {settings.AviationDigitForms});
}

bool TTtsService::PlanQuickly(const TTtsRequest& original, TPlan& plan) {
  // Plans without synthesising, so it can run on the caller's thread. It returns false in one
  // case: no voice is routed, no airline is named, and a default voice may be created. The plan
  // then lacks its voice, engine and keys and must not be used; other obstacles raise ETtsError.
  CheckRequest(original);
  // Taken before the settings and voices are read. If one of them changes during planning, the
  // plan carries the older stamp, and its answer is not filed in memory as belonging to the newer
  // state.
  plan.Stamp = AnswerStamp();
  plan.Request = original;
  TTtsRequest& request = plan.Request;
  request.Tidy();
  if (request.Text.empty()) ETtsError::Raise_(ecEmptyText, Tr("没有要合成的文字"));
  plan.Settings = AnswerSettings();
  // The default target is written into the request now, so that the key and the merge waiter both
  // see the loudness that will really be applied.
  if (!request.Loudness) request.Loudness = plan.Settings.LoudnessLufs;
  // Measured in UTF-16 units, so an emoji outside the basic plane counts as two. It is measured
  // before the aviation reading lengthens the text, so that the limit applies to what the client
  // sent.
  const int length = Utf16Length(request.Text);
  if (length > plan.Settings.MaxTextLength)
    ETtsError::Raise_(ecTextTooLong, TrFormat("文字有 %d 个字符,超过了 %d 的上限", length, plan.Settings.MaxTextLength));
  PrepareText(request, plan.Settings);
  plan.Voice = RouteVoice(request);
  if (plan.Voice.IsEmpty() && request.Airline.empty() && plan.Settings.AutoCreateDefaultVoice) return false;
  if (plan.Voice.IsEmpty()) ETtsError::Raise_(ecBadVoice, NoVoiceMessage(request));
  // The voice's style has to be filled in before the keys are made, otherwise a line spoken in
  // that style would be stored under the key of an unstyled one. IsCached repeats this step for
  // the same reason.
  if (request.Style.empty() && !plan.Voice.Style.empty()) request.Style = plan.Voice.Style;
  plan.Engine = FEngines.Active();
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
  // Planned again from the original request, because the first attempt stopped before the keys and
  // because making the voice changed the bindings. If there is still no voice now, the request
  // fails instead of trying once more.
  if (!PlanQuickly(original, plan)) ETtsError::Raise_(ecBadVoice, NoVoiceMessage(plan.Request));
  return plan;
}

TAnswer TTtsService::FromMemory(const TPlan& plan) {
  if (!plan.Settings.CacheEnabled) return nullptr;
  TAnswer answer = FAnswers->Get(plan.Keys.ETag, plan.Stamp);
  if (!answer) return nullptr;
  ++FMemoryHits;
  // Reported to the disk cache as well, since Stats takes its hit count and hit rate from there.
  FCache.NoteHit();
  return answer;
}

void TTtsService::Deliver(const TAnswerDone& done, TAnswer answer) {
  ++FTotal;
  done(std::move(answer), nullptr);
}

void TTtsService::Reject(const TAnswerDone& done, std::exception_ptr error) {
  // Every answer the service could not give counts as failed; a refused request does not.
  try {
    // An exception_ptr can be examined only by throwing it again; the original is then passed on
    // unchanged to the client's completion.
    std::rethrow_exception(error);
  } catch (const ETtsError& e) {
    if (e.HttpStatus() >= 500) CountFailure();
  } catch (...) {
    CountFailure();
  }
  done(nullptr, std::move(error));
}

TTtsResult TTtsService::Synthesize(const TTtsRequest& request) {
  // The blocking form: Begin runs on the caller's own thread, and AwaitAnswer turns the completion
  // into a return value or an exception.
  return AwaitAnswer([&](TAnswerDone done) { Begin(request, Answering(request, std::move(done))); });
}

void TTtsService::SynthesizeAsync(const TTtsRequest& request, TAnswerDone done) {
  TPlan plan;
  // A memory hit or a refused request is answered here on the caller's thread, before this method
  // returns. Anything else may read the disk or wait for a default voice, so it moves to the work
  // pool, where Begin plans it anew.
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
  // Counting is tied to the final completion. With a deadline, the race wraps this function from
  // outside, so the losing answer is dropped before it reaches here and a request is counted once.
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
  } catch (const ETtsError& e) {
    // No default voice can be made while a shared library takes no changes: the fallback voice
    // speaks the line (marked as such, never kept as the voice's) rather than nobody.
    if (e.FCode != ecLibraryUnavailable) return answered(nullptr, std::current_exception());
    try {
      return answered(DeadlineAnswer(request), nullptr);
    } catch (...) {
      return answered(nullptr, std::current_exception());
    }
  } catch (...) {
    return answered(nullptr, std::current_exception());
  }
  // Looked up again because the line may have been finished while this request waited for a work
  // thread; a call through Synthesize gets its first look here.
  if (TAnswer answer = FromMemory(plan)) return answered(std::move(answer), nullptr);
  const int timeoutMs = plan.Settings.RequestTimeoutMs;
  const auto timeout = [timeoutMs] {
    return std::make_exception_ptr(ETtsError(ecTimeout, TrFormat("后端过了 %d 毫秒还没有产出音频", timeoutMs)));
  };
  // From here the waiter owns the completion: `answered` has been moved from, so later errors must
  // go through the waiter or the merger.
  TMergeWaiter waiter{plan.Keys.ETag, plan.Request.Speed, plan.Request.Format, plan.Request.Loudness.value_or(0),
                       std::move(answered)};
  // A stored line is a hit, also while the request that stored it is still finishing.
  if (FCache.Contains(plan.Keys.Storage) && AnswerStored(plan, waiter)) return;
  // Joined by storage key, not by tag: without native speed, a WAV at 1.0 and another format at
  // 1.5 wait for the same synthesis. When this returns false, another request leads and will
  // answer this one, or the time-out does.
  if (!FMerger->Join(plan.Keys.Storage, std::move(waiter), timeoutMs, timeout)) {
    ++FCoalesced;
    return;
  }
  try {
    Lead(plan);
  } catch (...) {
    // The line must be ended in the merger even when leading fails at once. Otherwise its key
    // would stay there, and later identical requests would join a line that nobody is making.
    FinishWithError(plan, std::current_exception());
  }
}

bool TTtsService::ReadStored(const TPlan& plan, TTtsResult& stored) {
  if (!FCache.TryGet(plan.Keys.Storage, stored)) return false;
  stored.ETag = plan.Keys.Storage;
  stored.Engine = plan.Engine->Name();  // the storage key names the engine that made the clip
  return true;
}

bool TTtsService::AnswerStored(const TPlan& plan, const TMergeWaiter& waiter) {
  // Returning true means the waiter has had its answer, be it a clip or an error, and must not be
  // used again. False means it was not touched, so Begin can still move it into the merger.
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
  // Another leader may have stored the clip between Begin's look at the disk and this request
  // joining, so the disk is read once more before an engine is troubled.
  if (ReadStored(plan, stored)) return Finish(plan, stored, nullptr);
  ++FCacheMisses;
  if (FEngines.Unloaded()) {
    ETtsError::Raise_(ecEngineNotConnected,
                      Tr("模型已卸载,而这句话不在缓存里。") + "\r\n" + Tr("请在“服务”页按“加载模型”来合成它(或重启引擎:POST /v1/engine/restart)。"));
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
    // A job that failed in the queue is turned back into an exception, so that it takes the same
    // way out as an error raised while preparing or storing the clip.
    if (job.Failed) ETtsError::Raise_(job.ErrorCode, job.ErrorText);
    TPcmBuffer pcm = std::move(job.Pcm);
    if (pcm.IsEmpty()) ETtsError::Raise_(ecEngineFailed, Tr("引擎返回了空的音频"));
    PrepareForStorage(pcm, plan.Keys.OutputRate, plan.Settings.LevelPeaks);

    TTtsResult result;
    result.Audio = PcmToWav(pcm, 1);
    result.SampleRate = pcm.SampleRate;
    result.Channels = 1;
    result.DurationMs = pcm.DurationMs();
    result.SynthMs = job.ElapsedMs;
    result.VoiceId = plan.Voice.Id;
    result.Language = plan.Request.Language;
    result.Gender = plan.Request.Gender;
    // Records the speed of the stored clip, not of the request that led it: a request at 1.5
    // leaves a clip marked 1.0 unless the engine handles speed itself.
    result.Speed = plan.Keys.Native ? plan.Request.Speed : 1.0f;
    result.Engine = plan.Engine->Name();
    result.ETag = plan.Keys.Storage;
    result.FromCache = false;
    // Stored before Finish takes the line out of the merger. In the other order, an identical
    // request arriving in between would find neither the line nor the clip and would have it made
    // twice.
    FCache.Put(plan.Keys.Storage, result, plan.Request.EffectiveText());

    AddDuration(result.SynthMs);
    FSynthesisTimes.Observe(result.SynthMs);
    FTotalAudioMs += result.DurationMs;
    FTotalSynthMs += result.SynthMs;
    Finish(plan, result, &pcm);
  } catch (...) {
    FinishWithError(plan, std::current_exception());
  }
}

void TTtsService::Finish(const TPlan& plan, const TTtsResult& stored, const TPcmBuffer* pcm) {
  std::vector<TMergeWaiter> waiters = FMerger->Finish(plan.Keys.Storage);
  // By entity tag: one retiming and encoding per speed and format asked for.
  std::map<std::string, std::pair<TAnswer, std::exception_ptr>> made;
  TPcmBuffer parsed;
  for (auto& waiter : waiters) {
    auto& [answer, error] = made[waiter.ETag];
    // Neither set means this tag has not been tried yet. Two waiters for a plain WAV and one for
    // 1.5 speed lead to two calls of AnswerFor; a failure is remembered the same way, and does not
    // affect waiters with other tags.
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
                               TPcmBuffer& parsed, const TMergeWaiter& waiter) {
  auto result = std::make_shared<TTtsResult>(stored);
  const bool retime = NeedsRetime(plan.Keys.Native, waiter.Speed);
  // A waiter at normal speed who wants WAV and no loudness target gets the stored bytes as they
  // are, without any decoding.
  if (retime || waiter.Format != afWav || waiter.Loudness < 0) {
    // `pcm` is the caller's pointer, so the stored WAV is parsed at most once successfully and the
    // samples serve the waiters that follow. After a fresh synthesis it already points to the
    // engine's samples.
    if (!pcm && ParseWav(stored.Audio, parsed)) pcm = &parsed;
    if (pcm)
      ShapeAnswer(*result, *pcm, ShapeFor(retime ? waiter.Speed : 1.0f, waiter.Format, waiter.Loudness));
    else if (waiter.Format != afWav || waiter.Loudness < 0)
      ETtsError::Raise_(ecEngineFailed, Tr("缓存里的音频读不出来,无法转换格式"));
    else
      TAppLog::Warn(kSource, "cached clip could not be parsed for retiming, serving it as-is");
  }
  result->Speed = waiter.Speed;
  result->ETag = waiter.ETag;
  result->Spoken = plan.Request.Text;
  if (FEngines.IsEspeak(plan.Engine)) result->Fallback = TEspeakEngine::kName;
  if (plan.Settings.CacheEnabled) {
    // A line read from the disk already reads as a hit: it is kept itself, not copied again.
    std::shared_ptr<TTtsResult> kept = result;
    if (stored.FromCache) kept->AudioFile = TMemFile::Make(kept->Audio);
    else kept = KeptCopy(*result);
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
  // The race is shared by the timer's task and the returned completion, and ends at whichever
  // comes first. With a deadline of 800 ms, an answer at 500 cancels the timer; one that comes
  // after the fallback has spoken is dropped here, yet its clip has been stored for the next
  // request.
  auto race = std::make_shared<TRace>();
  race->Done = std::move(done);
  // Answered on the timer's own thread: the work threads may all be waiting for the engine
  // (a default voice being made), and the fallback voice never waits for it.
  race->Timer = FFinish->After(request.DeadlineMs, [this, request, race] {
    // Just saves a needless synthesis. The engine's answer can still arrive while the fallback
    // speaks, so the exchange below decides: it returns the old value, and exactly one side sees
    // false.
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

TAnswer TTtsService::DeadlineAnswer(TTtsRequest request) {
  // A line stored at any speed has been answered from the cache already (every engine here
  // keeps one clip for all speeds), so what is left is the fallback voice. The routed voice
  // may not exist yet (a default voice still being made): the request's own language and
  // gender then choose.
  request.Tidy();
  // Calls the fallback engine directly, without the queue or the merger, and puts nothing in
  // either cache. It runs on a timer thread after a deadline, or inside Begin when the voice
  // library takes no changes.
  const TAnswerSettings settings = AnswerSettings();
  PrepareText(request, settings);
  const TVoiceInfo routed = RouteVoice(request);
  TVoiceHint hint = TVoiceHint::FromVoice(routed);
  // With no routed voice there is nothing to take the hint from, and its language and gender would
  // not be those of the request.
  if (routed.IsEmpty()) hint = {request.Language, request.Gender, request.Seed, ""};
  const IKAVROEnginePtr voice = FEngines.Fallback();
  TS2Params params = SamplingParams();
  params.Text = request.EffectiveText();
  params.Seed = request.Seed != 0 ? request.Seed : routed.Seed;
  TPcmBuffer pcm = voice->Synthesize(params, hint);
  if (pcm.IsEmpty()) ETtsError::Raise_(ecEngineFailed, Tr("引擎返回了空的音频"));
  const int outputRate = request.SampleRate > 0 ? request.SampleRate : settings.OutputSampleRate;
  PrepareForStorage(pcm, outputRate, false);
  auto result = std::make_shared<TTtsResult>();
  ShapeAnswer(*result, pcm, ShapeFor(request.Speed, request.Format, request.Loudness.value_or(settings.LoudnessLufs)));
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

void TTtsService::FinishWithError(const TPlan& plan, std::exception_ptr error) {
  // Taking the waiters also removes the line, so the next request for it starts afresh instead of
  // inheriting this error.
  for (auto& waiter : FMerger->Finish(plan.Keys.Storage)) waiter.Done(nullptr, error);
}

void TTtsService::CheckLine(const TTtsRequest& request) {
  TPlan plan;
  PlanQuickly(request, plan);  // false only when a default voice is to be made, which is no fault
}

bool TTtsService::IsCached(const TTtsRequest& original) {
  // Must follow the same steps as planning up to the key: tidy, reading, voice, style. A step left
  // out would give another key and report a stored line as absent. Having no engine or no text is
  // answered with false, not an error.
  CheckRequest(original);
  TTtsRequest request = original;
  request.Tidy();
  if (request.Text.empty()) return false;
  const TAnswerSettings settings = AnswerSettings();
  PrepareText(request, settings);
  const TVoiceInfo voice = RouteVoice(request);
  if (request.Style.empty() && !voice.Style.empty()) request.Style = voice.Style;
  const IKAVROEnginePtr engine = FEngines.Active();
  if (!engine) return false;
  return FCache.Contains(RequestKeys(settings, *engine, voice, request).Storage);
}

TVoiceInfo TTtsService::CloneVoice(const TVoiceCloneSpec& spec) { return FVoices.AddClone(spec); }

// ---- default voices, pre-baking, statistics and the self-test ---------------------------------

void TTtsService::AddDuration(int ms) {
  // The finishing threads add times while Stats copies them, so both hold FLock.
  std::lock_guard lock(FLock);
  FDurations.push_back(ms);
  while (FDurations.size() > kDurationWindow) FDurations.pop_front();
}

// ---- default voices ---------------------------------------------------------------------------

TVoiceInfo TTtsService::DefaultVoiceFor(const TTtsRequest& request) {
  const std::string key = TAppConfig::DefaultKey(request.Language, request.Gender);
  {
    // One creation runs at a time for each language and gender. Others wanting the same voice wait
    // here, at most for the request time-out, and then look for the voice before making their own;
    // different pairs do not hold each other up.
    std::unique_lock lock(FDefaultsLock);
    const int timeoutMs = FConfig.Settings().RequestTimeoutMs;
    if (!FDefaultsDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return FCreatingDefaults.count(key) == 0; }))
      ETtsError::Raise_(ecEngineNotConnected, TrFormat("后端过了 %d 毫秒还没有产出音频", timeoutMs));
    // Whoever created it while this request waited has bound it by now.
    if (TVoiceInfo voice = FVoices.Resolve(request); !voice.IsEmpty()) return voice;
    FCreatingDefaults.insert(key);
  }
  // Clears the mark on return and on an exception alike. Without it, a failed creation would leave
  // later requests for this voice waiting until they time out; as it is, a woken waiter finds no
  // voice and tries itself.
  struct TDone {
    TTtsService& Service;
    const std::string& Key;
    ~TDone() {
      {
        std::lock_guard lock(Service.FDefaultsLock);
        Service.FCreatingDefaults.erase(Key);
      }
      Service.FDefaultsDone.notify_all();
    }
  } done{*this, key};
  return CreateDefaultVoice(NormalizeLanguage(request.Language), request.Gender);
}

TVoiceInfo TTtsService::CreateDefaultVoice(const std::string& language, TTtsGender gender) {
  // A binding to a voice deleted since (a config.json copied from another home, say) is
  // replaced by the voice made now, so that it is made once.
  std::string gone = FConfig.DefaultVoice(language, gender);
  // `gone` keeps its value just when the binding names a voice that no longer exists. It is then
  // handed to the binding call as the one entry that may be replaced.
  if (TVoiceInfo found; !gone.empty() && FVoices.Find(gone, found)) gone.clear();
  const TVoiceInfo voice = MakeDefaultVoice(language, gender);
  // Another node of a fleet may have made and bound one meanwhile: the first bound wins.
  const std::string bound = FConfig.BindDefaultIfFree(language, gender, voice.Id, gone);
  if (std::string error; !FConfig.Save("", &error))
    ETtsError::Raise_(ecStorageFailed, Tr("无法保存设置:") + error);
  // A different id means that another binding came first, so the voice made here is removed again.
  // If the winner cannot be found in this library, the new voice is kept and returned.
  if (TVoiceInfo winner; !SameTextIgnoreCase(bound, voice.Id) && FVoices.Find(bound, winner)) {
    FVoices.Remove(voice.Id);
    TAppLog::InfoFmt(kSource, "another node bound a default voice for %s first (%s); using it", voice.Display, winner.Display);
    return winner;
  }
  TAppLog::InfoFmt(kSource, "default voice generated and bound: %s", voice.Display);
  return voice;
}

TVoiceInfo TTtsService::MakeDefaultVoice(const std::string& language, TTtsGender gender) {
  const std::string sentence = SampleSentence(language);
  TS2Params params = SamplingParams();
  // The style goes in brackets before the sentence, as a direction to the model. The clip's
  // transcript below holds the sentence alone.
  params.Text = "[" + StylePrompt(gender) + "] " + sentence;
  TVoiceHint hint;
  hint.Language = language;
  hint.Gender = gender;
  hint.Seed = DefaultVoiceSeed(language, gender);
  hint.Display = fmt::sprintf("%s·%s", LanguageNativeName(language), GenderLabel(gender));
  TAppLog::InfoFmt(kSource, "no voice for %s yet; asking the model to speak one line as the reference...", hint.Display);

  int synthMs = 0;
  // Submit fills in the engine that really spoke. The active engine may change while the job
  // waits, so this name, and no later query, decides whether the voice is marked for remaking.
  std::string engineName;
  const TPcmBuffer pcm =
      FQueue->Submit(params, hint, tpHigh, FConfig.Settings().RequestTimeoutMs, synthMs, &engineName);
  if (pcm.IsEmpty()) ETtsError::Raise_(ecEngineFailed, Tr("创建默认音色时引擎没有产出音频"));

  TVoiceCloneSpec spec;
  spec.Display = fmt::sprintf("%s %s · %s", Tr("默认"), language.empty() ? "auto" : language, GenderLabel(gender));
  spec.Language = language;
  spec.Gender = gender;
  spec.Clips.push_back({PcmToWav(pcm, 1), sentence});
  spec.Note = "default voice the model generated for itself on first use";
  // A stand-in's tone is no voice to clone: the voice is made again once the model speaks.
  if (const auto local = FEngines.Local(); !local || engineName != local->Name()) spec.MadeBy = engineName;
  const TVoiceInfo voice = FVoices.AddClone(spec);
  TAppLog::InfoFmt(kSource, "default voice %s made by %s (%d ms of reference)", spec.Display, engineName,
                   pcm.DurationMs());
  return voice;
}

void TTtsService::RemakeStandInDefaults() {
  // One pass at a time; a call during a pass has it run once more.
  if (FRemaking.exchange(true)) {
    FRemakeAgain = true;
    return;
  }
  do {
    FRemakeAgain = false;
    // The pass ends at the first failure, since a model that cannot speak now would fail for the
    // next voice too. The remaining voices keep their mark and are tried again at the next ready
    // event.
    for (const TVoiceInfo& old : FVoices.All())
      if (!old.MadeBy.empty() && !RemakeDefaultVoice(old)) break;
  } while (FRemakeAgain.exchange(false));
  FRemaking = false;
  // A ready event between the last check and the line above found the pass still running.
  if (FRemakeAgain.exchange(false)) RemakeStandInDefaults();
}

bool TTtsService::RemakeDefaultVoice(const TVoiceInfo& old) {
  // The result tells the pass whether to go on: true also when there was nothing to do, as for a
  // voice that no binding uses, and false when the model could not make the new one.
  if (FConfig.BindingsOf(old.Id).Empty()) return true;
  TVoiceInfo made;
  try {
    made = MakeDefaultVoice(old.Language, old.Gender);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "could not make default voice %s again with the model: %s", old.Display, e.what());
    return false;
  }
  if (!made.MadeBy.empty()) {  // the model stopped speaking meanwhile
    FVoices.Remove(made.Id);
    return false;
  }
  TVoiceInfo current;
  if (!FVoices.Find(old.Id, current) || current.MadeBy.empty()) {
    FVoices.Remove(made.Id);  // deleted, renamed or given a clip meanwhile
    return true;
  }
  const int moved = FConfig.RebindVoice(old.Id, made.Id);
  // The bindings are stored before the old voice goes, so none on disk names a voice that is gone.
  if (std::string error; !FConfig.Save("", &error))
    TAppLog::WarnFmt(kSource, "could not save the bindings of the remade default voice %s: %s", made.Display, error);
  FVoices.Remove(old.Id);
  TAppLog::InfoFmt(kSource, "default voice %s made again with the model: %s replaces %s (%d binding(s) moved)",
                   made.Display, made.Id, old.Id, moved);
  return true;
}

// ---- pre-baking ---------------------------------------------------------------------------------

void TTtsService::Prewarm(const std::vector<TTtsRequest>& requests) {
  int pushed = 0;
  for (const auto& request : requests) {
    // Blank lines are left out here because the service would refuse them later, when nobody is
    // waiting to hear of it.
    if (Trim(request.Text).empty()) continue;
    FPrewarm->Push(request);
    ++pushed;
  }
  if (pushed > 0) TAppLog::InfoFmt(kSource, "queued %d entries to pre-bake, %d in the queue now", pushed, PrewarmPending());
}

// ---- statistics and health ------------------------------------------------------------------------

TServiceStats TTtsService::Stats() {
  TServiceStats stats;
  const TCacheStats cache = FCache.Stats();
  stats.CacheHits = cache.Hits;
  stats.CacheHitRate = cache.HitRate();
  stats.CacheBytes = cache.Bytes;
  stats.CacheCount = cache.Count;
  stats.Total = FTotal;
  stats.Failed = FFailed;
  stats.TotalAudioMs = FTotalAudioMs;
  stats.TotalSynthMs = FTotalSynthMs;
  stats.QueueDepth = FQueue->Depth();
  stats.Busy = FQueue->Busy();
  stats.PrewarmPending = PrewarmPending();
  // Copied under the lock and sorted outside it, so finishing threads are not held up. With five
  // times, the 0.95 percentile is element round(0.95 x 4) = 4, the longest; with none, both
  // figures are 0.
  std::vector<int> durations;
  {
    std::lock_guard lock(FLock);
    durations.assign(FDurations.begin(), FDurations.end());
  }
  stats.P50Ms = Percentile(durations, 0.5);
  stats.P95Ms = Percentile(durations, 0.95);
  const TEngineHealth health = FEngines.Health();
  stats.EngineName = health.Backend;
  stats.EngineDetail = health.Detail;
  stats.EngineReady = health.Ready;
  stats.Placeholder = FEngines.UsingPlaceholder();
  return stats;
}

// ---- self-test ---------------------------------------------------------------------------------------

std::vector<TCheckResult> TTtsService::SelfTest(const std::string& text, const std::string& language,
                                                TTtsGender gender, const std::string& airline) {
  std::vector<TCheckResult> steps = SelfTestSteps(text, language, gender, airline);
  // Kept as 1 or 0 for later reporting. Every step has to pass, so a library that was empty at the
  // start fails the test even when the synthesis then creates a voice and succeeds.
  FLastSelfTest = std::all_of(steps.begin(), steps.end(), [](const TCheckResult& c) { return c.Ok; }) ? 1 : 0;
  return steps;
}

std::vector<TCheckResult> TTtsService::SelfTestSteps(const std::string& text, const std::string& language,
                                                     TTtsGender gender, const std::string& airline) {
  std::vector<TCheckResult> steps;
  const TEngineHealth health = FEngines.Health();
  const bool placeholder = FEngines.UsingPlaceholder();
  const bool espeak = placeholder && FEngines.IsEspeak(FEngines.Fallback());
  std::string detail = health.Detail;
  // The health line ends by saying who speaks meanwhile; this line says it first instead.
  const std::string speaking = espeak ? Tr(";现在由 espeak-ng 代为说话") : Tr(";现在出的是占位音频");
  if (placeholder && detail.ends_with(speaking)) detail.resize(detail.size() - speaking.size());
  const std::string fallback = espeak ? Tr("现在由 espeak-ng 说话(合成音,不是模型的音色) - ")
                                      : Tr("现在出的是占位音频,不是真正的语音 - ");
  steps.push_back({"engine", health.Ready && !placeholder,
                   placeholder ? fallback + detail : health.Backend + " · " + detail});
  const int voices = FVoices.Count();
  steps.push_back({"voices", voices > 0,
                   voices > 0 ? TrFormat("音色库里有 %d 个音色", voices)
                              : Tr("一个音色都没有——第一次合成时会自动创建一个默认音色")});

  TTtsRequest request = TTtsRequest::Make(Trim(text).empty() ? "This is a connectivity test." : text, language,
                                          gender, 1.0f);
  request.Airline = airline;
  // High priority lets the test overtake normal lines in the queue, so its time says more about
  // the engine than about the backlog.
  request.Priority = tpHigh;
  const auto first = std::chrono::steady_clock::now();
  try {
    const TTtsResult result = Synthesize(request);
    const int ms = ElapsedMs(first);
    steps.push_back({"synthesize", result.Audio.size() >= 45 && result.DurationMs >= 1,
                     TrFormat("%s · %d Hz · %.2f 秒 · %d 字节 · 用时 %d 毫秒",
                              result.VoiceId.empty() ? Tr("(兜底音色)") : result.VoiceId, result.SampleRate,
                              result.DurationMs / 1000.0, static_cast<int>(result.Audio.size()), ms)});
  } catch (const std::exception& e) {
    const bool service = dynamic_cast<const ETtsError*>(&e) != nullptr;
    steps.push_back({"synthesize", false, (service ? Tr("合成失败:") : Tr("合成崩溃了:")) + e.what()});
    // Still listed, as failed, so that the caller gets the same four steps whether or not the
    // synthesis worked.
    steps.push_back({"cache", false, Tr("上一项检查失败了,所以这一项没有运行")});
    return steps;
  }
  const auto second = std::chrono::steady_clock::now();
  try {
    // Repeats the identical request, which should now come from memory or disk. With the cache
    // switched off it can be synthesised again, and the step then fails although the audio is
    // good.
    const TTtsResult again = Synthesize(request);
    const int ms = ElapsedMs(second);
    steps.push_back({"cache", again.FromCache,
                     again.FromCache ? TrFormat("第二次调用命中了缓存,%d 毫秒", ms)
                                     : TrFormat("第二次调用没有命中缓存(%d 毫秒)- 缓存可能被关掉了", ms)});
  } catch (const std::exception& e) {
    steps.push_back({"cache", false, Tr("第二次合成失败:") + e.what()});
  }
  return steps;
}

}  // namespace kavro
