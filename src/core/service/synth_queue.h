#pragma once
// Serializes every synthesis: callers submit a job and wait for it, or enqueue it with a
// completion to be called when it is done; one worker thread,
// "KAVRO synth", takes high-priority jobs first and is the only caller of an engine's
// Synthesize. The queue is bounded in admissions so a flood is refused early instead of
// piling up: a job of its own is one admission, and the jobs of one group (the lines of one
// announcement) are one together. A group that finds the queue full waits for room, for a
// bounded time, instead of being refused.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace kavro {

using TEngineGetter = std::function<IKAVROEnginePtr()>;

struct TSynthJob;
// Called once when a job is done, failed or dropped, on the worker or the closing thread.
using TSynthDone = std::function<void(TSynthJob&)>;

// One queued synthesis, shared by its submitter and the worker.
struct TSynthJob : std::enable_shared_from_this<TSynthJob> {
  TS2Params Params;
  TVoiceHint Hint;
  TTtsPriority Priority = tpNormal;
  // Written by the worker before Done is set; read by the submitter after it.
  TPcmBuffer Pcm;
  std::string EngineName;  // the engine that made Pcm
  bool Failed = false;
  TTtsErrorCode ErrorCode = ecNone;
  std::string ErrorText;
  int ElapsedMs = 0;
  TSynthDone OnDone;  // set before the job is queued
  std::uint64_t Group = 0;      // jobs of one group are one admission; 0: a job of its own
  std::int64_t WaitUntilMs = 0;  // a group's job waiting for room gives up at this tick

  void SetDone();
  // False when the time ran out first.
  bool WaitDone(int timeoutMs);

 private:
  std::mutex FDoneLock;  // guards FDone
  std::condition_variable FDoneSignal;
  bool FDone = false;
};

using TSynthJobPtr = std::shared_ptr<TSynthJob>;

class TSynthQueue {
 public:
  TSynthQueue(TEngineGetter getEngine, int limit);
  ~TSynthQueue() { Stop(); }
  TSynthQueue(const TSynthQueue&) = delete;
  TSynthQueue& operator=(const TSynthQueue&) = delete;

  // Blocks until the job is done; raises ETtsError on failure, time-out or a full queue.
  // Never called from the worker. `engineName`, when given, gets the name of the engine that spoke.
  TPcmBuffer Submit(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority, int timeoutMs,
                    int& elapsedMs, std::string* engineName = nullptr);
  // Queues the job and returns; `done` gets it when it has ended. Raises ETtsError when the
  // queue is full or closed, and then never calls `done`.
  void Enqueue(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority, TSynthDone done);
  // A job of `group` (not 0): joins its group's admission, or waits up to `waitMs` for room
  // when the queue is full, and then fails with ecQueueFull through `done`.
  void EnqueueInGroup(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority, std::uint64_t group,
                      int waitMs, TSynthDone done);
  // Jobs waiting, for room or for the worker; not the one running.
  int Depth() const;
  bool Busy() const;
  // A new limit applies to the next submission.
  void SetLimit(int limit) { FLimit = limit; }
  // From now on every submission is refused with 503, and every waiting job fails so.
  void Close();
  // Closes, and ends the worker once a job in progress has finished and been handed over.
  void Stop();
  // Waits until no job runs, at most `timeoutMs`; false when one still runs.
  bool WaitIdle(int timeoutMs);

 private:
  void WorkerLoop(std::stop_token stop);
  TSynthJobPtr Push(TSynthJobPtr job);
  static TSynthJobPtr MakeJob(const TS2Params& params, const TVoiceHint& hint, TTtsPriority priority, TSynthDone done);
  // With FLock held: the next job, letting waiting groups in as room frees; those whose
  // time ran out are moved to `expired`.
  TSynthJobPtr TakeNext(std::vector<TSynthJobPtr>& expired);
  void QueueLocked(TSynthJobPtr job);
  void AdmitWaitingLocked(std::vector<TSynthJobPtr>& expired);
  static void FailAll(std::vector<TSynthJobPtr>& jobs, TTtsErrorCode code, const std::string& text);
  void Run(TSynthJob& job);

  TEngineGetter FGetEngine;
  std::atomic<int> FLimit;
  // guards FHigh, FNormal, FWaiting, FGroups, FAdmissions, FBusy and FClosed
  mutable std::mutex FLock;
  std::condition_variable_any FSignal;
  std::condition_variable_any FIdle;
  bool FClosed = false;              // guarded by FLock
  std::deque<TSynthJobPtr> FHigh;    // guarded by FLock
  std::deque<TSynthJobPtr> FNormal;  // guarded by FLock
  std::deque<TSynthJobPtr> FWaiting;  // guarded by FLock; group jobs waiting for room, oldest first
  std::map<std::uint64_t, int> FGroups;  // guarded by FLock; queued jobs of each admitted group
  int FAdmissions = 0;               // guarded by FLock; counted against the limit
  bool FBusy = false;                // guarded by FLock
  std::jthread FWorker;
};

}  // namespace kavro
