#pragma once
// Durations counted into fixed buckets, lock-free, for a Prometheus histogram.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kavro {

class TLatencyHistogram {
 public:
  // Upper bounds in seconds.
  static const std::vector<double>& Bounds();
  void Observe(int ms);
  // Per bucket (not cumulative), the last one past every bound.
  std::vector<std::int64_t> Counts() const;
  double SumSeconds() const { return FSumMs.load() / 1000.0; }

 private:
  static constexpr std::size_t kBuckets = 12;
  std::array<std::atomic<std::int64_t>, kBuckets + 1> FCounts{};
  std::atomic<std::int64_t> FSumMs{0};
};

}  // namespace kavro
