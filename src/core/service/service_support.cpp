// Default voices, pre-baking, statistics, the engine commands and the self-test.
#include <algorithm>
#include <chrono>

#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "service/tts_service.h"
#include "types/names.h"

namespace kavro {
namespace {

const char* const kSource = "service";
// Only the newest 200 synthesis times are kept, so the percentiles in Stats follow recent
// behaviour.
constexpr std::size_t kDurationWindow = 200;

// Any code other than "zh" or "ja", the empty one included, gets the English sentence.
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

}  // namespace

// Rotates the hash left by 5 bits and XORs in each UTF-16 unit. For "zh": 122, then (122 << 5) ^
// 104 = 3880, so the seed is 3880 x 31 + 1 = 120281 plus the gender's number. Only the low 16 bits
// are used, which keeps the product within an int. A change to the formula gives every default
// voice made afterwards another seed.
int DefaultVoiceSeed(const std::string& language, TTtsGender gender) {
  std::uint32_t h = 0;
  std::size_t pos = 0;
  while (pos < language.size()) {
    const char32_t c = NextCodePoint(language, pos);
    const auto unit = [&](std::uint32_t u) { h = ((h << 5) | (h >> 27)) ^ u; };
    if (c > 0xFFFF) {
      // Code points above U+FFFF count as two surrogates: U+1F600 goes in as D83D, then DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return static_cast<int>((h & 65535) * 31 + static_cast<std::uint32_t>(gender) + 1);
}

namespace {

// Uses the steady clock, so a change of the system time cannot distort the measurement.
int ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// Takes the values by copy because it sorts them. For a full window of 200 and p = 0.95 the index
// is 0.95 x 199 = 189.05, rounded to 189.
int Percentile(std::vector<int> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const long long index = RoundEven(p * static_cast<double>(values.size() - 1));
  return values[static_cast<std::size_t>(std::clamp<long long>(index, 0, static_cast<long long>(values.size()) - 1))];
}

void TTtsService::AddDuration(int ms) {
  std::lock_guard lock(FLock);
  FDurations.push_back(ms);
  while (FDurations.size() > kDurationWindow) FDurations.pop_front();
}

// ---- default voices ---------------------------------------------------------------------------

TVoiceInfo TTtsService::DefaultVoiceFor(const TTtsRequest& request) {
  // One request per key creates the voice while others with the same key wait. The lock is not
  // held during the synthesis, so other languages and genders can be created or looked up
  // meanwhile.
  const std::string key = TAppConfig::DefaultKey(request.Language, request.Gender);
  {
    std::unique_lock lock(FDefaultsLock);
    const int timeoutMs = FConfig.Settings().RequestTimeoutMs;
    if (!FDefaultsDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return FCreatingDefaults.count(key) == 0; }))
      ETtsError::Raise_(ecEngineNotConnected, TrFormat("后端过了 %d 毫秒还没有产出音频", timeoutMs));
    // Whoever created it while this request waited has bound it by now.
    if (TVoiceInfo voice = FVoices->Resolve(request); !voice.IsEmpty()) return voice;
    // Reached also by a waiter whose predecessor failed: it finds no voice, claims the key and
    // tries again itself, while the remaining waiters go back to waiting.
    FCreatingDefaults.insert(key);
  }
  // Releases the key on every way out, exceptions included; otherwise later requests for this key
  // would wait until they time out.
  struct TDone {
    TTtsService& Service;
    const std::string& Key;
    ~TDone() {
      {
        std::lock_guard lock(Service.FDefaultsLock);
        Service.FCreatingDefaults.erase(Key);
      }
      // Waiters for different keys share this condition, so all are woken and each checks its own
      // key.
      Service.FDefaultsDone.notify_all();
    }
  } done{*this, key};
  return CreateDefaultVoice(NormalizeLanguage(request.Language), request.Gender);
}

// The voice has to be in the library first, because the binding refers to it by its id. A failed
// save reaches the caller as ecStorageFailed.
TVoiceInfo TTtsService::CreateDefaultVoice(const std::string& language, TTtsGender gender) {
  const TVoiceInfo voice = MakeDefaultVoice(language, gender);
  FConfig.SetDefaultVoice(language, gender, voice.Id);
  if (std::string error; !FConfig.Save("", &error))
    ETtsError::Raise_(ecStorageFailed, Tr("无法保存设置:") + error);
  TAppLog::InfoFmt(kSource, "default voice generated and bound: %s", voice.Display);
  return voice;
}

TVoiceInfo TTtsService::MakeDefaultVoice(const std::string& language, TTtsGender gender) {
  const std::string sentence = SampleSentence(language);
  TS2Params params = SamplingParams();
  // The style goes in brackets before the sentence and is not part of the reference transcript:
  // the clip below is stored with the sentence alone.
  params.Text = "[" + StylePrompt(gender) + "] " + sentence;
  TVoiceHint hint;
  hint.Language = language;
  hint.Gender = gender;
  // The same language and gender give the same seed, so a remade voice starts from the seed of the
  // one it replaces.
  hint.Seed = DefaultVoiceSeed(language, gender);
  hint.Display = fmt::sprintf("%s·%s", LanguageNativeName(language), GenderLabel(gender));
  TAppLog::InfoFmt(kSource, "no voice for %s yet; asking the model to speak one line as the reference...", hint.Display);

  int synthMs = 0;
  std::string engineName;
  // Blocks until the synthesis worker has run the job, so this must not be reached from that
  // worker: it would wait for itself until the time-out. High priority puts it ahead of queued
  // normal jobs.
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
  if (const auto local = LocalEngine(); !local || engineName != local->Name()) spec.MadeBy = engineName;
  const TVoiceInfo voice = FVoices->AddClone(spec);
  TAppLog::InfoFmt(kSource, "default voice %s made by %s (%d ms of reference)", spec.Display, engineName,
                   pcm.DurationMs());
  return voice;
}

// FRemaking admits one pass, and FRemakeAgain records calls that arrive during it, so such a
// caller returns at once and its request is still served.
void TTtsService::RemakeStandInDefaults() {
  // One pass at a time; a call during a pass has it run once more.
  if (FRemaking.exchange(true)) {
    FRemakeAgain = true;
    return;
  }
  do {
    // Cleared before the voices are read, so a call that comes during the scan sets it again and
    // causes another round.
    FRemakeAgain = false;
    // The first false from RemakeDefaultVoice ends the scan, since the remaining voices would need
    // the same engine. They keep their MadeBy and are picked up by a later pass.
    for (const TVoiceInfo& old : FVoices->All())
      if (!old.MadeBy.empty() && !RemakeDefaultVoice(old)) break;
  } while (FRemakeAgain.exchange(false));
  FRemaking = false;
  // A ready event between the last check and the line above found the pass still running.
  if (FRemakeAgain.exchange(false)) RemakeStandInDefaults();
}

// True lets the pass go on to the next voice, whether or not this one was replaced; false means
// the model could not speak and the pass should stop.
bool TTtsService::RemakeDefaultVoice(const TVoiceInfo& old) {
  if (FConfig.BindingsOf(old.Id).Empty()) return true;
  TVoiceInfo made;
  try {
    made = MakeDefaultVoice(old.Language, old.Gender);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "could not make default voice %s again with the model: %s", old.Display, e.what());
    return false;
  }
  if (!made.MadeBy.empty()) {  // the model stopped speaking meanwhile
    FVoices->Remove(made.Id);
    return false;
  }
  // The synthesis can take long, so the old voice is looked up afresh instead of trusting the copy
  // passed in.
  TVoiceInfo current;
  if (!FVoices->Find(old.Id, current) || current.MadeBy.empty()) {
    FVoices->Remove(made.Id);  // deleted, renamed or given a clip meanwhile
    return true;
  }
  // Moves the bindings of the old voice to the new one in one go; the count is used only for the
  // log.
  const int moved = FConfig.RebindVoice(old.Id, made.Id);
  // The bindings are stored before the old voice goes, so none on disk names a voice that is gone.
  if (std::string error; !FConfig.Save("", &error))
    TAppLog::WarnFmt(kSource, "could not save the bindings of the remade default voice %s: %s", made.Display, error);
  FVoices->Remove(old.Id);
  TAppLog::InfoFmt(kSource, "default voice %s made again with the model: %s replaces %s (%d binding(s) moved)",
                   made.Display, made.Id, old.Id, moved);
  return true;
}

// ---- pre-baking ---------------------------------------------------------------------------------

void TTtsService::Prewarm(const std::vector<TTtsRequest>& requests) {
  int pushed = 0;
  for (const auto& request : requests) {
    // Blank lines are neither queued nor counted.
    if (Trim(request.Text).empty()) continue;
    FPrewarm->Push(request);
    ++pushed;
  }
  // The second figure can be lower than the first, as the worker may have finished lines while
  // this loop was still pushing.
  if (pushed > 0) TAppLog::InfoFmt(kSource, "queued %d entries to pre-bake, %d in the queue now", pushed, PrewarmPending());
}

// ---- statistics and health ------------------------------------------------------------------------

TEngineHealth TTtsService::EngineHealth() {
  const IKAVROEnginePtr engine = ActiveEngine();
  if (!engine) {
    TEngineHealth none;
    none.Backend = Tr("(无)");
    none.Detail = Tr("没有可用的引擎");
    none.ProbedAt = NowLocal();
    return none;
  }
  TEngineHealth health = engine->CheckHealth();
  // While the local engine is missing, another engine answers. Backend and readiness stay those of
  // the answering engine, but the detail and path come from the missing one, so the report shows
  // what is absent.
  if (const auto local = LocalEngine(); local && local->State() == esMissing) {
    const TEngineHealth own = local->CheckHealth();
    health.Detail = own.Detail + Tr(";现在出的是占位音频");
    health.ExePath = own.ExePath;
  }
  return health;
}

// The figures are read one after another from several sources, not as one snapshot, so they can
// disagree slightly under load.
TServiceStats TTtsService::Stats() {
  TServiceStats stats;
  const TCacheStats cache = FCache->Stats();
  stats.CacheHits = cache.Hits;
  stats.CacheHitRate = cache.HitRate();
  stats.CacheBytes = cache.Bytes;
  stats.CacheCount = cache.Count;
  stats.Total = FTotal;
  stats.Failed = FFailed;
  stats.TotalAudioMs = FTotalAudioMs;
  stats.TotalSynthMs = FTotalSynthMs;
  // Depth leaves out the running job, which shows in Busy: one running and two waiting give 2 and
  // true. PrewarmPending, in contrast, includes the line being baked.
  stats.QueueDepth = FQueue->Depth();
  stats.Busy = FQueue->Busy();
  stats.PrewarmPending = PrewarmPending();
  std::vector<int> durations;
  {
    // Copied under the lock so that the sorting in Percentile does not hold up AddDuration.
    std::lock_guard lock(FLock);
    durations.assign(FDurations.begin(), FDurations.end());
  }
  stats.P50Ms = Percentile(durations, 0.5);
  stats.P95Ms = Percentile(durations, 0.95);
  // Asked for without holding FLock; the lock is taken again only for the flag below.
  const TEngineHealth health = EngineHealth();
  stats.EngineName = health.Backend;
  stats.EngineDetail = health.Detail;
  stats.EngineReady = health.Ready;
  std::lock_guard lock(FLock);
  stats.Placeholder = FUsingPlaceholder;
  return stats;
}

void TTtsService::RestartEngine() {
  if (const auto local = LocalEngine()) local->Start();
}

void TTtsService::UnloadModel() {
  if (const auto local = LocalEngine()) local->Unload();
}

// Also false when there is no local engine, so false does not prove that a model is loaded.
bool TTtsService::ModelUnloaded() const {
  const auto local = LocalEngine();
  return local && local->IsUnloaded();
}

// ---- self-test ---------------------------------------------------------------------------------------

std::vector<TCheckResult> TTtsService::SelfTest(const std::string& text, const std::string& language,
                                                TTtsGender gender, const std::string& airline) {
  std::vector<TCheckResult> steps = SelfTestSteps(text, language, gender, airline);
  // One failed step makes the whole run count as failed.
  FLastSelfTest = std::all_of(steps.begin(), steps.end(), [](const TCheckResult& c) { return c.Ok; }) ? 1 : 0;
  return steps;
}

// Every return path gives four steps in the same order: engine, voices, synthesize, cache.
std::vector<TCheckResult> TTtsService::SelfTestSteps(const std::string& text, const std::string& language,
                                                     TTtsGender gender, const std::string& airline) {
  std::vector<TCheckResult> steps;
  const TEngineHealth health = EngineHealth();
  bool placeholder;
  {
    std::lock_guard lock(FLock);
    placeholder = FUsingPlaceholder;
  }
  // A ready engine still fails this step while placeholder audio is served, because what is heard
  // is not speech.
  steps.push_back({"engine", health.Ready && !placeholder,
                   placeholder ? Tr("现在出的是占位音频,不是真正的语音 - ") + health.Detail
                               : health.Backend + " · " + health.Detail});
  // Counted before the synthesis below, so a default voice created by this run shows only in the
  // next one.
  const int voices = FVoices->Count();
  steps.push_back({"voices", voices > 0,
                   voices > 0 ? TrFormat("音色库里有 %d 个音色", voices)
                              : Tr("一个音色都没有——第一次合成时会自动创建一个默认音色")});

  // Blank text is replaced by a fixed sentence; other text is passed on untrimmed.
  TTtsRequest request = TTtsRequest::Make(Trim(text).empty() ? "This is a connectivity test." : text, language,
                                          gender, 1.0f);
  request.Airline = airline;
  request.Priority = tpHigh;
  const auto first = std::chrono::steady_clock::now();
  try {
    const TTtsResult result = Synthesize(request);
    const int ms = ElapsedMs(first);
    // Returning without an exception is not enough: a clip of 44 bytes, or one shorter than 1 ms,
    // fails.
    steps.push_back({"synthesize", result.Wav.size() >= 45 && result.DurationMs >= 1,
                     TrFormat("%s · %d Hz · %.2f 秒 · %d 字节 · 用时 %d 毫秒",
                              result.VoiceId.empty() ? Tr("(兜底音色)") : result.VoiceId, result.SampleRate,
                              result.DurationMs / 1000.0, static_cast<int>(result.Wav.size()), ms)});
  } catch (const std::exception& e) {
    // Only the wording depends on the exception type; the step fails either way.
    const bool service = dynamic_cast<const ETtsError*>(&e) != nullptr;
    steps.push_back({"synthesize", false, (service ? Tr("合成失败:") : Tr("合成崩溃了:")) + e.what()});
    // Recorded as failed rather than left out, so the list keeps its length.
    steps.push_back({"cache", false, Tr("上一项检查失败了,所以这一项没有运行")});
    return steps;
  }
  const auto second = std::chrono::steady_clock::now();
  try {
    // Repeats the identical request, so the clip stored by the first call should answer it. A
    // correct clip made anew still fails the step, since only FromCache counts.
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
