#include "audio/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

namespace kavro {
namespace {

constexpr double kLookAheadMs = 5.0;
constexpr double kReleaseMs = 80.0;
// Limiting lowers loudness a little; a few rounds of make-up gain bring it back.
constexpr int kRounds = 4;
constexpr double kCloseEnoughLu = 0.1;

double DbToGain(double db) { return std::pow(10.0, db / 20.0); }

// Gain per sample that keeps every sample under `ceiling`: reductions start one look-ahead
// before a peak, ramp down over it, and recover slowly afterwards.
std::vector<float> LimiterGain(const std::vector<float>& x, int rate, double ceiling) {
  const std::size_t n = x.size();
  const std::size_t ahead = std::max<std::size_t>(1, static_cast<std::size_t>(rate * kLookAheadMs / 1000.0));
  std::vector<float> need(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::fabs(x[i]);
    need[i] = a > ceiling ? static_cast<float>(ceiling / a) : 1.0f;
  }
  // The smallest need over [i, i + ahead], with a monotonic queue.
  std::vector<float> held(n);
  std::deque<std::size_t> window;
  for (std::size_t j = 0, i = 0; i < n; ++i) {
    for (; j < n && j <= i + ahead; ++j) {
      while (!window.empty() && need[window.back()] >= need[j]) window.pop_back();
      window.push_back(j);
    }
    while (window.front() < i) window.pop_front();
    held[i] = need[window.front()];
  }
  // Slow recovery after a reduction.
  const float release = static_cast<float>(1.0 - std::exp(-1.0 / (rate * kReleaseMs / 1000.0)));
  float level = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    level = std::min(held[i], level + (1.0f - level) * release);
    held[i] = level;
  }
  // A moving average over the look-ahead smooths the way down; since every gain in the window
  // already covers the peak ahead of it, the average does too.
  std::vector<float> gain(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += held[i];
    if (i >= ahead) sum -= held[i - ahead];
    gain[i] = static_cast<float>(sum / static_cast<double>(std::min(i + 1, ahead)));
  }
  return gain;
}

void Scale(TPcmBuffer& pcm, double factor) {
  for (float& s : pcm.Data) s = static_cast<float>(s * factor);
}

}  // namespace

TLoudness MeasureLoudness(const TPcmBuffer& pcm) {
  TLoudness result{-HUGE_VAL, -HUGE_VAL};
  if (pcm.Data.empty() || pcm.SampleRate <= 0) return result;
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(
      ebur128_init(1, static_cast<unsigned long>(pcm.SampleRate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK),
      [](ebur128_state* s) { ebur128_destroy(&s); });
  if (!state) return result;
  // One channel weighted 1.0, as meters read a mono file: a mono answer is not counted as
  // a pair of speakers (that would read 3 dB louder than operators measure).
  ebur128_set_channel(state.get(), 0, EBUR128_CENTER);
  ebur128_add_frames_float(state.get(), pcm.Data.data(), pcm.Data.size());
  double lufs = -HUGE_VAL, peak = 0;
  if (ebur128_loudness_global(state.get(), &lufs) == EBUR128_SUCCESS) result.IntegratedLufs = lufs;
  if (ebur128_true_peak(state.get(), 0, &peak) == EBUR128_SUCCESS && peak > 0) result.TruePeakDbtp = 20 * std::log10(peak);
  return result;
}

TLoudness LevelLoudness(TPcmBuffer& pcm, double targetLufs, double ceilingDbtp) {
  TLoudness now = MeasureLoudness(pcm);
  if (!std::isfinite(now.IntegratedLufs)) return now;
  const std::vector<float> original = pcm.Data;
  double gainDb = targetLufs - now.IntegratedLufs;
  for (int round = 0; round < kRounds; ++round) {
    pcm.Data = original;
    Scale(pcm, DbToGain(gainDb));
    // Samples are held a little under the ceiling, since true peaks lie between them.
    const std::vector<float> gain = LimiterGain(pcm.Data, pcm.SampleRate, DbToGain(ceilingDbtp - 0.5));
    for (std::size_t i = 0; i < pcm.Data.size(); ++i) pcm.Data[i] *= gain[i];
    now = MeasureLoudness(pcm);
    if (now.TruePeakDbtp > ceilingDbtp) {
      Scale(pcm, DbToGain(ceilingDbtp - now.TruePeakDbtp));
      now = MeasureLoudness(pcm);
    }
    const double missing = targetLufs - now.IntegratedLufs;
    if (std::fabs(missing) <= kCloseEnoughLu || !std::isfinite(missing)) break;
    gainDb += missing;
  }
  return now;
}

}  // namespace kavro
