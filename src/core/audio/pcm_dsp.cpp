/*
 * Changes the speed, rate and level of mono sample buffers. Speed by resampling and rate
 * conversion share one linear interpolator and differ in the step and in the rate put on the
 * result, while peak scaling measures first and then goes through the plain gain. Speeds and gains
 * within 0.001 of 1 return early and leave the samples untouched.
 */
#include "audio/pcm_dsp.h"

#include <algorithm>
#include <cmath>

#include "types/names.h"

namespace kavro {
namespace {

// Output sample i reads the source at position i * step; past the end the last sample repeats.
std::vector<float> Interpolate(const std::vector<float>& src, float step) {
  // Both callers have already returned on an empty source, which reading src[length - 1] relies
  // on.
  const std::size_t length = src.size();
  // 1000 samples at step 2 give 500 outputs; a source shorter than one step still gives one.
  const long long wanted = RoundEven(static_cast<double>(length) / step);
  const std::size_t n = static_cast<std::size_t>(std::max<long long>(1, wanted));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(static_cast<double>(i) * step);
    const std::size_t k = static_cast<std::size_t>(x);
    const double f = static_cast<double>(x) - static_cast<double>(k);
    out[i] = k + 1 < length ? static_cast<float>(src[k] * (1.0 - f) + src[k + 1] * f) : src[length - 1];
  }
  return out;
}

}  // namespace

TPcmBuffer SpeedResample(const TPcmBuffer& pcm, float speed) {
  speed = ClampSpeed(speed);
  if (pcm.Data.empty() || std::fabs(speed - 1.0f) <= 0.001f) return pcm;
  return TPcmBuffer{Interpolate(pcm.Data, speed), pcm.SampleRate};
}

TPcmBuffer ApplySpeed(const TPcmBuffer& pcm, float speed, TTtsSpeedMode mode) {
  return mode == smLocalResample ? SpeedResample(pcm, speed) : TimeStretch(pcm, speed);
}

TPcmBuffer Resample(const TPcmBuffer& pcm, int sampleRate) {
  if (sampleRate <= 0 || pcm.SampleRate <= 0 || sampleRate == pcm.SampleRate) return pcm;
  if (pcm.Data.empty()) return TPcmBuffer{{}, sampleRate};
  const float step = static_cast<float>(static_cast<double>(pcm.SampleRate) / sampleRate);
  return TPcmBuffer{Interpolate(pcm.Data, step), sampleRate};
}

void ApplyGain(TPcmBuffer& pcm, float factor) {
  if (std::fabs(factor - 1.0f) <= 0.001f) return;
  for (float& x : pcm.Data) x = static_cast<float>(static_cast<double>(x) * factor);
}

void ScalePeakTo(TPcmBuffer& pcm, float target) {
  float peak = 0;
  for (float x : pcm.Data) peak = std::max(peak, std::fabs(x));
  // A near-silent buffer would otherwise get an enormous gain that lifts only noise.
  if (peak < 0.00001f) return;
  ApplyGain(pcm, static_cast<float>(static_cast<double>(target) / peak));
}

void FadeEdges(TPcmBuffer& pcm, int ms) {
  const std::size_t length = pcm.Data.size();
  if (length == 0 || pcm.SampleRate <= 0) return;
  const long long wanted = RoundEven(static_cast<double>(pcm.SampleRate) * ms / 1000.0);
  // Half the length is the limit so the two ramps cannot overlap; a negative `ms` gives no fade.
  // With m = 4 the gains are 0, 0.25, 0.5 and 0.75.
  const std::size_t m = static_cast<std::size_t>(std::clamp<long long>(wanted, 0, static_cast<long long>(length / 2)));
  for (std::size_t i = 0; i < m; ++i) {
    const double gain = static_cast<double>(i) / static_cast<double>(m);
    pcm.Data[i] = static_cast<float>(pcm.Data[i] * gain);
    pcm.Data[length - 1 - i] = static_cast<float>(pcm.Data[length - 1 - i] * gain);
  }
}

}  // namespace kavro
