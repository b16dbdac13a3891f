/*
 * Gathers callers that wait for the same key into one flight, so that the work is done once. Join
 * tells the first caller to lead, and Land hands back the waiters still there. Expire and Land
 * both take entries out under FLock, so a waiter is answered by one of them only.
 */
#include "service/flight_table.h"

#include <algorithm>

namespace kavro {

bool TFlightTable::Join(const std::string& key, TFlightWaiter waiter, int timeoutMs,
                        std::function<std::exception_ptr()> timeout) {
  std::lock_guard lock(FLock);
  const int id = ++FNextId;
  // The key is new only for the first caller, who becomes the leader.
  auto [it, lead] = FFlights.try_emplace(key);
  it->second.push_back(TEntry{std::move(waiter), nullptr, id});
  // Armed under the lock, so that it cannot expire before its entry is there.
  it->second.back().Timer = FPool.After(timeoutMs, [this, key, id, timeout = std::move(timeout)] { Expire(key, id, timeout); });
  return lead;
}

void TFlightTable::Expire(const std::string& key, int id, const std::function<std::exception_ptr()>& timeout) {
  TAnswerDone done;
  {
    std::lock_guard lock(FLock);
    const auto flight = FFlights.find(key);
    if (flight == FFlights.end()) return;
    auto& entries = flight->second;
    // The id keeps a late timer from ending another waiter, even in a newer flight under the same
    // key.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) { return e.Id == id; });
    if (it == entries.end()) return;
    done = std::move(it->Waiter.Done);
    entries.erase(it);
    // The flight goes on without waiters: its leader still lands it and the line is cached.
  }
  // Called after the lock is released, so the callback may use this table again.
  done(nullptr, timeout());
}

std::vector<TFlightWaiter> TFlightTable::Land(const std::string& key) {
  std::vector<TEntry> entries;
  {
    std::lock_guard lock(FLock);
    const auto flight = FFlights.find(key);
    if (flight == FFlights.end()) return {};
    entries = std::move(flight->second);
    FFlights.erase(flight);
  }
  std::vector<TFlightWaiter> waiters;
  for (auto& e : entries) {
    // A timer already firing is harmless: Expire no longer finds its entry and returns.
    e.Timer->Cancel();
    waiters.push_back(std::move(e.Waiter));
  }
  return waiters;
}

int TFlightTable::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FFlights.size());
}

}  // namespace kavro
