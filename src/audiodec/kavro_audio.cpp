// MP3 through libmpg123 and Ogg Vorbis through libvorbisfile, mixed down to mono.
// Input is untrusted: every length is checked and the decoded length is capped.
#include "kavro_audio.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <mpg123.h>
#include <vorbis/vorbisfile.h>

namespace {

constexpr int32_t kOk = 1;
constexpr int32_t kFailed = -1;
constexpr int32_t kOpus = -2;
// Reference clips are seconds long; ten minutes at 48 kHz is far beyond any real one.
constexpr std::size_t kMaxSamples = 600u * 48000u;

// Copies the samples into a malloc block, because kavro_audio_free releases it with free. The
// outputs are written only once nothing can fail any more; an empty decode counts as a failure.
int32_t Deliver(const std::vector<float>& mono, long rate, float** samples, int64_t* count, int32_t* sampleRate) {
  if (mono.empty() || rate <= 0) return kFailed;
  auto* block = static_cast<float*>(std::malloc(mono.size() * sizeof(float)));
  if (!block) return kFailed;
  std::memcpy(block, mono.data(), mono.size() * sizeof(float));
  *samples = block;
  *count = static_cast<int64_t>(mono.size());
  *sampleRate = static_cast<int32_t>(rate);
  return kOk;
}

// Appends interleaved frames as their channel average; false once the cap is reached.
bool MixDown(const float* interleaved, std::size_t frames, int channels, std::vector<float>& mono) {
  for (std::size_t f = 0; f < frames; ++f) {
    // The cap is tested before each append, so mono never exceeds kMaxSamples. What was mixed
    // before that stays in the vector, and the decoder delivers it as a shortened clip.
    if (mono.size() >= kMaxSamples) return false;
    double sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    // Averaging rather than summing keeps the mix within the range of its channels: 0.5 and -0.1
    // give 0.2.
    mono.push_back(static_cast<float>(sum / channels));
  }
  return true;
}

// A read cursor over the caller's bytes, which it does not own. Pos never passes Length; ReadMem
// relies on that, as Length - Pos is unsigned and would wrap.
struct TMemoryReader {
  const uint8_t* Data;
  std::size_t Length;
  std::size_t Pos;
};

size_t ReadMem(void* dst, size_t size, size_t items, void* source) {
  auto* m = static_cast<TMemoryReader*>(source);
  if (size == 0) return 0;
  const std::size_t wanted = size * items;
  // Only whole items are copied: with items of 4 bytes and 10 bytes left, 8 are copied and 2 items
  // reported. The zero test above protects this division.
  const std::size_t n = std::min(wanted, m->Length - m->Pos) / size * size;
  std::memcpy(dst, m->Data + m->Pos, n);
  m->Pos += n;
  return n / size;
}

int SeekMem(void* source, ogg_int64_t offset, int whence) {
  auto* m = static_cast<TMemoryReader*>(source);
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(m->Pos)
                                                                 : static_cast<ogg_int64_t>(m->Length);
  const ogg_int64_t target = base + offset;
  // Landing exactly on Length is allowed, since vorbisfile seeks to the end to learn the size. A
  // refused seek leaves Pos where it was.
  if (target < 0 || target > static_cast<ogg_int64_t>(m->Length)) return -1;
  m->Pos = static_cast<std::size_t>(target);
  return 0;
}

long TellMem(void* source) { return static_cast<long>(static_cast<TMemoryReader*>(source)->Pos); }

// An Ogg page header is 27 bytes, the last of which counts the segment table entries that follow;
// the packet starts after them. With one entry the body is at 28, so at least 36 bytes are needed
// to compare the 8-byte mark.
bool FirstPacketIsOpus(const uint8_t* data, std::size_t length) {
  if (length < 27) return false;
  const std::size_t body = 27 + data[26];
  return length >= body + 8 && std::memcmp(data + body, "OpusHead", 8) == 0;
}

}  // namespace

