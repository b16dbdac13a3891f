/*
 * Converts between mono float samples and WAV bytes. Writing sizes the whole output first, fills
 * the header at fixed offsets and then lays down the samples. Reading takes two steps:
 * ReadWavLayout walks the chunks and notes where format and samples lie, then ParseWav checks what
 * was found, decodes the samples and averages the channels. Numbers are put together byte by byte,
 * low byte first, so header fields and integer samples do not depend on the machine's byte order.
 */
#include "audio/wav.h"

#include <stdexcept>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavro {
namespace {

// Stores the low byte first: 0x1234 becomes 34 12. `out` must already reach past `at + 1`, since
// nothing grows here.
void Put16(TBytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(TBytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutTag(TBytes& out, std::size_t at, const char* tag) { std::memcpy(out.data() + at, tag, 4); }

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a top byte of 128 or more would not fit a signed int once
// moved up 24 bits.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Integers are scaled to -1 up to just under 1. One-byte samples are unsigned around 128, so 0
// gives -1.0 and 128 gives silence; the wider ones are signed.
double DecodeSample(const std::uint8_t* p, int bytesPerSample, bool isFloat) {
  switch (bytesPerSample) {
    case 1: return (static_cast<int>(p[0]) - 128) / 128.0;
    case 2: return static_cast<std::int16_t>(Get16(p)) / 32768.0;
    case 3: {
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Bit 23 is the sign: 0xFFFFFF is 16777215, and taking off 16777216 leaves -1.
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0;
    }
    default: {
      const std::uint32_t raw = Get32(p);
      if (isFloat) {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        return f;
      }
      return static_cast<std::int32_t>(raw) / 2147483648.0;
    }
  }
}

}  // namespace

std::int16_t Sample16(float x) {
  // lrint rounds half to even in the default rounding mode, which the program never changes.
  const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
  // With a factor of 32767 both ends fit: -1.0 gives -32767, and 0.5 gives 16383.5, which rounds
  // to 16384.
  return static_cast<std::int16_t>(std::lrint(clamped * 32767.0));
}

TBytes PcmToWav(const TPcmBuffer& pcm, int channels) {
  channels = std::max(channels, 1);
  const std::uint32_t rate = pcm.SampleRate == 0 ? 44100u : static_cast<std::uint32_t>(pcm.SampleRate);
  const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels) * 2;
  // The header holds 32-bit sizes: a buffer past them is refused, never wrapped.
  const std::uint64_t dataSize = static_cast<std::uint64_t>(pcm.Data.size()) * blockAlign;
  // The RIFF size counts the 36 header bytes that follow it as well as the samples, so the limit
  // keeps `dataBytes + 36` from wrapping too.
  if (dataSize > 0xFFFFFFFFull - 36) throw std::length_error("audio too long for one WAV file");
  const auto dataBytes = static_cast<std::uint32_t>(dataSize);
  TBytes out(44 + static_cast<std::size_t>(dataBytes));
  PutTag(out, 0, "RIFF");
  Put32(out, 4, dataBytes + 36);
  PutTag(out, 8, "WAVE");
  PutTag(out, 12, "fmt ");
  Put32(out, 16, 16);
  Put16(out, 20, 1);
  Put16(out, 22, static_cast<std::uint16_t>(channels));
  Put32(out, 24, rate);
  Put32(out, 28, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{rate} * blockAlign, 0xFFFFFFFFull)));
  Put16(out, 32, static_cast<std::uint16_t>(blockAlign));
  Put16(out, 34, 16);
  PutTag(out, 36, "data");
  Put32(out, 40, dataBytes);
  std::size_t at = 44;
  if (channels == 1) {  // the usual answer: one sample after another
    std::uint8_t* o = out.data() + at;
    for (const float x : pcm.Data) {
      const auto v = static_cast<std::uint16_t>(Sample16(x));
      *o++ = static_cast<std::uint8_t>(v & 0xFF);
      *o++ = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
  }
  for (float x : pcm.Data) {
    const auto v = static_cast<std::uint16_t>(Sample16(x));
    for (int c = 0; c < channels; ++c, at += 2) Put16(out, at, v);
  }
  return out;
}

