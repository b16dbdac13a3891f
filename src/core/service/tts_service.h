#pragma once
// The speech service behind both the HTTP API and the window: routes a request to a voice,
// answers from memory or the disk cache when it can, otherwise has the active engine speak
// through the queue (once for any number of identical requests), then shapes the answer
// (rate, level, speed, format), caches and counts. It answers lines and nothing else: the
// voice library, the disk cache and the engines are handed to it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "audio/answer_shaper.h"
#include "cache/answer_cache.h"
#include "cache/wav_cache.h"
#include "config/app_config.h"
#include "engine/engine_set.h"
#include "metrics/latency_histogram.h"
#include "service/request_merger.h"
#include "service/prewarm_worker.h"
#include "service/service_stats.h"
#include "service/synth_queue.h"
#include "platform/work_pool.h"
#include "voices/voice_library.h"

namespace kavro {

class TTtsService {
 public:
  TTtsService(TAppConfig& config, TVoiceLibrary& voices, TWavCache& cache, TEngineSet& engines);
  ~TTtsService();
  TTtsService(const TTtsService&) = delete;
  TTtsService& operator=(const TTtsService&) = delete;

  // Stops the pre-bake worker, refuses new work and fails waiting jobs with 503, lets a
  // running synthesis end (a few seconds at most), so that requests still in flight end
  // quickly once the engines stop; the object is destroyed afterwards.
  void BeginShutdown();
  // Carries changed settings (memory budget, queue limit) into the running service.
  void ApplyConfig();
  // Called each time the model becomes ready: default voices a stand-in made are made again.
  void EngineReady();
  // Waits for the answer.
  TTtsResult Synthesize(const TTtsRequest& request);
  // Answers from memory at once on the calling thread when it can, otherwise on the
  // service's own threads; `done` is called exactly once, from any thread. A request that
  // waits for the engine holds no thread.
  void SynthesizeAsync(const TTtsRequest& request, TAnswerDone done);
  // Runs blocking work on the service's threads.
  void RunBlocking(std::function<void()> work) { FWork->Post(std::move(work)); }
  bool IsCached(const TTtsRequest& request);
  // Raises what asking for the line would raise before any synthesis (a bad member, no voice).
  void CheckLine(const TTtsRequest& request);
  TVoiceInfo CloneVoice(const TVoiceCloneSpec& spec);
  void ClearCache();
  // The disk cache's warning that its disk is filling while it has no budget, or "".
  std::string CacheDiskWarning() const;
  // Requests that waited for a synthesis another identical request had started.
  std::int64_t Coalesced() const { return FCoalesced; }
  std::int64_t MemoryHits() const { return FMemoryHits; }
  // Lines neither memory nor disk had, each made once however many asked.
  std::int64_t CacheMisses() const { return FCacheMisses; }
  const TLatencyHistogram& SynthesisTimes() const { return FSynthesisTimes; }
  // The last self-test: 1 passed, 0 failed, -1 none yet.
  int LastSelfTest() const { return FLastSelfTest; }

  void Prewarm(const std::vector<TTtsRequest>& requests);
  int PrewarmPending() const { return FPrewarm ? FPrewarm->Pending() : 0; }
  TServiceStats Stats();
  std::vector<TCheckResult> SelfTest(const std::string& text, const std::string& language, TTtsGender gender,
                                     const std::string& airline);

  std::string NoVoiceMessage(const TTtsRequest& request) const;

  // What answers kept in memory depend on; it grows whenever any of it changes.
  std::uint64_t AnswerStamp() const;

 private:
  struct TKeys {
    std::string ETag;
    std::string Storage;
    bool Native = false;
    int OutputRate = 0;
  };

  // The settings one answer depends on, read together.
  struct TAnswerSettings {
    int MaxTextLength = 0;
    int RequestTimeoutMs = 0;
    int OutputSampleRate = 0;
    TTtsSpeedMode SpeedMode = smEngine;
    bool AutoCreateDefaultVoice = false;
    bool CacheEnabled = false;
    bool LevelPeaks = false;
    int LoudnessLufs = 0;
    bool AviationReading = false;
    bool AviationDigitForms = true;
  };
  // The request as the engine is to hear it: trimmed, and read as announcers read flight
  // information when the request or the settings ask for that.
  static void PrepareText(TTtsRequest& request, const TAnswerSettings& settings);
  TAnswerSettings AnswerSettings() const;

