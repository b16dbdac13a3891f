// Levelled output measures back at its target, with its true peak under the ceiling, from
// quiet and loud inputs alike.
#include <cmath>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "audio/loudness.h"

namespace kavro {
namespace {

// Speech-like: a 200 Hz buzz with harmonics, switched on and off like syllables, plus a few
// sharp clicks for peaks.
TPcmBuffer Voice(double amplitude, int rate = 24000) {
  TPcmBuffer pcm;
  pcm.SampleRate = rate;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (int i = 0; i < rate * 4; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double syllable = std::sin(2 * M_PI * 3.0 * t) > -0.3 ? 1.0 : 0.1;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * 200.0 * h * t) / h;
    v = v * 0.4 * syllable + noise(random);
    if (i % (rate / 2) == 0) v = 2.5;  // a click
    pcm.Data.push_back(static_cast<float>(amplitude * v));
  }
  return pcm;
}

TEST(LoudnessTest, LevelledOutputMeetsTargetAndCeiling) {
  const struct {
    const char* name;
    double amplitude;
    double target;
  } cases[] = {
      {"quiet to broadcast", 0.01, -23},
      {"quiet to public address", 0.01, -16},
      {"loud to broadcast", 0.9, -23},
      {"loud to public address", 0.9, -16},
      {"loud to very loud", 0.9, -13},  // louder still, these clicks would meet the true-peak ceiling first
  };
  // Measured first, or steered by a guess that is off (as a whole announcement's is).
  for (const auto& c : cases) {
    for (const std::optional<double> guessOff : {std::optional<double>(), std::optional<double>(-3), std::optional<double>(2)}) {
      SCOPED_TRACE(std::string(c.name) + (guessOff ? " guessed " + std::to_string(*guessOff) + " LU off" : ""));
      TPcmBuffer pcm = Voice(c.amplitude);
      const std::size_t length = pcm.Data.size();
      std::optional<double> guess;
      if (guessOff) guess = MeasureLoudness(pcm).IntegratedLufs + *guessOff;
      const TLoudness after = LevelLoudness(pcm, c.target, -1.0, guess, guess.has_value());
      EXPECT_EQ(pcm.Data.size(), length);
      const TLoudness measured = MeasureLoudness(pcm);
      EXPECT_NEAR(measured.IntegratedLufs, c.target, 0.5);
      EXPECT_LE(measured.TruePeakDbtp, -1.0 + 1e-6);
      EXPECT_NEAR(after.IntegratedLufs, measured.IntegratedLufs, 1e-3);
      EXPECT_NEAR(after.TruePeakDbtp, measured.TruePeakDbtp, 0.05);
    }
  }
}

// A mono answer is one channel, as meters read a mono file: a full-scale 1 kHz sine is
// -3.01 LUFS there, and 3 dB more if it were counted as a pair of speakers.
TEST(LoudnessTest, MonoIsMeasuredAsOneChannel) {
  for (const double peak : {1.0, 0.1}) {
    TPcmBuffer sine;
    sine.SampleRate = 48000;
    for (int i = 0; i < 48000 * 3; ++i) sine.Data.push_back(static_cast<float>(peak * std::sin(2 * M_PI * 1000.0 * i / 48000)));
    EXPECT_NEAR(MeasureLoudness(sine).IntegratedLufs, 20 * std::log10(peak) - 3.01, 0.05) << peak;
  }
}

// The true peak between samples reads as libebur128's meter reads it wherever it comes near
// the floor, at the rates answers are made in; quieter audio reads at most its sample peak.
TEST(LoudnessTest, TruePeakMatchesTheReferenceMeter) {
  for (const int rate : {16000, 24000, 44100, 48000, 96000}) {
    for (const double amplitude : {0.02, 0.3, 0.9}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz at " + std::to_string(amplitude));
      TPcmBuffer pcm = Voice(amplitude, rate);
      // A tone near a quarter of the rate peaks between its samples.
      for (int i = 0; i < rate / 2; ++i)
        pcm.Data[static_cast<std::size_t>(i)] += static_cast<float>(amplitude * std::sin(M_PI / 2 * i + M_PI / 4));
      const double reference = MeasureLoudness(pcm).TruePeakDbtp;
      const double floor = -12;
      const double ours = TruePeakDbtp(pcm, floor);
      if (reference > floor)
        EXPECT_NEAR(ours, reference, 0.02);
      else
        EXPECT_LE(ours, reference + 0.02);
    }
  }
}

TEST(LoudnessTest, SilenceAndTooShortAudioAreLeftAlone) {
  TPcmBuffer shortVoice = Voice(0.5);
  shortVoice.Data.resize(2400);  // 100 ms: shorter than one gating block
  for (TPcmBuffer pcm : {TPcmBuffer::Silence(24000, 2000), shortVoice}) {
    const std::vector<float> before = pcm.Data;
    const TLoudness after = LevelLoudness(pcm, -16, -1);
    EXPECT_FALSE(std::isfinite(after.IntegratedLufs));
    EXPECT_EQ(pcm.Data, before);
  }
}

}  // namespace
}  // namespace kavro