// True does not mean that both chunks were found: the caller must look at HaveFmt and HaveData
// before using the rest.
bool ReadWavLayout(const std::uint8_t* b, std::size_t size, TWavLayout& layout) {
  if (size < 44) return false;
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return false;
  std::size_t pos = 12;
  // `pos` never passes `size`, because the walk stops before taking such a step, so this
  // subtraction cannot wrap.
  while (size - pos >= 8) {
    const std::uint8_t* chunk = b + pos;
    const std::uint64_t chunkSize = Get32(chunk + 4);
    const std::size_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (chunkSize < 16 || size - body < 16) return false;
      layout.FormatTag = Get16(b + body);
      layout.Info.Channels = Get16(b + body + 2);
      layout.Info.SampleRate = static_cast<int>(Get32(b + body + 4));
      layout.Info.BitsPerSample = Get16(b + body + 14);
      layout.HaveFmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      layout.DataOffset = body;
      layout.DataDeclared = chunkSize;
      layout.HaveData = true;
    }
    // Chunks are padded to an even length: a body at 20 holding 5 bytes puts the next chunk at 26.
    const std::uint64_t next = body + chunkSize + (chunkSize & 1);
    // A data chunk cut short ends the walk here, with its offset and declared size already noted.
    if (next > size) break;
    pos = static_cast<std::size_t>(next);
  }
  return true;
}

bool ParseWav(const TBytes& bytes, TPcmBuffer& pcm, TWavInfo& info) {
  const std::size_t size = bytes.size();
  TWavLayout layout;
  if (!ReadWavLayout(bytes.data(), size, layout)) return false;
  info = layout.Info;
  const int formatTag = layout.FormatTag;
  const std::uint8_t* data = bytes.data() + layout.DataOffset;
  // The declared size may exceed what is present, so the samples end with the buffer at the
  // latest.
  const std::size_t dataBytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(layout.DataDeclared, size - layout.DataOffset));
  // A rate above 2^31 reads as negative here and is refused with the zero rate.
  if (!layout.HaveFmt || !layout.HaveData || info.Channels == 0 || info.SampleRate <= 0) return false;
  if (formatTag != 1 && formatTag != 3 && formatTag != 0xFFFE) return false;
  info.IsFloat = formatTag == 3 || (formatTag == 0xFFFE && info.BitsPerSample == 32);

  const int bytesPerSample = info.BitsPerSample / 8;
  if (bytesPerSample == 0) return false;
  // Division alone would let 12 bits through as one byte per sample, so the exact widths are
  // checked.
  if (info.BitsPerSample != 8 && info.BitsPerSample != 16 && info.BitsPerSample != 24 && info.BitsPerSample != 32)
    return false;
  const std::size_t frameBytes = static_cast<std::size_t>(bytesPerSample) * info.Channels;
  // An incomplete last frame is dropped: 10 bytes of 16-bit stereo make 2 frames and leave 2 bytes
  // unread.
  const std::size_t frames = dataBytes / frameBytes;
  if (frames < 1) return false;

  pcm.SampleRate = info.SampleRate;
  pcm.Data.resize(frames);
  const std::uint8_t* p = data;
  if (info.Channels == 1 && bytesPerSample == 2) {  // mono 16-bit, what engines answer
    for (std::size_t f = 0; f < frames; ++f, p += 2)
      pcm.Data[f] = static_cast<float>(static_cast<std::int16_t>(Get16(p)) / 32768.0);
    return true;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (int c = 0; c < info.Channels; ++c, p += bytesPerSample) sum += DecodeSample(p, bytesPerSample, info.IsFloat);
    pcm.Data[f] = static_cast<float>(sum / info.Channels);
  }
  return true;
}

bool ParseWav(const TBytes& bytes, TPcmBuffer& pcm) {
  TWavInfo info;
  return ParseWav(bytes, pcm, info);
}

}  // namespace kavro