  // Everything one request needs to be answered, settled before any waiting.
  struct TPlan {
    TTtsRequest Request;
    TVoiceInfo Voice;
    IKAVROEnginePtr Engine;
    TKeys Keys;
    TAnswerSettings Settings;
    std::uint64_t Stamp = 0;  // what the memory cache's answers depend on
  };
  // Raises on a bad request; false when a default voice must be made first.
  bool PlanQuickly(const TTtsRequest& original, TPlan& plan);
  TPlan PlanFully(const TTtsRequest& original);
  TAnswer FromMemory(const TPlan& plan);
  // `done` counted once as delivered or failed, and raced against the request's deadline
  // when it has one.
  TAnswerDone Answering(const TTtsRequest& request, TAnswerDone done);
  // The blocking part of answering: plans, then joins or leads the making of the line; `answered`
  // comes from Answering.
  void Begin(const TTtsRequest& request, TAnswerDone answered);
  void Lead(const TPlan& plan);
  // The line from the disk cache; false when it is not there.
  bool ReadStored(const TPlan& plan, TTtsResult& stored);
  // Answers `waiter` from the disk cache; false when the line is not there after all.
  bool AnswerStored(const TPlan& plan, const TMergeWaiter& waiter);
  void AfterSynthesis(const TPlan& plan, TSynthJob& job);
  // Hands the line at its stored speed to everyone waiting for it, each at their speed.
  void Finish(const TPlan& plan, const TTtsResult& stored, const TPcmBuffer* pcm);
  // One waiter's answer: the stored line at its speed and in its format, kept in memory.
  // `pcm` is the line's audio, parsed into `parsed` on first need.
  TAnswer AnswerFor(const TPlan& plan, const TTtsResult& stored, const TPcmBuffer*& pcm, TPcmBuffer& parsed,
                    const TMergeWaiter& waiter);
  TAnswerShape ShapeFor(float speed, TAudioFormat format, double loudness) const;
  void FinishWithError(const TPlan& plan, std::exception_ptr error);
  // Has `done` answered by whichever comes first: the engine, or at the request's deadline
  // the best that exists then (DeadlineAnswer). The engine's answer still lands in the cache.
  TAnswerDone WithDeadline(const TTtsRequest& request, TAnswerDone done);
  // The line in the fallback voice (espeak-ng or the placeholder, as the settings say). Never kept.
  TAnswer DeadlineAnswer(TTtsRequest request);
  void Deliver(const TAnswerDone& done, TAnswer answer);
  void Reject(const TAnswerDone& done, std::exception_ptr error);
  TVoiceInfo RouteVoice(const TTtsRequest& request);
  static TKeys RequestKeys(const TAnswerSettings& settings, const IKAVROEngine& engine, const TVoiceInfo& voice,
                           const TTtsRequest& request);
  // The engine parameters every synthesis starts from: the settings' sampling values.
  TS2Params SamplingParams() const;
  TS2Params BuildParams(const TTtsRequest& request, const TVoiceInfo& voice) const;
  TVoiceInfo DefaultVoiceFor(const TTtsRequest& request);
  // Makes the default voice for a language and gender and binds it.
  TVoiceInfo CreateDefaultVoice(const std::string& language, TTtsGender gender);
  // The voice alone, its reference spoken by the engine in use (MadeBy says when a stand-in).
  TVoiceInfo MakeDefaultVoice(const std::string& language, TTtsGender gender);
  // Once the model speaks: every bound default voice a stand-in made is made again with it,
  // its bindings moved to the new voice and the old one removed.
  void RemakeStandInDefaults();
  // False when the model could not make it (the rest waits for the next time it is ready).
  bool RemakeDefaultVoice(const TVoiceInfo& old);
  std::vector<TCheckResult> SelfTestSteps(const std::string& text, const std::string& language, TTtsGender gender,
                                          const std::string& airline);
  void AddDuration(int ms);
  void CountFailure();

  TAppConfig& FConfig;
  TVoiceLibrary& FVoices;
  TWavCache& FCache;
  TEngineSet& FEngines;

  mutable std::mutex FLock;  // guards FDurations
  std::deque<int> FDurations;  // the last 200 engine times

  std::atomic<std::int64_t> FTotal{0};
  std::atomic<std::int64_t> FFailed{0};
  std::atomic<std::int64_t> FTotalAudioMs{0};
  std::atomic<std::int64_t> FTotalSynthMs{0};
  std::atomic<std::int64_t> FCoalesced{0};
  std::atomic<std::int64_t> FMemoryHits{0};
  std::atomic<std::int64_t> FCacheMisses{0};
  std::atomic<int> FLastSelfTest{-1};
  TLatencyHistogram FSynthesisTimes;

  // One default voice per language and gender at a time; waiters reuse what it made.
  std::mutex FDefaultsLock;  // guards FCreatingDefaults
  std::condition_variable FDefaultsDone;
  std::set<std::string> FCreatingDefaults;  // guarded by FDefaultsLock
  std::atomic<bool> FRemaking{false};     // a pass of RemakeStandInDefaults runs
  std::atomic<bool> FRemakeAgain{false};  // the engine became ready again during it

  std::unique_ptr<TAnswerCache> FAnswers;
  // Blocking work that may wait for a synthesis: planning, disk reads, the routes that write.
  std::unique_ptr<TWorkPool> FWork;
  // What never waits: finishing a synthesis and the waiters' time limits, so that a full
  // FWork never holds up the answers its own threads wait for.
  std::unique_ptr<TWorkPool> FFinish;
  std::unique_ptr<TRequestMerger> FMerger;  // its timers run on FFinish
  std::unique_ptr<TSynthQueue> FQueue;
  std::unique_ptr<TPrewarmWorker> FPrewarm;
};

}  // namespace kavro
