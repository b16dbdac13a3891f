/*
 * Changes duration while keeping pitch by overlapping windowed source frames at a fixed output
 * hop. TimeStretch moves a nominal source position on by hop times speed, and after the first
 * frame asks the search object which start near that position best matches the output laid down so
 * far. The search object keeps its FFT buffers and plans from hop to hop, so one object serves one
 * stretch at a time, and it refers to the source vector, which must outlive it.
 */
#include "audio/time_stretch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include <fftw3.h>

#include "audio/pcm_dsp.h"
#include "types/names.h"

namespace kavro {
namespace {

// FFTW's planner is not re-entrant; executing a plan is.
std::mutex gPlannerLock;  // guards every FFTW plan creation and destruction

int PowerOfTwoAtLeast(int n) {
  int size = 1;
  while (size < n) size <<= 1;
  return size;
}

}  // namespace

// The FFT has to hold the longest segment, 2 * radius + halfWindow samples, or the circular
// correlation would wrap into the lags that are read. At 24,000 Hz the half window is 480 and the
// radius 192, so 865 rounds up to 1024.
TWsolaSearch::TWsolaSearch(const std::vector<float>& src, int halfWindow, int radius)
    : FSrc(src), FHalf(halfWindow), FRadius(radius), FSize(PowerOfTwoAtLeast(2 * radius + halfWindow + 1)) {
  const std::size_t bins = static_cast<std::size_t>(FSize / 2 + 1);
  FSrcBuf = fftw_alloc_real(static_cast<std::size_t>(FSize));
  FOutBuf = fftw_alloc_real(static_cast<std::size_t>(FSize));
  FSrcSpec = fftw_alloc_complex(bins);
  FOutSpec = fftw_alloc_complex(bins);
  std::lock_guard lock(gPlannerLock);
  // FFTW_ESTIMATE plans without running trial transforms. The forward plan is also executed on
  // FOutBuf, which FFTW permits because both buffers come from its own allocator and share their
  // alignment.
  FForward = fftw_plan_dft_r2c_1d(FSize, FSrcBuf, static_cast<fftw_complex*>(FSrcSpec), FFTW_ESTIMATE);
  FBackward = fftw_plan_dft_c2r_1d(FSize, static_cast<fftw_complex*>(FSrcSpec), FSrcBuf, FFTW_ESTIMATE);
}

TWsolaSearch::~TWsolaSearch() {
  {
    std::lock_guard lock(gPlannerLock);
    fftw_destroy_plan(static_cast<fftw_plan>(FForward));
    fftw_destroy_plan(static_cast<fftw_plan>(FBackward));
  }
  fftw_free(FSrcBuf);
  fftw_free(FOutBuf);
  fftw_free(FSrcSpec);
  fftw_free(FOutSpec);
}

double TWsolaSearch::ExactScore(long long candidate, const float* outHalf) const {
  const float* s = FSrc.data() + candidate;
  double dot = 0, energy = 0;
  for (int i = 0; i < FHalf; ++i) {
    dot += static_cast<double>(s[i]) * outHalf[i];
    energy += static_cast<double>(s[i]) * s[i];
  }
  // The small constant keeps a silent candidate from dividing by zero. The energy of `outHalf` is
  // left out because it is the same for every candidate and cannot change their order.
  return dot / std::sqrt(1e-6 + energy);
}

long long TWsolaSearch::BestStart(long long nominal, const float* outHalf) {
  const long long length = static_cast<long long>(FSrc.size());
  const long long first = std::max(0LL, nominal - FRadius);
  // The last candidate must still have a full half window of source after it.
  const long long last = std::min(nominal + FRadius, length - FHalf);
  if (first > last) return nominal;

  double outEnergy = 0;
  for (int i = 0; i < FHalf; ++i) outEnergy += static_cast<double>(outHalf[i]) * outHalf[i];
  // Against silence every score is zero and the first candidate wins.
  if (outEnergy == 0) return first;

  // Correlation of every candidate by FFT: spectrum(src) x conj(spectrum(out)).
  const int count = static_cast<int>(last - first) + 1;
  // Neighbouring candidates overlap, so 385 of them with a half window of 480 touch only 864
  // samples.
  const int segment = count + FHalf - 1;
  std::fill(FSrcBuf, FSrcBuf + FSize, 0.0);
  std::fill(FOutBuf, FOutBuf + FSize, 0.0);
  std::copy(FSrc.data() + first, FSrc.data() + first + segment, FSrcBuf);
  std::copy(outHalf, outHalf + FHalf, FOutBuf);
  auto* srcSpec = static_cast<fftw_complex*>(FSrcSpec);
  auto* outSpec = static_cast<fftw_complex*>(FOutSpec);
  fftw_execute_dft_r2c(static_cast<fftw_plan>(FForward), FSrcBuf, srcSpec);
  fftw_execute_dft_r2c(static_cast<fftw_plan>(FForward), FOutBuf, outSpec);
  for (int k = 0; k <= FSize / 2; ++k) {
    const double re = srcSpec[k][0] * outSpec[k][0] + srcSpec[k][1] * outSpec[k][1];
    const double im = srcSpec[k][1] * outSpec[k][0] - srcSpec[k][0] * outSpec[k][1];
    srcSpec[k][0] = re;
    srcSpec[k][1] = im;
  }
  // FSrcBuf now holds the correlation at lag d, scaled up by FSize because FFTW does not
  // normalise; the score below divides that out.
  fftw_execute_dft_c2r(static_cast<fftw_plan>(FBackward), srcSpec, FSrcBuf);

  // Estimated scores, with the energy term sliding along the candidates.
  FApprox.resize(static_cast<std::size_t>(count));
  const float* s = FSrc.data() + first;
  double energy = 0, maxEnergy = 0, best = -DBL_MAX;
  for (int i = 0; i < FHalf; ++i) energy += static_cast<double>(s[i]) * s[i];
  for (int d = 0; d < count; ++d) {
    // Adds the sample that enters the half window and drops the one that leaves. Rounding can push
    // the sum just below zero, hence the clamp before the square root.
    if (d > 0) energy += static_cast<double>(s[d + FHalf - 1]) * s[d + FHalf - 1] - static_cast<double>(s[d - 1]) * s[d - 1];
    energy = std::max(energy, 0.0);
    maxEnergy = std::max(maxEnergy, energy);
    FApprox[d] = FSrcBuf[d] / FSize / std::sqrt(1e-6 + energy);
    best = std::max(best, FApprox[d]);
  }

  // Bound of the estimate's error (FFT round-off, sliding energy) plus the Single rounding
  // of the scores; every candidate that could still win is scored exactly.
  const double tolerance = 1e-6 * std::fabs(best) + 1e-9 * std::sqrt(outEnergy * maxEnergy) + 1e-300;
  long long bestStart = nominal;
  float bestScore = -FLT_MAX;
  for (int d = 0; d < count; ++d) {
    // Twice the tolerance, since this estimate and the best one may each be off by one.
    if (FApprox[d] < best - 2 * tolerance) continue;
    const float score = static_cast<float>(ExactScore(first + d, outHalf));
    // The strict comparison keeps the earliest candidate on a tie.
    if (score > bestScore) {
      bestScore = score;
      bestStart = first + d;
    }
  }
  return bestStart;
}

TPcmBuffer TimeStretch(const TPcmBuffer& pcm, float speed) {
  if (pcm.Data.empty() || pcm.SampleRate <= 0) return pcm;
  speed = ClampSpeed(speed);
  if (std::fabs(speed - 1.0f) <= 0.01f) return pcm;

  const int rate = pcm.SampleRate;
  const int window = static_cast<int>(std::max<long long>(128, RoundEven(rate * 0.04)));
  const int hop = window / 2;
  // At 24,000 Hz and speed 1.5 the source moves 720 samples for every 480 written.
  const long long advance = std::max<long long>(1, RoundEven(hop * static_cast<double>(speed)));
  const int radius = static_cast<int>(std::max<long long>(1, RoundEven(rate * 0.008)));
  const std::vector<float>& src = pcm.Data;
  const long long length = static_cast<long long>(src.size());
  // Too short for one window with room to search on both sides, so here the pitch does follow the
  // speed.
  if (length < 2LL * radius + window) return SpeedResample(pcm, speed);

  std::vector<double> hann(static_cast<std::size_t>(window));
  // At half-window hops two neighbouring windows add up to almost exactly 1, so the output needs
  // no division by the window sum.
  for (int i = 0; i < window; ++i) hann[i] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / (window - 1)));

  const long long outLength = window + RoundEven(static_cast<double>(length) / speed);
  std::vector<float> out(static_cast<std::size_t>(outLength), 0.0f);
  TWsolaSearch search(src, hop, radius);
  long long p = 0, q = 0;
  // The first test keeps a frame that starts a full radius late inside the source; the second
  // keeps its writes inside `out`.
  while (p + window + radius < length && q + window <= outLength) {
    const long long start = q == 0 ? p : search.BestStart(p, out.data() + q);
    float* o = out.data() + q;
    const float* s = src.data() + start;
    for (int i = 0; i < window; ++i) o[i] = static_cast<float>(o[i] + static_cast<double>(s[i]) * hann[i]);
    p += advance;
    q += hop;
  }
  // `q` is already one hop past the last frame's start, so q + hop is where that frame ends; the
  // unused zeros behind it are cut.
  out.resize(static_cast<std::size_t>(std::min(q + hop, outLength)));
  return TPcmBuffer{std::move(out), rate};
}

}  // namespace kavro
