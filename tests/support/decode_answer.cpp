/*
 * Turns the bytes of an encoded answer back into float samples, so that tests can compare sound
 * instead of bytes. DecodeAnswer empties the buffer and picks a decoder by format. The Opus, FLAC
 * and raw PCM paths append to that buffer, which is why it has to be cleared first. After a
 * failure the buffer may still hold the samples decoded up to then.
 */
#include "support/decode_answer.h"

#include <FLAC/stream_decoder.h>
#include <opus/opusfile.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "audio/audio_decoder.h"
#include "audio/wav.h"

namespace kavro::test {
namespace {

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

bool DecodeOpus(const std::string& bytes, TPcmBuffer& pcm) {
  int error = 0;
  // The file reads from `bytes` without copying it, so the string has to outlive it. op_free is
  // the deleter and is not called when opening failed.
  std::unique_ptr<OggOpusFile, void (*)(OggOpusFile*)> file(
      op_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &error), op_free);
  if (!file) return false;
  pcm.SampleRate = 48000;  // Opus always decodes at 48 kHz
  // Room for 120 ms of stereo, the longest an Opus packet can be: 48000 * 0.12 = 5760 samples per
  // channel.
  float buffer[5760 * 2];
  for (;;) {
    const int n = op_read_float(file.get(), buffer, 5760 * 2, nullptr);
    if (n < 0) return false;
    if (n == 0) return true;
    // op_read_float returns samples per channel, so n floats are the whole block for a mono
    // stream.
    pcm.Data.insert(pcm.Data.end(), buffer, buffer + n);
  }
}

// Client data shared by the FLAC callbacks: reading advances At through Bytes, and writing appends
// to Pcm. Both pointers are borrowed.
struct TFlacSource {
  const std::string* Bytes;
  std::size_t At = 0;
  TPcmBuffer* Pcm;
};

FLAC__StreamDecoderReadStatus ReadFlac(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client) {
  auto& src = *static_cast<TFlacSource*>(client);
  // Clips to what is left: with 10000 bytes, At at 8192 and room for 8192, this gives 1808. The
  // next call gives 0, which reports the end of the stream.
  const std::size_t n = std::min(*bytes, src.Bytes->size() - src.At);
  std::memcpy(buffer, src.Bytes->data() + src.At, n);
  src.At += n;
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus WriteFlac(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const channels[], void* client) {
  auto& pcm = *static_cast<TFlacSource*>(client)->Pcm;
  pcm.SampleRate = static_cast<int>(frame->header.sample_rate);
  // Takes the first channel only and scales for 16-bit samples, so 16384 becomes 0.5.
  for (unsigned i = 0; i < frame->header.blocksize; ++i) pcm.Data.push_back(channels[0][i] / 32768.0f);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to start without an error callback, so there is one that does nothing.
void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

bool DecodeFlac(const std::string& bytes, TPcmBuffer& pcm) {
  std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder(FLAC__stream_decoder_new(),
                                                                              FLAC__stream_decoder_delete);
  TFlacSource source{&bytes, 0, &pcm};
  if (FLAC__stream_decoder_init_stream(decoder.get(), ReadFlac, nullptr, nullptr, nullptr, nullptr, WriteFlac,
                                       nullptr, FlacError, &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return false;
  // Bytes without a single frame can still reach the end of the stream without a fatal error, so
  // an empty result counts as a failure too.
  return FLAC__stream_decoder_process_until_end_of_stream(decoder.get()) && !pcm.Data.empty();
}

}  // namespace

bool DecodeAnswer(TAudioFormat format, const std::string& bytes, int rate, TPcmBuffer& pcm) {
  pcm = {};
  switch (format) {
    case afWav: return ParseWav(Bytes(bytes), pcm);
    case afMp3: {
      TAudioDecoder decoder(KAVRO_AUDIO_LIBRARY);
      return decoder.DecodeMp3(Bytes(bytes), pcm);
    }
    case afOpus: return DecodeOpus(bytes, pcm);
    case afFlac: return DecodeFlac(bytes, pcm);
    case afPcm:
      if (bytes.size() % 2) return false;
      pcm.SampleRate = rate;
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Low byte first: 00 80 gives 0x8000, which is -32768 and so -1.0. The unsigned casts keep
        // a low byte of 0x80 or more from spreading its sign over the high byte.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                 (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        pcm.Data.push_back(v / 32768.0f);
      }
      return true;
  }
  return false;
}

double Rms(const TPcmBuffer& pcm) {
  double sum = 0;
  for (float x : pcm.Data) sum += static_cast<double>(x) * x;
  // No samples give 0 instead of a division by zero. For 0.5 and -0.5 the sum is 0.5, the mean
  // 0.25 and the result 0.5.
  return pcm.Data.empty() ? 0 : std::sqrt(sum / pcm.Data.size());
}

}  // namespace kavro::test
