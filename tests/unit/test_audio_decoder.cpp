/*
 * Checks how audio bytes are recognised and decoded, using real clips and several stand-alone
 * shared libraries. The sniffing functions need no decoder; the other tests build a TAudioDecoder
 * on a library path, feed it bytes and look at the status, the samples and the log. The log and
 * the interface language outlive a single test, so the fixture clears the one and sets the other
 * before each test. Message texts are compared word for word, which holds only while English is
 * selected.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "audio/audio_decoder.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"

namespace kavro {
namespace {

TBytes Fixture(const char* name) { return ReadFileBytes(std::string(KAVRO_FIXTURE_DIR "/") + name); }

// Each comparison is a bool added as 0 or 1, so the result is the number of entries since the last
// Clear that match both the source and the warning level.
int WarningsFrom(const std::string& source) {
  int n = 0;
  for (const auto& e : TAppLog::Snapshot()) n += e.Source == source && e.Level == llWarn;
  return n;
}

class AudioDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAppLog::Clear();
    SetUiLanguage(ulEn);
  }
  void TearDown() override { SetUiLanguage(ulAuto); }
};

TEST_F(AudioDecoderTest, Sniffing) {
  // A sync pair that ends at index 8191 must be found and one that starts at 8192 must not. Both
  // buffers are longer than that, so the end of the data cannot be what stops the search.
  TBytes late(9000, 0);
  late[8192] = 0xFF;
  late[8193] = 0xE3;
  TBytes edge(9000, 0);
  edge[8190] = 0xFF;
  edge[8191] = 0xE0;
  const struct {
    const char* name;
    TBytes bytes;
    bool mp3, ogg, engine;
  } cases[] = {
      {"ID3 in four bytes", {'I', 'D', '3', 4}, true, false, true},
      {"ID3 in three bytes", {'I', 'D', '3'}, false, false, false},
      {"sync at position 1", {0, 0xFF, 0xE3, 0}, true, false, true},
      {"sync after 8191", late, false, false, false},
      {"sync at the last position searched", edge, true, false, true},
      {"Ogg with an early sync pair", {'O', 'g', 'g', 'S', 0xFF, 0xF0, 0, 0}, true, true, false},
      {"RIFF of 12 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, false, true},
      {"RIFF of 11 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeMp3(c.bytes), c.mp3);
    EXPECT_EQ(LooksLikeOgg(c.bytes), c.ogg);
    // The Ogg row matches as MP3 too and is still refused here, so an MP3 match alone does not
    // decide what the engine takes.
    EXPECT_EQ(EngineAcceptsAudio(c.bytes), c.engine);
  }
}

TEST_F(AudioDecoderTest, RealClipsDecodeToTheirDuration) {
  TPcmBuffer wav;
  ASSERT_TRUE(ParseWav(Fixture("speech.wav"), wav));
  const double seconds = static_cast<double>(wav.Data.size()) / wav.SampleRate;
  ASSERT_GT(seconds, 2.0);

  TAudioDecoder decoder(KAVRO_AUDIO_LIBRARY);
  ASSERT_TRUE(decoder.Available());
  TPcmBuffer mp3;
  ASSERT_TRUE(decoder.DecodeMp3(Fixture("speech.mp3"), mp3));
  // The tolerance grows with the clip: for 3 s of speech it is 30 ms.
  EXPECT_NEAR(static_cast<double>(mp3.Data.size()) / mp3.SampleRate, seconds, seconds * 0.01);
  TPcmBuffer ogg;
  ASSERT_EQ(decoder.DecodeOgg(Fixture("speech.ogg"), ogg), osOk);
  EXPECT_NEAR(static_cast<double>(ogg.Data.size()) / ogg.SampleRate, seconds, seconds * 0.01);
  EXPECT_EQ(ogg.SampleRate, wav.SampleRate);
  EXPECT_EQ(WarningsFrom("audio"), 0);
}

TEST_F(AudioDecoderTest, OggFailuresAreToldApart) {
  TAudioDecoder decoder(KAVRO_AUDIO_LIBRARY);
  TPcmBuffer pcm;
  EXPECT_EQ(decoder.DecodeOgg(Fixture("speech.opus"), pcm), osOpus);
  EXPECT_EQ(OggStatusText(osOpus),
            "this is Opus inside .ogg. Opus and Vorbis are different codecs and only Vorbis is supported here;"
            "convert it to WAV / MP3 / Ogg Vorbis with another tool and try again.");
  EXPECT_EQ(decoder.DecodeOgg(Fixture("speech.wav"), pcm), osNotOgg);
  EXPECT_EQ(decoder.DecodeOgg({}, pcm), osBroken);
  TBytes truncated = Fixture("speech.ogg");
  // Sixty bytes keep the OggS mark at the start, so the data still counts as Ogg and fails as
  // broken, not as another format.
  truncated.resize(60);
  EXPECT_EQ(decoder.DecodeOgg(truncated, pcm), osBroken);
  EXPECT_TRUE(pcm.IsEmpty());
  EXPECT_FALSE(decoder.DecodeMp3({}, pcm));
  EXPECT_FALSE(decoder.DecodeMp3(TBytes(500, 0x11), pcm));
  EXPECT_EQ(OggStatusText(osOk), "");
  EXPECT_EQ(OggStatusText(osNotOgg), "this is not an ogg file.");
}

TEST_F(AudioDecoderTest, MissingLibraryWarnsOnce) {
  TAudioDecoder decoder("/nonexistent/libkavro_audio.so");
  TPcmBuffer pcm;
  EXPECT_FALSE(decoder.DecodeMp3(Fixture("speech.mp3"), pcm));
  EXPECT_EQ(WarningsFrom("audio"), 1);
  EXPECT_EQ(TAppLog::Snapshot().back().Text,
            "libkavro_audio.so not found: single MP3 clips pass through to the engine, ogg is unavailable");
  // The first decode has already logged the failed load. Neither this call nor Available may log
  // it again, so the count stays at 1.
  EXPECT_EQ(decoder.DecodeOgg(Fixture("speech.ogg"), pcm), osNoDecoder);
  EXPECT_FALSE(decoder.Available());
  EXPECT_EQ(WarningsFrom("audio"), 1);
  EXPECT_EQ(OggStatusText(osNoDecoder),
            "libkavro_audio.so is not next to the app, so ogg cannot be decoded - the engine does not accept ogg "
            "either; please use WAV or MP3.");
}

TEST_F(AudioDecoderTest, LibraryWithoutEveryExportIsUnavailable) {
  TAudioDecoder decoder(KAVRO_PARTIAL_AUDIO_LIBRARY);
  EXPECT_FALSE(decoder.Available());
  ASSERT_EQ(WarningsFrom("audio"), 1);
  EXPECT_NE(TAppLog::Snapshot().back().Text.find("multi-clip MP3 merging and ogg reference audio are unavailable"),
            std::string::npos);
}

TEST_F(AudioDecoderTest, SuccessWithoutSamplesFailsAndStillFreesTheBlock) {
  TAudioDecoder decoder(KAVRO_FAKE_AUDIO_LIBRARY);
  TPcmBuffer pcm;
  EXPECT_FALSE(decoder.DecodeMp3(TBytes{1, 2, 3}, pcm));
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the counter read below is
  // the one the decoder's own calls changed. The handle adds a reference, which dlclose gives
  // back.
  void* handle = dlopen(KAVRO_FAKE_AUDIO_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*static_cast<int*>(dlsym(handle, "fake_free_calls")), 1);
  // The data starts with OggS so that it gets past the format check and reaches the fake library;
  // the free count then goes from 1 to 2.
  EXPECT_EQ(decoder.DecodeOgg(TBytes{'O', 'g', 'g', 'S', 0}, pcm), osBroken);
  EXPECT_EQ(*static_cast<int*>(dlsym(handle, "fake_free_calls")), 2);
  dlclose(handle);
}

}  // namespace
}  // namespace kavro
