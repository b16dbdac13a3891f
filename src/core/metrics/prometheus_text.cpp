/*
 * Builds a metrics page by appending to one string, FText, so the order of calls is the order of
 * the output. Family writes the header lines and Sample adds lines below them, so a family has to
 * be opened before its samples. Single does both steps, while Histogram writes samples only and
 * leaves the Family call to its caller. Metric names and label keys go out as given; help texts
 * and label values are escaped.
 */
#include "metrics/prometheus_text.h"

#include <cmath>

#include <fmt/format.h>

namespace kavro {
namespace {

std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeHelp(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Number(double value) {
  // Infinities and NaN get the spelling of the exposition format; fmt would print "inf" and "nan".
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

}  // namespace

void TPrometheusText::Family(const std::string& name, const std::string& type, const std::string& help) {
  FText += "# HELP " + name + " " + EscapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
}

void TPrometheusText::Sample(const std::string& name, double value, const TLabels& labels) {
  FText += name;
  if (!labels.empty()) {
    FText += '{';
    for (std::size_t i = 0; i < labels.size(); ++i)
      FText += (i ? "," : "") + labels[i].first + "=\"" + EscapeLabel(labels[i].second) + "\"";
    FText += '}';
  }
  FText += " " + Number(value) + "\n";
}

void TPrometheusText::Single(const std::string& name, const std::string& type, const std::string& help,
                             double value) {
  Family(name, type, help);
  Sample(name, value);
}

void TPrometheusText::Histogram(const std::string& name, const std::vector<double>& bounds,
                                const std::vector<std::int64_t>& counts, double sum) {
  // Turns counts per bucket into running totals: bounds {0.1, 0.5} with counts {2, 3, 1} give 2, 5
  // and, for +Inf, 6.
  std::int64_t running = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    running += i < counts.size() ? counts[i] : 0;
    Sample(name + "_bucket", static_cast<double>(running), {{"le", Number(bounds[i])}});
  }
  // Counts past the last bound are added before the +Inf line, so that bucket and _count stay
  // equal.
  for (std::size_t i = bounds.size(); i < counts.size(); ++i) running += counts[i];
  Sample(name + "_bucket", static_cast<double>(running), {{"le", "+Inf"}});
  Sample(name + "_sum", sum);
  Sample(name + "_count", static_cast<double>(running));
}

}  // namespace kavro
