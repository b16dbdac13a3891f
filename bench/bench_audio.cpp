// Time-stretch and rate conversion against SoundTouch and libsoxr on the same speech.
#include <benchmark/benchmark.h>

#include "platform/memory.h"
#include <soundtouch/SoundTouch.h>
#include <soxr.h>

#include <map>
#include <stdexcept>

#include "audio/loudness.h"
#include "audio/pcm_dsp.h"
#include "audio/wav.h"

namespace {

using kavro::TPcmBuffer;

// The output buffer must be big enough beforehand, so it is sized by the rate ratio with 64
// samples to spare: 240000 samples from 24000 to 44100 Hz get 441000 + 64. `done` is the count
// really written, and the last resize cuts off the rest.
std::vector<float> SoxrConvert(const std::vector<float>& in, double from, double to) {
  std::vector<float> out(static_cast<std::size_t>(in.size() * to / from) + 64);
  std::size_t done = 0;
  soxr_error_t err = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, nullptr,
                                  nullptr, nullptr);
  if (err) throw std::runtime_error(err);
  out.resize(done);
  return out;
}

// espeak speech converted to `rate` and cut (or padded) to `seconds`.
const TPcmBuffer& Speech(int rate, int seconds) {
  // Clips are made on first use and kept by rate and length, so reading and converting the file
  // stays outside the timed loops. References handed out stay valid as clips are added, because
  // std::map does not move its elements.
  static std::map<std::pair<int, int>, TPcmBuffer> clips;
  auto& clip = clips[{rate, seconds}];
  if (clip.Data.empty()) {
    TPcmBuffer wav;
    if (!kavro::ParseWav(kavro::ReadFileBytes(KAVRO_SPEECH_WAV), wav)) throw std::runtime_error("no speech clip");
    clip.Data = SoxrConvert(wav.Data, wav.SampleRate, rate);
    clip.Data.resize(static_cast<std::size_t>(rate) * seconds, 0.0f);
    clip.SampleRate = rate;
  }
  return clip;
}

void BM_TimeStretch(benchmark::State& state) {
  // Benchmark arguments are integers, so the speed comes in tenths: 15 is 1.5 and 5 is 0.5.
  const float speed = static_cast<float>(state.range(0)) / 10.0f;
  const TPcmBuffer& clip = Speech(44100, 3);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::TimeStretch(clip, speed));
}

void BM_SoundTouchTempo(benchmark::State& state) {
  const float speed = static_cast<float>(state.range(0)) / 10.0f;
  const TPcmBuffer& clip = Speech(44100, 3);
  // Slowing down lengthens the output: at 0.5 the 132300 samples need 264600, and one more second
  // of room makes 308700.
  std::vector<soundtouch::SAMPLETYPE> out(static_cast<std::size_t>(clip.Data.size() / speed) + 44100);
  for (auto _ : state) {
    // A new object for each pass, so no samples carry over; its setup is part of the measured
    // time.
    soundtouch::SoundTouch st;
    st.setSampleRate(44100);
    st.setChannels(1);
    st.setTempo(speed);
    st.putSamples(clip.Data.data(), static_cast<unsigned>(clip.Data.size()));
    // Pushes out the samples still held inside, which would otherwise be missing from the total.
    st.flush();
    std::size_t total = 0;
    while (unsigned got = st.receiveSamples(out.data() + total, static_cast<unsigned>(out.size() - total))) total += got;
    benchmark::DoNotOptimize(total);
  }
}

void BM_Resample24To44(benchmark::State& state) {
  const TPcmBuffer& clip = Speech(24000, 10);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::Resample(clip, 44100));
}

void BM_Soxr24To44(benchmark::State& state) {
  const TPcmBuffer& clip = Speech(24000, 10);
  for (auto _ : state) benchmark::DoNotOptimize(SoxrConvert(clip.Data, 24000, 44100));
}

// Levelling 10 s of speech to -16 LUFS under a -1 dBTP ceiling, against one measurement of
// the same audio by libebur128 (integrated loudness and true peak), the reference.
void BM_LevelLoudness(benchmark::State& state) {
  const TPcmBuffer& clip = Speech(44100, 10);
  for (auto _ : state) {
    // Levelling works in place, so each pass starts from a fresh copy and not from audio already
    // levelled. The copy is timed too.
    TPcmBuffer pcm = clip;
    benchmark::DoNotOptimize(kavro::LevelLoudness(pcm, -16, -1));
  }
}

void BM_MeasureLoudness(benchmark::State& state) {
  const TPcmBuffer& clip = Speech(44100, 10);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::MeasureLoudness(clip));
}

}  // namespace

BENCHMARK(BM_LevelLoudness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureLoudness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeStretch)->Arg(15)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoundTouchTempo)->Arg(15)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample24To44)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr24To44)->Unit(benchmark::kMillisecond);
