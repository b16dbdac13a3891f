/*
 * Runs synthesis jobs one at a time on a worker thread. Push places a job in the high or normal
 * queue or, for a group without room, in FWaiting; the worker takes one with TakeNext, runs it and
 * reports through SetDone. QueueLocked and TakeNext keep the admission count in step with the
 * queues, so jobs must enter and leave through them, or be cleared together as in Close.
 * Completions run without FLock, because they may submit again.
 */
#include "service/synth_queue.h"

#include <chrono>
#include <cxxabi.h>
#include <typeinfo>

#include <pthread.h>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/clock.h"

namespace kavro {
namespace {

// Gives the dynamic type of the exception in readable form, or the raw name when demangling fails.
// The demangler allocates its result with malloc, hence the free, which accepts null.
std::string TypeName(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

void Fail(TSynthJob& job, TTtsErrorCode code, const std::string& text) {
  job.Failed = true;
  job.ErrorCode = code;
  job.ErrorText = text;
}

}  // namespace

// The flag is set under the lock so that a waiter between its check and its sleep cannot miss the
// signal. OnDone runs after the lock is released.
void TSynthJob::SetDone() {
  {
    std::lock_guard lock(FDoneLock);
    FDone = true;
  }
  FDoneSignal.notify_all();
  if (OnDone) OnDone(*this);
}

bool TSynthJob::WaitDone(int timeoutMs) {
  std::unique_lock lock(FDoneLock);
  // A negative time-out counts as 0 and only checks the flag.
  return FDoneSignal.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [this] { return FDone; });
}

TSynthQueue::TSynthQueue(TEngineGetter getEngine, int limit)
    : FGetEngine(std::move(getEngine)), FLimit(limit), FWorker([this](std::stop_token stop) { WorkerLoop(stop); }) {}

// The worker is joined before Close, so a running job is delivered normally and only the queued
// ones fail. A second call finds nothing to join or drop.
void TSynthQueue::Stop() {
  FWorker.request_stop();
  FSignal.notify_all();
  if (FWorker.joinable()) FWorker.join();
  Close();
}

TSynthJobPtr TSynthQueue::MakeJob(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority,
                                  TSynthDone done) {
  auto job = std::make_shared<TSynthJob>();
  job->Params = params;
  job->Hint = hint;
  job->Priority = priority;
  job->OnDone = std::move(done);
  return job;
}

void TSynthQueue::QueueLocked(TSynthJobPtr job) {
  // Three lines of group 7 raise its count to 3 but FAdmissions by only 1. Group 0 skips the map.
  if (job->Group == 0 || FGroups[job->Group]++ == 0) ++FAdmissions;  // a group's first job admits it
  (job->Priority == tpHigh ? FHigh : FNormal).push_back(std::move(job));
}

TSynthJobPtr TSynthQueue::Push(TSynthJobPtr job) {
  // Read once, so that the check and the message agree even if SetLimit runs meanwhile.
  const int limit = FLimit;
  {
    std::lock_guard lock(FLock);
    if (FClosed) ETtsError::Raise_(ecEngineNotConnected, Tr("服务正在关闭;这个请求被丢弃了"));
    // True only while the group has queued jobs; once all are taken, a later job needs a new
    // admission.
    const bool groupIn = job->Group != 0 && FGroups.count(job->Group) > 0;
    if (groupIn || FAdmissions < limit) {
      QueueLocked(job);
    } else if (job->Group != 0) {
      // No wake-up here: the worker has nothing new to take until TakeNext lets this job in.
      FWaiting.push_back(job);
      return job;
    } else {
      ETtsError::Raise_(ecQueueFull, TrFormat("合成队列已满(%d 个在等),请稍后再试", limit));
    }
  }
  FSignal.notify_one();
  return job;
}

void TSynthQueue::Enqueue(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority, TSynthDone done) {
  Push(MakeJob(params, hint, priority, std::move(done)));
}

void TSynthQueue::EnqueueInGroup(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority,
                                 std::uint64_t group, int waitMs, TSynthDone done) {
  TSynthJobPtr job = MakeJob(params, hint, priority, std::move(done));
  job->Group = group;
  job->WaitUntilMs = TickMs() + waitMs;
  Push(std::move(job));
}

TPcmBuffer TSynthQueue::Submit(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority, int timeoutMs,
                               int& elapsedMs, std::string* engineName) {
  elapsedMs = 0;
  const TSynthJobPtr job = Push(MakeJob(params, hint, priority, nullptr));
  // A job whose submitter gave up stays queued; the worker still runs it and drops the result.
  if (!job->WaitDone(timeoutMs))
    ETtsError::Raise_(ecTimeout, TrFormat("后端过了 %d 毫秒还没有产出音频", timeoutMs));
  // Raised here, on the submitter's thread; the worker only stored the failure in the job.
  if (job->Failed) ETtsError::Raise_(job->ErrorCode, job->ErrorText);
  elapsedMs = job->ElapsedMs;
  if (engineName) *engineName = job->EngineName;
  return std::move(job->Pcm);
}

int TSynthQueue::Depth() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FHigh.size() + FNormal.size() + FWaiting.size());
}

