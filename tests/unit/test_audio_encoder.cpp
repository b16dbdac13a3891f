// Every output format decodes back, with the libraries clients use, to the same length and
// level at the rates the service answers in.
#include <cmath>

#include <gtest/gtest.h>

#include "audio/audio_encoder.h"
#include "support/decode_answer.h"

namespace kavro {
namespace {

// A 440 Hz sine at half of full scale. The sample count is cut to a whole number: 0.01 s at 24000
// gives 240 samples.
TPcmBuffer Tone(int rate, double seconds) {
  TPcmBuffer pcm;
  pcm.SampleRate = rate;
  const int n = static_cast<int>(rate * seconds);
  for (int i = 0; i < n; ++i) pcm.Data.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate)));
  return pcm;
}

// Takes a ratio of amplitudes, hence the factor 20. Equal levels give 0 dB, and 1 dB is a
// difference of about 12 percent.
double Db(double ratio) { return 20 * std::log10(ratio); }

TEST(AudioEncoderTest, EveryFormatDecodesBackToTheSameLengthAndLevel) {
  const struct {
    TAudioFormat format;
    int lengthMs;  // how far the decoded length may be off
    double levelDb;
  } cases[] = {
      {afWav, 0, 0.01}, {afPcm, 0, 0.01}, {afFlac, 0, 0.01}, {afMp3, 5, 1.0}, {afOpus, 5, 1.0},
  };
  for (const int rate : {8000, 24000, 44100, 96000}) {
    const TPcmBuffer tone = Tone(rate, 1.5);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(AudioFormatName(c.format)) + " at " + std::to_string(rate));
      const TBytes bytes = EncodeAudio(tone, c.format);
      EXPECT_EQ(bytes.capacity(), bytes.size());  // an answer kept in memory holds only its bytes
      TPcmBuffer back;
      // Raw PCM bytes do not carry their sample rate, so the rate is handed over along with the
      // format.
      ASSERT_TRUE(test::DecodeAnswer(c.format, std::string(bytes.begin(), bytes.end()), rate, back));
      EXPECT_NEAR(back.DurationMs(), tone.DurationMs(), c.lengthMs);
      EXPECT_NEAR(Db(test::Rms(back) / test::Rms(tone)), 0.0, c.levelDb);
    }
  }
}

TEST(AudioEncoderTest, NamesAndContentTypes) {
  const struct {
    const char* name;
    bool known;
    TAudioFormat format;
    const char* type;
  } cases[] = {
      {"", true, afWav, "audio/wav"},
      {"WAV", true, afWav, "audio/wav"},
      {" mp3 ", true, afMp3, "audio/mpeg"},
      {"Opus", true, afOpus, "audio/ogg; codecs=opus"},
      {"flac", true, afFlac, "audio/flac"},
      {"pcm", true, afPcm, "audio/pcm; rate=24000; channels=1; format=s16le"},
      {"aac", false, afWav, ""},
      {"mp3;rm -rf", false, afWav, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a value other than afWav shows that an empty name really sets the default and
    // does not just leave the variable alone.
    TAudioFormat format = afFlac;
    EXPECT_EQ(ParseAudioFormat(c.name, format), c.known);
    // For a refused name the format and type columns are only fillers and are not compared.
    if (!c.known) continue;
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(AudioContentType(format, 24000), c.type);
  }
}

// One answer has one ETag, so encoding the same audio twice gives the same bytes (Ogg would
// pick a random stream serial number otherwise); other audio gets another serial.
TEST(AudioEncoderTest, TheSameAudioEncodesToTheSameBytes) {
  for (const TAudioFormat format : {afWav, afPcm, afMp3, afOpus, afFlac}) {
    SCOPED_TRACE(AudioFormatName(format));
    EXPECT_EQ(EncodeAudio(Tone(24000, 0.3), format), EncodeAudio(Tone(24000, 0.3), format));
  }
  const TBytes one = EncodeAudio(Tone(24000, 0.3), afOpus), other = EncodeAudio(Tone(24000, 0.31), afOpus);
  EXPECT_NE(std::string(one.begin() + 14, one.begin() + 18), std::string(other.begin() + 14, other.begin() + 18));
}

TEST(AudioEncoderTest, SilenceAndAVeryShortClipEncode) {
  for (const TAudioFormat format : {afMp3, afOpus, afFlac}) {
    SCOPED_TRACE(AudioFormatName(format));
    // Only lengths are compared here, since silence has an RMS of 0 and a level ratio would have
    // no meaning. The 10 ms tone is shorter than one MP3 frame, so padding that is not trimmed
    // would exceed the 5 ms allowed.
    for (const TPcmBuffer& pcm : {TPcmBuffer::Silence(24000, 1000), Tone(24000, 0.01)}) {
      const TBytes bytes = EncodeAudio(pcm, format);
      TPcmBuffer back;
      ASSERT_TRUE(test::DecodeAnswer(format, std::string(bytes.begin(), bytes.end()), 24000, back));
      EXPECT_NEAR(back.DurationMs(), pcm.DurationMs(), 5);
    }
  }
}

}  // namespace
}  // namespace kavro
