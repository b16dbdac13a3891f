#pragma once
// Writes the Prometheus text exposition format: each family with its HELP and TYPE lines,
// then its samples, label values escaped.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavro {

using TLabels = std::vector<std::pair<std::string, std::string>>;

class TPrometheusText {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void Family(const std::string& name, const std::string& type, const std::string& help);
  void Sample(const std::string& name, double value, const TLabels& labels = {});
  // A family of one unlabelled sample.
  void Single(const std::string& name, const std::string& type, const std::string& help, double value);
  // A histogram's buckets (counts per upper bound, not yet cumulative), sum and count.
  void Histogram(const std::string& name, const std::vector<double>& bounds, const std::vector<std::int64_t>& counts,
                 double sum);
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

}  // namespace kavro