extern "C" int32_t kavro_mp3_decode(const uint8_t* data, int64_t length, float** samples, int64_t* count,
                                    int32_t* sampleRate) {
  if (!samples || !count || !sampleRate) return kFailed;
  *samples = nullptr;
  *count = 0;
  *sampleRate = 0;
  if (!data || length <= 0) return kFailed;
  static std::once_flag once;
  // Threads that arrive together wait here until the one initialisation is done.
  std::call_once(once, [] { mpg123_init(); });

  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (!mh) return kFailed;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // All output formats are cleared and only 32-bit float is allowed back, at every rate the
  // library supports. The read loop depends on this when it treats the byte buffer as floats.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  std::size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (std::size_t i = 0; i < rateCount; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

  std::vector<float> mono;
  long rate = 0;
  int channels = 1, encoding = 0;
  // The whole input is fed in one go, so a later request for more data can only mean the end.
  if (mpg123_open_feed(mh) == MPG123_OK && mpg123_feed(mh, data, static_cast<std::size_t>(length)) == MPG123_OK) {
    std::vector<unsigned char> buffer(65536);
    for (;;) {
      std::size_t done = 0;
      const int rc = mpg123_read(mh, buffer.data(), buffer.size(), &done);
      if (rc == MPG123_NEW_FORMAT) {
        long newRate = 0;
        // The channel count is refreshed here before the samples that follow are mixed, as it sets
        // the frame size.
        mpg123_getformat(mh, &newRate, &channels, &encoding);
        if (rate == 0) rate = newRate;
        if (channels < 1) break;
        continue;
      }
      // Samples are taken before rc is judged, because the last read can return data together with
      // MPG123_NEED_MORE.
      if (done > 0 && channels >= 1 &&
          !MixDown(reinterpret_cast<const float*>(buffer.data()), done / (sizeof(float) * channels), channels, mono))
        break;
      if (rc != MPG123_OK) break;  // MPG123_NEED_MORE: all input used; anything else: an error
    }
  }
  mpg123_delete(mh);
  // Audio decoded before an error is still delivered; the call fails only if there is none, no
  // rate or no memory.
  return Deliver(mono, rate, samples, count, sampleRate);
}

extern "C" int32_t kavro_ogg_decode(const uint8_t* data, int64_t length, float** samples, int64_t* count,
                                    int32_t* sampleRate) {
  if (!samples || !count || !sampleRate) return kFailed;
  *samples = nullptr;
  *count = 0;
  *sampleRate = 0;
  // The length test must come first, as the comparison reads four bytes.
  if (!data || length < 4 || std::memcmp(data, "OggS", 4) != 0) return kFailed;
  if (FirstPacketIsOpus(data, static_cast<std::size_t>(length))) return kOpus;

  TMemoryReader reader{data, static_cast<std::size_t>(length), 0};
  // The close callback is null because the bytes belong to the caller.
  const ov_callbacks callbacks{ReadMem, SeekMem, nullptr, TellMem};
  OggVorbis_File vf;
  if (ov_open_callbacks(&reader, &vf, nullptr, 0, callbacks) != 0) return kFailed;
  std::vector<float> mono;
  long rate = 0;
  if (const vorbis_info* vi = ov_info(&vf, -1)) rate = vi->rate;
  int section = 0;
  int holes = 0;
  for (;;) {
    float** pcm = nullptr;
    const long frames = ov_read_float(&vf, &pcm, 4096, &section);
    if (frames == 0) break;
    // OV_HOLE is negative, so the 64th hole falls through to the next test and ends the decode.
    // This bounds the work on a badly broken stream.
    if (frames == OV_HOLE && ++holes < 64) continue;  // a gap in the data, not the end
    if (frames < 0) break;
    // Asked again for each block, since a chained stream may change its channel count between
    // sections.
    const vorbis_info* vi = ov_info(&vf, -1);
    if (!vi || vi->channels < 1) break;
    bool full = false;
    for (long f = 0; f < frames && !full; ++f) {
      if (mono.size() >= kMaxSamples) { full = true; break; }
      double sum = 0;
      // Vorbis hands out one array per channel, so MixDown, which expects interleaved frames, does
      // not fit here.
      for (int c = 0; c < vi->channels; ++c) sum += pcm[c][f];
      mono.push_back(static_cast<float>(sum / vi->channels));
    }
    if (full) break;
  }
  ov_clear(&vf);
  return Deliver(mono, rate, samples, count, sampleRate);
}

extern "C" void kavro_audio_free(float* samples) { std::free(samples); }
