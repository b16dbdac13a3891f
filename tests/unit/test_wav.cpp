/*
 * Checks the WAV writer and reader against each other and against hand-laid bytes, then the
 * helpers that read and write whole files. Writer tests look at raw header and sample bytes
 * through SampleAt and U32At, so a mistake shared by writer and reader can't hide. Reader tests
 * assemble layouts with TWavBuilder, pass them to ParseWav and compare frame count, first sample
 * and rate. The tests share no state, and the one that touches the disk works in its own temporary
 * home.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "platform/durable_file.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

// Index counts single samples, not frames, and the samples must start at byte 44. Index 1 reads
// bytes 46 and 47, low byte first; the cast brings the sign back, so 0x8001 becomes -32767.
std::int16_t SampleAt(const TBytes& wav, std::size_t index) {
  return static_cast<std::int16_t>(wav[44 + 2 * index] | (wav[45 + 2 * index] << 8));
}

// The top byte is widened to unsigned before its shift, because a plain byte promotes to int and
// 128 or more shifted by 24 would not fit there.
std::uint32_t U32At(const TBytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Builds a WAV from raw chunks so the reader can be fed unusual layouts.
struct TWavBuilder {
  // The RIFF size stays 0 and nothing patches it later, so the accepted cases below also show that
  // the reader does not insist on it.
  TBytes Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // UINT32_MAX for `declared` means "use the real body size"; another value lets a chunk lie about
  // its length. Exactly four characters of `id` are copied, so shorter names need their trailing
  // space, as in "fmt ".
  TWavBuilder& Chunk(const char* id, const TBytes& body, std::uint32_t declared = UINT32_MAX) {
    Bytes.insert(Bytes.end(), id, id + 4);
    const std::uint32_t size = declared == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : declared;
    for (int i = 0; i < 4; ++i) Bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    Bytes.insert(Bytes.end(), body.begin(), body.end());
    // Chunks start at even offsets. The pad byte is not part of the declared size: a 3-byte LIST
    // body takes 8 + 3 + 1 = 12 bytes.
    if (body.size() & 1) Bytes.push_back(0);
    return *this;
  }
  // Only tag, channels, rate and bits are filled in. Bytes 8 to 13, the byte rate and block size,
  // stay 0, so accepted cases prove the reader works without them. Channels and bits get their low
  // byte only and must stay below 256.
  TWavBuilder& Fmt(int tag, int channels, int rate, int bits) {
    TBytes f(16, 0);
    f[0] = static_cast<std::uint8_t>(tag);
    f[1] = static_cast<std::uint8_t>(tag >> 8);
    f[2] = static_cast<std::uint8_t>(channels);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    f[14] = static_cast<std::uint8_t>(bits);
    return Chunk("fmt ", f);
  }
};

// Negative values come out in two's complement: -1000 is 0xFC18 and becomes the bytes 18 FC.
TBytes Le16(std::initializer_list<int> values) {
  TBytes out;
  for (int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

TEST(WavTest, WritesTheFixedHeaderAndRoundsTiesToEven) {
  TPcmBuffer pcm;
  // The scale is 32,767. 1.5 is clamped to full scale, and 0.5 gives 16,383.5, a tie that goes to
  // the even 16,384.
  pcm.Data = {1.5f, -1.0f, 0.5f, -0.5f, 0.0f};
  const TBytes wav = PcmToWav(pcm, 1);
  ASSERT_EQ(wav.size(), 44u + 10u);
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own 8 bytes of id and size, so 36 of the 44 header bytes count.
  EXPECT_EQ(U32At(wav, 4), 10u + 36u);
  EXPECT_EQ(U32At(wav, 24), 44100u);  // a rate of 0 is written as 44,100
  EXPECT_EQ(U32At(wav, 28), 88200u);
  EXPECT_EQ(U32At(wav, 40), 10u);
  EXPECT_EQ(SampleAt(wav, 0), 32767);
  EXPECT_EQ(SampleAt(wav, 1), -32767);
  EXPECT_EQ(SampleAt(wav, 2), 16384);
  EXPECT_EQ(SampleAt(wav, 3), -16384);

  // A channel count of 0 is written as mono: 44 + 2 bytes. With two channels the single sample
  // becomes one frame of 4 bytes, hence 48 and a byte rate of four times the sample rate.
  pcm.Data = {1.5f};
  EXPECT_EQ(PcmToWav(pcm, 0).size(), 46u);
  pcm.SampleRate = 22050;
  const TBytes stereo = PcmToWav(pcm, 2);
  EXPECT_EQ(stereo.size(), 48u);
  EXPECT_EQ(U32At(stereo, 28), 22050u * 4);
}

TEST(WavTest, RoundTripKeepsRateAndSamples) {
  TPcmBuffer pcm;
  pcm.SampleRate = 22050;
  for (int i = 0; i < 100; ++i) pcm.Data.push_back(static_cast<float>(i - 50) / 64.0f);
  TPcmBuffer back;
  TWavInfo info;
  ASSERT_TRUE(ParseWav(PcmToWav(pcm), back, info));
  EXPECT_EQ(back.SampleRate, 22050);
  EXPECT_EQ(info.BitsPerSample, 16);
  EXPECT_FALSE(info.IsFloat);
  ASSERT_EQ(back.Data.size(), pcm.Data.size());
  // The tolerance is exactly one 16-bit step and is used up. -50/64 times 32,767 is about
  // -25,599.2 and is stored as -25,599; read back over 32,768 it lies one step from -25,600.
  for (std::size_t i = 0; i < pcm.Data.size(); ++i) EXPECT_NEAR(back.Data[i], pcm.Data[i], 1.0 / 32768);
}

TEST(WavTest, ReaderCases) {
  const TBytes stereoData = Le16({1000, -1000, 1000, -1000});
  struct TCase {
    const char* name;
    TBytes bytes;
    bool ok;
    std::size_t frames;
    float first;
  };
  const TBytes pcm16 = Le16({16384});
  // Expected values follow from the bytes: 24-bit 00 00 40 is 0x400000 / 2^23 = 0.5, float
  // 0x3FC00000 is 1.5 and is not clamped, integer 0xC0000000 / 2^31 is -0.5. In the last row the
  // resize lifts the buffer from 36 to 44 bytes, which still leaves the fmt body 12 of its 16
  // declared bytes.
  TCase cases[] = {
      {"43 bytes", TBytes(43, 0), false, 0, 0},
      {"not RIFF", [] { auto b = TWavBuilder().Fmt(1, 1, 8000, 16).Chunk("data", Le16({1, 2})).Bytes; b[0] = 'X'; return b; }(), false, 0, 0},
      {"empty data", TWavBuilder().Fmt(1, 1, 8000, 16).Chunk("data", {}).Bytes, false, 0, 0},
      {"stereo mixes down", TWavBuilder().Fmt(1, 2, 8000, 16).Chunk("data", stereoData).Bytes, true, 2, 0.0f},
      {"data claims more than the file", TWavBuilder().Fmt(1, 1, 8000, 16).Chunk("data", Le16({16384, 0}), 1000).Bytes, true, 2, 0.5f},
      {"fmt after data", TWavBuilder().Chunk("data", Le16({16384, 0})).Fmt(1, 1, 8000, 16).Bytes, true, 2, 0.5f},
      {"8-bit midpoint", TWavBuilder().Fmt(1, 1, 8000, 8).Chunk("data", {128, 0}).Bytes, true, 2, 0.0f},
      {"12-bit", TWavBuilder().Fmt(1, 1, 8000, 12).Chunk("data", Le16({1, 2})).Bytes, false, 0, 0},
      {"odd LIST chunk skipped with its pad", TWavBuilder().Fmt(1, 1, 8000, 16).Chunk("LIST", {1, 2, 3}).Chunk("data", Le16({16384, 16384})).Bytes, true, 2, 0.5f},
      {"a-law refused", TWavBuilder().Fmt(6, 1, 8000, 8).Chunk("data", {1, 2}).Bytes, false, 0, 0},
      {"zero rate", TWavBuilder().Fmt(1, 1, 0, 16).Chunk("data", Le16({1, 2})).Bytes, false, 0, 0},
      {"short fmt", TWavBuilder().Chunk("fmt ", TBytes(14, 0)).Chunk("data", Le16({1, 2})).Bytes, false, 0, 0},
      {"24-bit", TWavBuilder().Fmt(1, 1, 8000, 24).Chunk("data", {0, 0, 0x40, 0, 0, 0xC0}).Bytes, true, 2, 0.5f},
      {"32-bit float", TWavBuilder().Fmt(3, 1, 8000, 32).Chunk("data", {0, 0, 0xC0, 0x3F}).Bytes, true, 1, 1.5f},
      {"extensible 32-bit is float", TWavBuilder().Fmt(0xFFFE, 1, 8000, 32).Chunk("data", {0, 0, 0x00, 0x3F}).Bytes, true, 1, 0.5f},
      {"32-bit integer", TWavBuilder().Fmt(1, 1, 8000, 32).Chunk("data", {0, 0, 0, 0xC0}).Bytes, true, 1, -0.5f},
      {"fmt chunk cut short by the file end", [] { auto b = TWavBuilder().Chunk("data", Le16({1, 2})).Bytes; const char h[] = "fmt \x10\0\0\0\x01\0\x01\0"; b.insert(b.end(), h, h + 12); b.resize(std::max<std::size_t>(b.size(), 44)); return b; }(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPcmBuffer pcm;
    const bool ok = ParseWav(c.bytes, pcm);
    EXPECT_EQ(ok, c.ok);
    // After a refusal there is nothing to compare, and Data[0] might not exist.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(pcm.Data.size(), c.frames);
    EXPECT_FLOAT_EQ(pcm.Data[0], c.first);
    EXPECT_EQ(pcm.SampleRate, 8000);
  }
  // 8-bit samples are unsigned around 128, so byte 0 is (0 - 128) / 128 = -1.
  TPcmBuffer pcm;
  ASSERT_TRUE(ParseWav(TWavBuilder().Fmt(1, 1, 8000, 8).Chunk("data", {0, 255}).Bytes, pcm));
  EXPECT_FLOAT_EQ(pcm.Data[0], -1.0f);
}

TEST(WavTest, WholeFileHelpers) {
  test::TTempHome home;
  const std::string path = home.Path("a/b/c.wav");
  EXPECT_TRUE(ReadFileBytes(path).empty());  // a missing file reads as nothing
  TDurableFile::WriteNow(path, BytesView(TBytes{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(path), (TBytes{1, 2, 3}));
  // An empty file reads the same as a missing one, so callers can't tell the two apart by the
  // result.
  TDurableFile::WriteNow(path, "");
  EXPECT_TRUE(ReadFileBytes(path).empty());
  EXPECT_THROW(ReadFileBytes(home.Path("a")), std::system_error);  // a folder is no file
  // c.wav is a file by now and can't serve as a folder, which makes this write fail.
  EXPECT_THROW(TDurableFile::WriteNow(home.Path("a/b/c.wav/x"), "x"), std::system_error);
  EXPECT_EQ(TDurableFile::RemoveLeftovers(home.Path("a/b/")), 0);  // a failed write leaves nothing behind
}

}  // namespace
}  // namespace kavro
