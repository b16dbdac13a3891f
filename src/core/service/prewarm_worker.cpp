/*
 * Bakes queued requests one after another on a single background thread. Push appends under the
 * lock and wakes Loop, which gives Bake a copy of the front line and takes that line off only
 * afterwards. Stop asks the thread to end and joins it, and the destructor relies on this, so the
 * service must outlive the worker.
 */
#include "service/prewarm_worker.h"

#include <pthread.h>

#include "log/app_log.h"
#include "service/tts_service.h"

namespace kavro {
namespace {

const char* const kSource = "service";

std::string Head(const std::string& text) { return Utf16Prefix(text, 40); }

}  // namespace

TPrewarmWorker::TPrewarmWorker(TTtsService& service)
    : FService(service), FThread([this](std::stop_token stop) { Loop(stop); }) {}

TPrewarmWorker::~TPrewarmWorker() { Stop(); }

void TPrewarmWorker::Stop() {
  FThread.request_stop();
  FEvent.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TPrewarmWorker::Push(TTtsRequest request) {
  request.Priority = tpNormal;
  {
    std::lock_guard lock(FLock);
    FItems.push_back(std::move(request));
  }
  FEvent.notify_one();
}

int TPrewarmWorker::Pending() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FItems.size());
}

void TPrewarmWorker::Loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "KAVRO prewarm");
  while (!stop.stop_requested()) {
    TTtsRequest request;
    {
      std::unique_lock lock(FLock);
      // False means a stop request or a second without work; either way the loop condition decides
      // whether to go on.
      if (!FEvent.wait_for(lock, stop, std::chrono::milliseconds(1000), [this] { return !FItems.empty(); })) continue;
      // Copied, not moved: the entry must stay whole in the queue while Bake runs without the
      // lock.
      request = FItems.front();
    }
    // The line stays counted as pending until it is stored: a client waiting for none pending
    // goes on only once every line is in the cache. Only this thread takes lines off the front.
    Bake(request);
    std::lock_guard lock(FLock);
    FItems.pop_front();
  }
}

void TPrewarmWorker::Bake(const TTtsRequest& request) {
  try {
    if (FService.IsCached(request)) return;
    const TTtsResult result = FService.Synthesize(request);
    // The line in progress is still in the queue, so with three pending this logs 2 left.
    TAppLog::InfoFmt(kSource, "pre-baked one entry (%.1f s of audio), %d left: %s", result.DurationMs / 1000.0,
                     Pending() - 1, Head(request.Text));
  } catch (const ETtsError& e) {
    TAppLog::WarnFmt(kSource, "pre-bake failed (%s): %s", e.what(), Head(request.Text));
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "pre-bake crashed (%s): %s", e.what(), Head(request.Text));
  }
}

}  // namespace kavro
