#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "engine/placeholder_engine.h"

namespace kavro {
namespace {

TPcmBuffer Ramp(std::size_t n, int rate) {
  TPcmBuffer pcm;
  pcm.SampleRate = rate;
  for (std::size_t i = 0; i < n; ++i) pcm.Data.push_back(static_cast<float>(i) / static_cast<float>(n));
  return pcm;
}

// Three seconds of speech-like sound at 44.1 kHz, with pauses.
TPcmBuffer SpeechLike() {
  TPlaceholderEngine engine;
  TS2Params params;
  params.Text = "Flight CA 981, now boarding. Gate 12, please. 请登机";
  TPcmBuffer pcm = engine.Synthesize(params, TVoiceHint{"en", tgFemale, 3, ""});
  pcm.Data.resize(132300, 0.0f);
  return pcm;
}

TPcmBuffer EspeakClip() {
  TPcmBuffer pcm;
  EXPECT_TRUE(ParseWav(ReadFileBytes(KAVRO_FIXTURE_DIR "/speech.wav"), pcm));
  return pcm;
}

// The time-stretch written as plainly as possible: every candidate scored with sequential sums.
TPcmBuffer PlainWsola(const TPcmBuffer& pcm, float speed) {
  const int R = pcm.SampleRate;
  const int W = std::max(128, static_cast<int>(std::nearbyint(R * 0.04)));
  const int H = W / 2;
  const long long A = std::max<long long>(1, std::llrint(std::nearbyint(H * static_cast<double>(speed))));
  const int S = std::max(1, static_cast<int>(std::nearbyint(R * 0.008)));
  const auto& src = pcm.Data;
  const long long L = static_cast<long long>(src.size());
  std::vector<double> w(W);
  for (int i = 0; i < W; ++i) w[i] = 0.5 * (1 - std::cos(2 * M_PI * i / (W - 1)));
  const long long outLen = W + std::llrint(std::nearbyint(L / static_cast<double>(speed)));
  std::vector<float> out(outLen, 0.0f);
  long long p = 0, q = 0;
  while (p + W + S < L && q + W <= outLen) {
    long long start = p;
    if (q > 0) {
      float best = -FLT_MAX;
      for (long long c = p - S; c <= p + S; ++c) {
        if (c < 0 || c + H > L) continue;
        double dot = 0, energy = 0;
        for (int i = 0; i < H; ++i) {
          dot += static_cast<double>(src[c + i]) * out[q + i];
          energy += static_cast<double>(src[c + i]) * src[c + i];
        }
        const float score = static_cast<float>(dot / std::sqrt(1e-6 + energy));
        if (score > best) {
          best = score;
          start = c;
        }
      }
    }
    for (int i = 0; i < W; ++i) out[q + i] = static_cast<float>(out[q + i] + src[start + i] * w[i]);
    p += A;
    q += H;
  }
  out.resize(std::min(q + H, outLen));
  return TPcmBuffer{out, R};
}

TEST(PcmDspTest, TimeStretchLengthsOfAThreeSecondClip) {
  const TPcmBuffer clip = SpeechLike();
  ASSERT_EQ(clip.Data.size(), 132300u);
  EXPECT_EQ(TimeStretch(clip, 1.5f).Data.size(), 88200u);
  EXPECT_EQ(TimeStretch(clip, 0.5f).Data.size(), 261954u);
  EXPECT_EQ(TimeStretch(clip, 1.5f).SampleRate, 44100);
  EXPECT_EQ(TimeStretch(clip, 1.005f).Data, clip.Data);
  EXPECT_EQ(TimeStretch(clip, 0.0f).Data, clip.Data);  // speed 0 means normal speed
  EXPECT_EQ(TimeStretch(clip, 5.0f).Data.size(), TimeStretch(clip, 2.0f).Data.size());
}

TEST(PcmDspTest, TimeStretchChoosesTheFramesOfThePlainSearch) {
  const struct {
    const char* name;
    TPcmBuffer pcm;
  } clips[] = {{"placeholder 44.1 kHz", SpeechLike()}, {"espeak 22.05 kHz", EspeakClip()}};
  for (const auto& clip : clips) {
    for (float speed : {1.5f, 0.5f, 0.8f, 2.0f}) {
      SCOPED_TRACE(std::string(clip.name) + " x" + std::to_string(speed));
      const TPcmBuffer fast = TimeStretch(clip.pcm, speed);
      const TPcmBuffer plain = PlainWsola(clip.pcm, speed);
      ASSERT_EQ(fast.Data.size(), plain.Data.size());
      EXPECT_TRUE(fast.Data == plain.Data);
    }
  }
}

TEST(PcmDspTest, ShortClipsFallBackToResampling) {
  const TPcmBuffer shortClip = Ramp(2469, 44100);
  EXPECT_EQ(TimeStretch(shortClip, 2.0f).Data, SpeedResample(shortClip, 2.0f).Data);
  EXPECT_EQ(TimeStretch(shortClip, 2.0f).Data.size(), 1234u);  // 1234.5 rounds to even
  TPcmBuffer unknownRate = Ramp(5000, 0);
  EXPECT_EQ(TimeStretch(unknownRate, 2.0f).Data, unknownRate.Data);
}

TEST(PcmDspTest, SpeedResample) {
  const TPcmBuffer ramp = Ramp(1001, 16000);
  const TPcmBuffer fast = SpeedResample(ramp, 2.0f);
  EXPECT_EQ(fast.Data.size(), 500u);  // 500.5 rounds to even
  EXPECT_EQ(fast.SampleRate, 16000);
  EXPECT_FLOAT_EQ(fast.Data[10], ramp.Data[20]);
  EXPECT_EQ(SpeedResample(ramp, 1.0005f).Data, ramp.Data);
  EXPECT_EQ(SpeedResample(ramp, std::numeric_limits<float>::quiet_NaN()).Data, ramp.Data);
  EXPECT_EQ(SpeedResample(ramp, 0.5f).Data.size(), 2002u);
  EXPECT_TRUE(SpeedResample(TPcmBuffer{{}, 8000}, 2.0f).IsEmpty());
  EXPECT_EQ(ApplySpeed(ramp, 2.0f, smLocalResample).Data, fast.Data);
}

TEST(PcmDspTest, ResampleRatesAndTail) {
  TPcmBuffer second = Ramp(44100, 44100);
  const TPcmBuffer half = Resample(second, 22050);
  EXPECT_EQ(half.Data.size(), 22050u);
  EXPECT_EQ(half.SampleRate, 22050);
  EXPECT_EQ(Resample(second, 16000).Data.size(), 16000u);
  const TPcmBuffer up = Resample(Ramp(100, 8000), 16000);
  ASSERT_EQ(up.Data.size(), 200u);
  EXPECT_FLOAT_EQ(up.Data[1], 0.005f);  // halfway between the first two samples
  EXPECT_EQ(up.Data[199], 0.99f);       // beyond the source: the last sample repeats
  EXPECT_EQ(up.Data[198], 0.99f);
  EXPECT_EQ(Resample(second, 0).SampleRate, 44100);
  EXPECT_EQ(Resample(second, 44100).Data, second.Data);
  EXPECT_EQ(Resample(TPcmBuffer{{}, 8000}, 16000).SampleRate, 16000);
  EXPECT_EQ(Resample(TPcmBuffer{{0.5f}, 0}, 16000).SampleRate, 0);
}

TEST(PcmDspTest, GainAndPeak) {
  TPcmBuffer pcm{{0.5f, -0.25f}, 8000};
  ScalePeakTo(pcm, 0.95f);
  EXPECT_FLOAT_EQ(pcm.Data[0], 0.95f);
  EXPECT_FLOAT_EQ(pcm.Data[1], -0.475f);
  TPcmBuffer silence{{0.0f, 0.0f}, 8000};
  ScalePeakTo(silence, 0.95f);
  EXPECT_EQ(silence.Data[0], 0.0f);
  TPcmBuffer nearUnity{{0.5f}, 8000};
  ApplyGain(nearUnity, 1.0005f);
  EXPECT_EQ(nearUnity.Data[0], 0.5f);
  ApplyGain(nearUnity, 2.0f);
  EXPECT_EQ(nearUnity.Data[0], 1.0f);
}

TEST(PcmDspTest, FadeEdgesIsLimitedToHalfTheBuffer) {
  TPcmBuffer pcm;
  pcm.SampleRate = 44100;
  pcm.Data.assign(600, 1.0f);
  FadeEdges(pcm, 10);  // 441 samples wanted, 300 possible
  EXPECT_EQ(pcm.Data[0], 0.0f);
  EXPECT_EQ(pcm.Data[599], 0.0f);
  EXPECT_FLOAT_EQ(pcm.Data[150], 0.5f);
  EXPECT_FLOAT_EQ(pcm.Data[449], 0.5f);
  EXPECT_FLOAT_EQ(pcm.Data[299], 299.0f / 300.0f);

  TPcmBuffer unknownRate;
  unknownRate.Data.assign(10, 1.0f);
  FadeEdges(unknownRate, 10);
  EXPECT_EQ(unknownRate.Data[0], 1.0f);
  TPcmBuffer single{{1.0f}, 8000};
  FadeEdges(single, 10);
  EXPECT_EQ(single.Data[0], 1.0f);
}

}  // namespace
}  // namespace kavro
