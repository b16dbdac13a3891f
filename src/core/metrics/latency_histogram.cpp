#include "metrics/latency_histogram.h"

namespace kavro {

const std::vector<double>& TLatencyHistogram::Bounds() {
  // From a cached retiming to a long line on a slow processor.
  static const std::vector<double> bounds{0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 30, 60};
  return bounds;
}

void TLatencyHistogram::Observe(int ms) {
  const double seconds = ms / 1000.0;
  std::size_t bucket = 0;
  while (bucket < kBuckets && seconds > Bounds()[bucket]) ++bucket;
  ++FCounts[bucket];
  FSumMs += ms;
}

std::vector<std::int64_t> TLatencyHistogram::Counts() const {
  std::vector<std::int64_t> counts;
  for (const auto& c : FCounts) counts.push_back(c.load());
  return counts;
}

}  // namespace kavro