bool TSynthQueue::Busy() const {
  std::lock_guard lock(FLock);
  return FBusy;
}

TSynthJobPtr TSynthQueue::TakeNext(std::vector<TSynthJobPtr>& expired) {
  auto& from = !FHigh.empty() ? FHigh : FNormal;
  if (from.empty()) return nullptr;
  TSynthJobPtr job = std::move(from.front());
  from.pop_front();
  // The admission ends when the group's last queued job is taken, not when it has run. The short
  // circuit keeps group 0 out of the map.
  if (job->Group == 0 || --FGroups[job->Group] == 0) {
    FGroups.erase(job->Group);
    --FAdmissions;
  }
  AdmitWaitingLocked(expired);
  return job;
}

void TSynthQueue::AdmitWaitingLocked(std::vector<TSynthJobPtr>& expired) {
  const std::int64_t now = TickMs();
  // Oldest first. The front job enters when there is room, or past the limit when its group is
  // already admitted.
  while (!FWaiting.empty() && (FAdmissions < FLimit || FGroups.count(FWaiting.front()->Group) > 0)) {
    TSynthJobPtr job = std::move(FWaiting.front());
    FWaiting.pop_front();
    if (now >= job->WaitUntilMs)
      expired.push_back(std::move(job));
    else
      QueueLocked(std::move(job));
  }
  // The rest of an admitted group comes in with it.
  std::erase_if(FWaiting, [&](TSynthJobPtr& job) {
    if (FGroups.count(job->Group) == 0) return false;
    QueueLocked(std::move(job));
    return true;
  });
}

// Call without FLock: SetDone runs the completion, and one that submits again would lock the same
// mutex twice.
void TSynthQueue::FailAll(std::vector<TSynthJobPtr>& jobs, TTtsErrorCode code, const std::string& text) {
  for (auto& job : jobs) {
    Fail(*job, code, text);
    job->SetDone();
  }
  jobs.clear();
}

void TSynthQueue::WorkerLoop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "KAVRO synth");
  while (!stop.stop_requested()) {
    TSynthJobPtr job;
    std::vector<TSynthJobPtr> expired;
    {
      std::unique_lock lock(FLock);
      FSignal.wait_for(lock, stop, std::chrono::milliseconds(200), [this] { return !FHigh.empty() || !FNormal.empty(); });
      // Jobs still queued at a stop are left for Close to fail.
      if (stop.stop_requested()) return;
      job = TakeNext(expired);
      // Set under the same lock as the take, so a job is never seen as neither queued nor running.
      if (job) FBusy = true;
    }
    // Done before Run, so expired jobs need not wait for another synthesis.
    FailAll(expired, ecQueueFull, Tr("合成队列一直是满的,等到时限也没轮到这句话"));
    if (!job) continue;
    Run(*job);
    {
      std::lock_guard lock(FLock);
      // Cleared before SetDone, so a submitter that wakes up does not find its own finished job
      // still counted as busy.
      FBusy = false;
    }
    FIdle.notify_all();
    job->SetDone();
  }
}

// Turns every exception into a failed job, since one that left the thread function would end the
// process. An ETtsError keeps its code; the rest become ecEngineFailed.
void TSynthQueue::Run(TSynthJob& job) {
  const std::int64_t started = TickMs();
  try {
    // Asked for anew with each job, so a change of engine takes effect from the next one.
    IKAVROEnginePtr engine = FGetEngine ? FGetEngine() : nullptr;
    if (!engine) {
      Fail(job, ecEngineNotConnected, Tr("没有可用的引擎"));
    } else {
      job.Pcm = engine->Synthesize(job.Params, job.Hint);
      job.EngineName = engine->Name();
      job.Failed = false;
    }
  } catch (const ETtsError& e) {
    Fail(job, e.FCode, e.what());
  } catch (const std::exception& e) {
    const std::string text = TypeName(e) + ": " + e.what();
    Fail(job, ecEngineFailed, text);
    TAppLog::ErrorFmt("queue", "unexpected exception on the synthesis thread: %s", text);
  } catch (...) {
    Fail(job, ecEngineFailed, "unknown exception");
    TAppLog::Emit(llError, "queue", "unexpected exception on the synthesis thread: unknown exception");
  }
  job.ElapsedMs = static_cast<int>(TickMs() - started);
}

// Looks only at the running job: between two jobs it returns true even though more are queued.
bool TSynthQueue::WaitIdle(int timeoutMs) {
  std::unique_lock lock(FLock);
  return FIdle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !FBusy; });
}

void TSynthQueue::Close() {
  // Collected under the lock and failed after it, as FailAll requires. The job in progress is in
  // none of the queues and is not touched.
  std::vector<TSynthJobPtr> dropped;
  {
    std::lock_guard lock(FLock);
    FClosed = true;
    for (auto* jobs : {&FHigh, &FNormal, &FWaiting})
      for (auto& job : *jobs) dropped.push_back(std::move(job));
    FHigh.clear();
    FNormal.clear();
    FWaiting.clear();
    FGroups.clear();
    FAdmissions = 0;
  }
  FailAll(dropped, ecEngineNotConnected, Tr("服务正在关闭;这个请求被丢弃了"));
}

}  // namespace kavro
