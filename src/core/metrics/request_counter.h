#pragma once
// Answers counted by route and status, for the metrics page.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kavro {

class TRequestCounter {
 public:
  void Count(const std::string& route, int status);
  std::map<std::pair<std::string, int>, std::int64_t> Snapshot() const;

 private:
  mutable std::mutex FLock;  // guards FCounts
  std::map<std::pair<std::string, int>, std::int64_t> FCounts;
};

}  // namespace kavro
