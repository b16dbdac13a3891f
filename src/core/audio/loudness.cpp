#include "audio/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

namespace kavro {
namespace {

constexpr double kLookAheadMs = 5.0;
constexpr double kReleaseMs = 80.0;
// Limiting lowers loudness a little; a few rounds of make-up gain bring it back.
constexpr int kRounds = 6;
constexpr double kCloseEnoughLu = 0.1;
// Samples are held this far under the ceiling, since true peaks lie between them.
constexpr double kSampleMarginDb = 0.5;
// The true peak is interpolated only where it may come within this much of the ceiling.
constexpr double kTruePeakFloorDb = 6.0;
constexpr int kInterpolationTaps = 49;
constexpr std::size_t kPeakBlock = 64;

double DbToGain(double db) { return std::pow(10.0, db / 20.0); }

// Holds every sample under `ceiling`: reductions start one look-ahead before a peak, ramp
// down over it, and recover slowly afterwards. Only samples over the ceiling enter the
// look-ahead window, so a stretch without them costs a comparison per sample.
// Returns the share of the energy the limiting kept.
double ApplyLimiter(std::vector<float>& x, int rate, double ceiling) {
  const std::size_t n = x.size();
  const std::size_t ahead = std::max<std::size_t>(1, static_cast<std::size_t>(rate * kLookAheadMs / 1000.0));
  const auto need = [&](std::size_t j) { return static_cast<float>(ceiling / std::fabs(x[j])); };
  const float top = static_cast<float>(ceiling);
  // The samples over the ceiling within [i, i + ahead], their needs rising from the front.
  std::deque<std::pair<std::size_t, float>> window;
  // The reduction (1 - gain) decays by this much per sample once the peak has passed.
  const float keep = static_cast<float>(std::exp(-1.0 / (rate * kReleaseMs / 1000.0)));
  float reduction = 0.0f;
  // A moving average over the look-ahead smooths the way down; since every gain in the window
  // already covers the peak ahead of it, the average does too.
  std::vector<float> recent(ahead, 1.0f);
  double sum = 0;
  const double share = 1.0 / static_cast<double>(ahead);
  double energyBefore = 0, energyAfter = 0;
  for (std::size_t j = 0, i = 0, slot = 0; i < n; ++i) {
    for (; j < n && j <= i + ahead; ++j) {
      if (std::fabs(x[j]) <= top) continue;
      const float want = need(j);
      while (!window.empty() && window.back().second >= want) window.pop_back();
      window.emplace_back(j, want);
    }
    while (!window.empty() && window.front().first < i) window.pop_front();
    const float held = window.empty() ? 1.0f : window.front().second;
    reduction = std::max(1.0f - held, reduction * keep);
    const float level = 1.0f - reduction;
    sum += level - (i >= ahead ? recent[slot] : 0.0f);
    recent[slot] = level;
    slot = slot + 1 == ahead ? 0 : slot + 1;
    const float gain = static_cast<float>(i >= ahead ? sum * share : sum / static_cast<double>(i + 1));
    energyBefore += static_cast<double>(x[i]) * x[i];
    x[i] *= gain;
    energyAfter += static_cast<double>(x[i]) * x[i];
  }
  return energyBefore > 0 ? energyAfter / energyBefore : 1.0;
}

void Scale(TPcmBuffer& pcm, double factor) {
  const float f = static_cast<float>(factor);
  for (float& s : pcm.Data) s *= f;
}

float AbsMax(const float* from, const float* to) {
  float peak = 0;
  for (; from < to; ++from) peak = std::max(peak, std::fabs(*from));
  return peak;
}

// Holds every sample of `pcm` under `ceiling`; the share of the energy kept, or nothing when
// no sample reached the ceiling.
std::optional<double> Limit(TPcmBuffer& pcm, double ceiling) {
  if (AbsMax(pcm.Data.data(), pcm.Data.data() + pcm.Data.size()) <= ceiling) return std::nullopt;
  return ApplyLimiter(pcm.Data, pcm.SampleRate, ceiling);
}

// The oversampling filter of a true-peak meter: a Hann-windowed sinc split into one phase
// per output between two samples, each phase's taps reversed so that they meet the samples
// in the order they lie.
struct TInterpolator {
  int Taps = 0;  // per phase
  std::vector<std::vector<float>> Phases;  // phases 1 .. Factor - 1; phase 0 is the sample itself
  double Reach = 0;  // the most a phase can make of samples that stay within +-1
};

TInterpolator MakeInterpolator(int factor) {
  TInterpolator filter;
  filter.Taps = (kInterpolationTaps + factor - 1) / factor;
  filter.Phases.assign(static_cast<std::size_t>(factor - 1), std::vector<float>(static_cast<std::size_t>(filter.Taps)));
  for (int j = 0; j < kInterpolationTaps; ++j) {
    const double m = j - (kInterpolationTaps - 1) / 2.0;
    double c = std::fabs(m) > 1e-9 ? std::sin(m * M_PI / factor) / (m * M_PI / factor) : 1.0;
    c *= 0.5 * (1 - std::cos(2 * M_PI * j / (kInterpolationTaps - 1)));
    if (j % factor == 0) continue;
    filter.Phases[static_cast<std::size_t>(j % factor - 1)][static_cast<std::size_t>(filter.Taps - 1 - j / factor)] =
        static_cast<float>(c);
  }
  for (const auto& phase : filter.Phases) {
    double sum = 0;
    for (const float c : phase) sum += std::fabs(c);
    filter.Reach = std::max(filter.Reach, sum);
  }
  return filter;
}

const TInterpolator& InterpolatorFor(int rate) {
  static const TInterpolator four = MakeInterpolator(4), two = MakeInterpolator(2);
  return rate < 96000 ? four : two;
}

// A meter of one channel fed with `pcm`; null for empty audio. The channel weighs 1.0, as
// meters read a mono file: a mono answer is not counted as a pair of speakers (that would
// read 3 dB louder than operators measure).
std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> MeterOf(const TPcmBuffer& pcm, int mode) {
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(nullptr, [](ebur128_state* s) { ebur128_destroy(&s); });
  if (pcm.Data.empty() || pcm.SampleRate <= 0) return state;
  state.reset(ebur128_init(1, static_cast<unsigned long>(pcm.SampleRate), mode));
  if (!state) return state;
  ebur128_set_channel(state.get(), 0, EBUR128_CENTER);
  ebur128_add_frames_float(state.get(), pcm.Data.data(), pcm.Data.size());
  return state;
}

}  // namespace

TLoudness MeasureLoudness(const TPcmBuffer& pcm) {
  TLoudness result{-HUGE_VAL, -HUGE_VAL};
  const auto state = MeterOf(pcm, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!state) return result;
  double lufs = -HUGE_VAL, peak = 0;
  if (ebur128_loudness_global(state.get(), &lufs) == EBUR128_SUCCESS) result.IntegratedLufs = lufs;
  if (ebur128_true_peak(state.get(), 0, &peak) == EBUR128_SUCCESS && peak > 0) result.TruePeakDbtp = 20 * std::log10(peak);
  return result;
}

double IntegratedLoudness(const TPcmBuffer& pcm) {
  const auto state = MeterOf(pcm, EBUR128_MODE_I);
  double lufs = -HUGE_VAL;
  return state && ebur128_loudness_global(state.get(), &lufs) == EBUR128_SUCCESS ? lufs : -HUGE_VAL;
}

double TruePeakDbtp(const TPcmBuffer& pcm, double floorDbtp) {
  const std::size_t n = pcm.Data.size();
  if (n == 0) return -HUGE_VAL;
  const TInterpolator& filter = InterpolatorFor(pcm.SampleRate);
  const std::size_t taps = static_cast<std::size_t>(filter.Taps);
  // The samples with a phase's length of silence before and after them.
  std::vector<float> x(n + 2 * taps, 0.0f);
  std::copy(pcm.Data.begin(), pcm.Data.end(), x.begin() + static_cast<std::ptrdiff_t>(taps));
  const std::size_t blocks = (x.size() + kPeakBlock - 1) / kPeakBlock;
  std::vector<float> blockPeak(blocks);
  for (std::size_t b = 0; b < blocks; ++b)
    blockPeak[b] = AbsMax(x.data() + b * kPeakBlock, x.data() + std::min(x.size(), (b + 1) * kPeakBlock));
  float peak = *std::max_element(blockPeak.begin(), blockPeak.end());
  const double floor = std::pow(10.0, floorDbtp / 20.0) / filter.Reach;
  // Output i (between x[i] and x[i + 1]) is made of x[i + 1 - taps .. i]: it lies in the
  // same block as its last sample or reaches one block back.
  for (std::size_t b = 0; b < blocks; ++b) {
    if (std::max(blockPeak[b], b > 0 ? blockPeak[b - 1] : 0.0f) <= floor) continue;
    const std::size_t from = std::max(b * kPeakBlock, taps - 1), to = std::min(x.size(), (b + 1) * kPeakBlock);
    // Output i is the phase's taps over x[i + 1 - taps .. i]; summed tap by tap over the
    // whole block, so that the outputs are worked out side by side.
    for (const auto& phase : filter.Phases) {
      float out[kPeakBlock] = {};
      const std::size_t count = to - from;
      for (std::size_t k = 0; k < taps; ++k) {
        const float c = phase[k];
        const float* in = x.data() + from + 1 - taps + k;
        for (std::size_t i = 0; i < count; ++i) out[i] += c * in[i];
      }
      peak = std::max(peak, AbsMax(out, out + count));
    }
  }
  return peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL;
}

TLoudness LevelLoudness(TPcmBuffer& pcm, double targetLufs, double ceilingDbtp, std::optional<double> measuredLufs,
                        bool onlyGuessed) {
  const double floorDbtp = ceilingDbtp - kTruePeakFloorDb;
  double lufs = measuredLufs ? *measuredLufs : IntegratedLoudness(pcm);
  bool lufsKnown = !(measuredLufs && onlyGuessed);
  if (!std::isfinite(lufs)) return {lufs, TruePeakDbtp(pcm, floorDbtp)};
  const std::vector<float> original = pcm.Data;
  double gainDb = targetLufs - lufs;
  double sampleCeilingDb = ceilingDbtp - kSampleMarginDb;
  TLoudness now;
  // The last round's gain and the loudness it reached; NaN before there was one.
  double gainBefore = NAN, lufsBefore = NAN;
  // Limiting lowers the loudness about as much as the energy it takes away. That estimate
  // steers the rounds; the loudness is measured only once a round looks close enough, and
  // what the measurement says the estimate missed corrects the rounds after it.
  double estimateMissed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool last = round + 1 == kRounds;
    if (round > 0) pcm.Data = original;
    Scale(pcm, DbToGain(gainDb));
    const std::optional<double> kept = Limit(pcm, DbToGain(sampleCeilingDb));
    double reached = lufs + gainDb;  // exact when nothing was limited and the loudness was known
    if (kept) reached += 10 * std::log10(std::max(*kept, 1e-12));
    if (kept || !lufsKnown) reached += estimateMissed;
    // A guessed loudness is measured in the first round, which may already be the last.
    if (!lufsKnown || (kept && (std::fabs(targetLufs - reached) <= kCloseEnoughLu || last))) {
      const double measured = IntegratedLoudness(pcm);
      if (!kept && !lufsKnown) {  // unlimited: the measurement gives the loudness itself
        lufs = measured - gainDb;
        lufsKnown = true;
        estimateMissed = 0;
      } else {
        estimateMissed += measured - reached;
      }
      reached = measured;
    }
    now.IntegratedLufs = reached;
    const double missing = targetLufs - reached;
    const bool close = std::fabs(missing) <= kCloseEnoughLu || !std::isfinite(missing);
    if (close || last) {
      now.TruePeakDbtp = TruePeakDbtp(pcm, floorDbtp);
      const double over = now.TruePeakDbtp - ceilingDbtp;
      if (over > 0 && !last) {  // a peak between samples: hold the samples lower
        sampleCeilingDb -= over + 0.05;
        gainBefore = lufsBefore = NAN;
        continue;
      }
      if (over > 0) {  // the last round: a plain gain down, which lowers the loudness as much
        Scale(pcm, DbToGain(-over));
        now.IntegratedLufs -= over;
        now.TruePeakDbtp = ceilingDbtp;
      }
      break;
    }
    // Limiting takes back part of any gain added; from the second round on, the loudness
    // each decibel of gain bought last time says how much more to add.
    double step = missing;
    if (std::isfinite(gainBefore) && gainDb != gainBefore) {
      const double bought = (reached - lufsBefore) / (gainDb - gainBefore);
      if (bought > 0.2 && bought < 1.0) step = missing / bought;
    }
    gainBefore = gainDb;
    lufsBefore = reached;
    gainDb += step;
  }
  return now;
}

void GainToLoudness(TPcmBuffer& pcm, double targetLufs, std::optional<double> measuredLufs) {
  const double lufs = measuredLufs ? *measuredLufs : IntegratedLoudness(pcm);
  if (std::isfinite(lufs)) Scale(pcm, DbToGain(targetLufs - lufs));
}

}  // namespace kavro
