/*
 * Keeps one counter per route and status pair, starting from zero at first use, and holds the lock
 * both to count and to copy the whole map out.
 */
#include "metrics/request_counter.h"

namespace kavro {

void TRequestCounter::Count(const std::string& route, int status) {
  std::lock_guard lock(FLock);
  ++FCounts[{route, status}];
}

std::map<std::pair<std::string, int>, std::int64_t> TRequestCounter::Snapshot() const {
  std::lock_guard lock(FLock);
  return FCounts;
}

}  // namespace kavro
