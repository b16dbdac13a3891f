/*
 * Lets identical requests share one piece of work, keyed by line. Join files a waiter and arms its
 * timer; after that either Finish or Expire removes the entry under the lock, so each waiter is
 * answered by one side only. Callbacks run after the lock is released.
 */
#include "service/request_merger.h"

#include <algorithm>

namespace kavro {

bool TRequestMerger::Join(const std::string& key, TMergeWaiter waiter, int timeoutMs,
                        std::function<std::exception_ptr()> timeout) {
  std::lock_guard lock(FLock);
  const int id = ++FNextId;
  auto [it, lead] = FLines.try_emplace(key);
  it->second.push_back(TEntry{std::move(waiter), nullptr, id});
  // Armed under the lock, so that it cannot expire before its entry is there.
  it->second.back().Timer = FPool.After(timeoutMs, [this, key, id, timeout = std::move(timeout)] { Expire(key, id, timeout); });
  return lead;
}

void TRequestMerger::Expire(const std::string& key, int id, const std::function<std::exception_ptr()>& timeout) {
  TAnswerDone done;
  {
    std::lock_guard lock(FLock);
    const auto line = FLines.find(key);
    if (line == FLines.end()) return;
    auto& entries = line->second;
    // Searched by id, since positions shift as entries leave. A late timer also finds nothing in a
    // new line under the same key, whose entries have higher ids.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) { return e.Id == id; });
    if (it == entries.end()) return;
    done = std::move(it->Waiter.Done);
    entries.erase(it);
    // The line goes on without waiters: its leader still finishes it and the line is cached.
  }
  done(nullptr, timeout());
}

std::vector<TMergeWaiter> TRequestMerger::Finish(const std::string& key) {
  std::vector<TEntry> entries;
  {
    std::lock_guard lock(FLock);
    const auto line = FLines.find(key);
    if (line == FLines.end()) return {};
    entries = std::move(line->second);
    FLines.erase(line);
  }
  std::vector<TMergeWaiter> waiters;
  for (auto& e : entries) {
    // A timer that fires despite this finds its entry gone in Expire and does nothing.
    e.Timer->Cancel();
    waiters.push_back(std::move(e.Waiter));
  }
  return waiters;
}

int TRequestMerger::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FLines.size());
}

}  // namespace kavro
