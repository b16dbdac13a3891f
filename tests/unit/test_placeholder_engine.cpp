/*
 * Checks the placeholder voice from its segment list up to the finished samples and WAV bytes.
 * SegmentText turns characters into voiced, fricative and pause segments, and Synthesize renders
 * these at 44100 Hz, so sample counts and offsets follow from the durations. One voiced sample is
 * recomputed by hand and a hash pins the whole WAV of "Hi, go". Other tests compare buffers
 * between texts, seeds and genders. Each synthesis uses a fresh engine, so only the text and the
 * voice hint differ.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "config/app_config.h"
#include "engine/placeholder_engine.h"
#include "i18n/catalogue.h"
#include "types/sha256.h"

namespace kavro {
namespace {

TPcmBuffer Speak(const std::string& text, TTtsGender gender = tgFemale, int seed = 0) {
  TPlaceholderEngine engine;
  TS2Params params;
  params.Text = text;
  TVoiceHint hint;
  hint.Gender = gender;
  hint.Seed = seed;
  return engine.Synthesize(params, hint);
}

// Writes segments as kind letter and milliseconds, each followed by a blank, so "A" gives "V80
// P120 ". Vowel and stress are left out and need checks of their own.
std::string Shape(const std::vector<TSegment>& segments) {
  std::string out;
  for (const auto& s : segments)
    out += (s.Kind == skVoiced ? "V" : s.Kind == skFricative ? "F" : "P") + std::to_string(s.DurationMs) + " ";
  return out;
}

// Each row ends in a 120 ms pause, even for empty text. Characters such as "$#@" add no segment, a
// multi-byte character counts as one, and a style in brackets vanishes while the blank after it
// still gives P70.
TEST(PlaceholderEngineTest, SegmentsFollowTheCharacters) {
  const struct {
    const char* text;
    const char* shape;
  } cases[] = {
      {"A", "V80 P120 "},
      {"Hi, go", "F80 V80 P220 P70 V80 V80 P120 "},
      {"中", "V170 P120 "},
      {"，", "P220 P120 "},
      {"[calm] OK", "P70 V80 V80 P120 "},
      {"...", "P220 P220 P220 P120 "},
      {"", "P120 "},
      {"$#@", "P120 "},
      {"7\t", "V80 P70 P120 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Shape(SegmentText(c.text)), c.shape);
  }
  const auto seg = SegmentText("e");
  // 'e' is 101, so the vowel is 1 and the stress is 0.75 + 1 * 0.25 / 3, about 0.833.
  EXPECT_EQ(seg[0].Vowel, 'e' % 5);
  EXPECT_FLOAT_EQ(seg[0].Stress, static_cast<float>(0.75 + ('e' & 3) * 0.25 / 3));
}

TEST(PlaceholderEngineTest, HiGoWav) {
  const TPcmBuffer pcm = Speak("Hi, go");
  EXPECT_EQ(pcm.SampleRate, 44100);
  // 80+80+220+70+80+80+120 ms, each rounded to whole samples.
  ASSERT_EQ(pcm.Data.size(), 3528u * 5 + 9702u + 3087u + 5292u - 3528u);
  EXPECT_EQ(pcm.Data.size(), 32193u);
  EXPECT_EQ(pcm.DurationMs(), 730);
  EXPECT_EQ(pcm.Data.front(), 0.0f);
  EXPECT_EQ(pcm.Data.back(), 0.0f);
  // The comma and the blank are silent; the fricative H is noise, the i is voiced.
  for (std::size_t i = 7056; i < 7056 + 9702 + 3087; ++i) ASSERT_EQ(pcm.Data[i], 0.0f) << i;
  float peak = 0;
  // The first 80 ms, 3528 samples, are the H: loud enough to be heard but bounded.
  for (std::size_t i = 0; i < 3528; ++i) peak = std::max(peak, std::fabs(pcm.Data[i]));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 0.18f);

  // The middle sample of "i" recomputed from the voice model on its own.
  const double f0 = 205.0 * (0.85 + ((1u >> 16) & 255) * 0.3 / 255.0);
  // The shifted term above is 0, so f0 is 205 * 0.85 = 174.25 Hz. The factor here is 0.97, which
  // gives about 169.02 Hz.
  const double pitch = f0 * (1.0 - 1.0 / 6.0 * 0.18);
  float phase = 0;
  // The i starts at sample 3528 and its middle lies 1764 further, at 5292. The pitch phase counts
  // from the start of the segment, the formants from the start of the buffer.
  const std::size_t n = 3528, j = n / 2, p = 3528 + j;
  for (std::size_t k = 0; k <= j; ++k) {
    // The phase is summed in float, one step per sample, because a closed formula would round
    // differently and the comparison below is exact.
    phase = static_cast<float>(phase + pitch * 2 * M_PI / 44100);
    if (phase > 2 * M_PI) phase = static_cast<float>(phase - 2 * M_PI);
  }
  // 'i' is 105, so this is row 0: 730, 1090 and 2440 Hz.
  const int vowel = 'i' % 5;
  const double formants[5][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
  const float s = static_cast<float>(1.0 * std::sin(2 * M_PI * formants[vowel][0] * p / 44100) +
                                     0.55 * std::sin(2 * M_PI * formants[vowel][1] * p / 44100) +
                                     0.3 * std::sin(2 * M_PI * formants[vowel][2] * p / 44100));
  const double stress = 0.75 + ('i' & 3) * 0.25 / 3;
  const float expected = static_cast<float>(s * (std::max(0.0, std::sin(static_cast<double>(phase))) * 0.65 + 0.35) * 0.22 * stress);
  EXPECT_EQ(pcm.Data[p], expected);

  const TBytes wav = PcmToWav(pcm);
  // A 44-byte header and two bytes for each sample.
  EXPECT_EQ(wav.size(), 44u + 2 * 32193u);
  // Pins every byte so that the voice never changes unnoticed.
  EXPECT_EQ(Sha256Hex(wav), "addefdf32d9a11e9b2bc91b690eb18d0fb2fa256c9b3a8cbaa8cab636268f58d");
}

TEST(PlaceholderEngineTest, LengthsOfSpecialTexts) {
  // 80 ms of voice and the closing 120 ms: 3528 + 5292 samples.
  EXPECT_EQ(Speak("A").Data.size(), 8820u);
  EXPECT_EQ(Speak("A").DurationMs(), 200);
  const TPcmBuffer dots = Speak("...");
  // Three pauses of 220 ms and the closing 120 ms.
  EXPECT_EQ(dots.DurationMs(), 780);
  for (float x : dots.Data) ASSERT_EQ(x, 0.0f);
  // Blanks alone give no samples at all, not even the closing pause, yet the sample rate is still
  // set.
  EXPECT_TRUE(Speak("  ").IsEmpty());
  EXPECT_EQ(Speak("  ").SampleRate, 44100);
  // The bracketed style is not voiced; the blank after it is a pause of its own.
  EXPECT_EQ(Speak("[calm]OK").Data, Speak("OK").Data);
  EXPECT_EQ(Speak("[calm] OK").Data.size(), Speak("OK").Data.size() + 3087u);
}

TEST(PlaceholderEngineTest, SeedChangesPitchOnlyAndRepeats) {
  EXPECT_EQ(Speak("Hello there", tgMale, 7).Data, Speak("Hello there", tgMale, 7).Data);
  // Text and gender are the same, so equal lengths with different samples come from the seed
  // alone.
  const TPcmBuffer a = Speak("aaa", tgMale, 1), b = Speak("aaa", tgMale, 2);
  EXPECT_EQ(a.Data.size(), b.Data.size());
  EXPECT_NE(a.Data, b.Data);
  EXPECT_NE(Speak("aaa", tgFemale, 1).Data, a.Data);
}

TEST(PlaceholderEngineTest, HealthAndCapabilities) {
  // The health detail is compared with its English text. The language outlives this test, so it is
  // set back at the end.
  SetUiLanguage(ulEn);
  TPlaceholderEngine engine;
  const TEngineHealth h = engine.CheckHealth();
  EXPECT_TRUE(h.Ready);
  EXPECT_EQ(h.Backend, "placeholder waveform");
  EXPECT_EQ(h.Detail, "no model in " + TAppConfig::ExeDir() + " yet; this is audible fake audio, only to prove the pipeline works");
  EXPECT_TRUE(h.ExePath.empty());
  EXPECT_GT(h.ProbedAt, 40000.0);
  EXPECT_EQ(engine.Name(), "placeholder");
  EXPECT_FALSE(engine.SupportsNativeSpeed());
  EXPECT_TRUE(engine.SupportsInstantClone());
  TEngineOptions o;
  o.TopK = 7;
  engine.Configure(o);
  EXPECT_EQ(engine.Options().TopK, 7);
  SetUiLanguage(ulAuto);
}

}  // namespace
}  // namespace kavro
