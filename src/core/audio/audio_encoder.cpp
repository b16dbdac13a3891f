/*
 * Turns a mono float buffer into the bytes of one output format and maps formats to names and
 * content types through one table. EncodeAudio picks the encoder: raw PCM and FLAC are first
 * reduced to 16 bits by Sample16, while LAME and libopusenc take the floats themselves. MP3 fills
 * a buffer sized beforehand, whereas Opus and FLAC push their output through callbacks into a sink
 * local to the encoding function. Library failures are thrown as std::runtime_error, and the
 * handles sit in unique_ptrs, so a throw releases them.
 */
#include "audio/audio_encoder.h"

#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <opusenc.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "audio/wav.h"
#include "types/text.h"

namespace kavro {
namespace {

struct TFormatRow {
  TAudioFormat Format;
  const char* Name;
  const char* ContentType;
};

// AudioFormatName and AudioContentType index this table by the enum value, so the rows must stand
// in the order of TAudioFormat; only ParseAudioFormat searches it.
const TFormatRow kFormats[] = {
    {afWav, "wav", "audio/wav"},
    {afMp3, "mp3", "audio/mpeg"},
    {afOpus, "opus", "audio/ogg; codecs=opus"},
    {afFlac, "flac", "audio/flac"},
    {afPcm, "pcm", "audio/pcm"},
};

// MP3 at 64 kbit/s and Opus at 48 kbit/s: clear speech from a mono voice at any rate.
constexpr int kMp3KbitPerSecond = 64;
constexpr int kOpusBitPerSecond = 48000;
constexpr int kFlacLevel = 5;

TBytes EncodePcm16(const TPcmBuffer& pcm) {
  TBytes out(pcm.Data.size() * 2);
  for (std::size_t i = 0; i < pcm.Data.size(); ++i) {
    // Going through an unsigned value keeps the two's complement bits and fixes the byte order on
    // any host: -2 becomes 0xFFFE and is stored as FE, FF.
    const auto v = static_cast<std::uint16_t>(Sample16(pcm.Data[i]));
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

TBytes EncodeMp3(const TPcmBuffer& pcm) {
  std::unique_ptr<lame_global_flags, int (*)(lame_global_flags*)> lame(lame_init(), lame_close);
  if (!lame) throw std::runtime_error("the MP3 encoder could not start");
  lame_set_in_samplerate(lame.get(), pcm.SampleRate);
  lame_set_num_channels(lame.get(), 1);
  lame_set_mode(lame.get(), MONO);
  lame_set_brate(lame.get(), kMp3KbitPerSecond);
  lame_set_quality(lame.get(), 5);
  // Without an automatic ID3 tag the placeholder frame starts at byte 0, which is where the
  // finished info frame is copied at the end.
  lame_set_write_id3tag_automatic(lame.get(), 0);
  lame_set_bWriteVbrTag(lame.get(), 1);  // the first frame tells decoders the exact length
  if (lame_init_params(lame.get()) < 0) throw std::runtime_error("the MP3 encoder refused the sample rate");
  const int samples = static_cast<int>(pcm.Data.size());
  // LAME asks for 1.25 bytes per sample plus 7200 for an encode call; the other 14400 leave room
  // for the flush. 24000 samples get 30000 + 21600 = 51600 bytes.
  TBytes out(static_cast<std::size_t>(samples) * 5 / 4 + 7200 + 2 * 7200);
  // The ieee_float call expects samples within +-1, and with one input channel the right-hand
  // buffer may be null.
  int written = lame_encode_buffer_ieee_float(lame.get(), pcm.Data.data(), nullptr, samples, out.data(),
                                              static_cast<int>(out.size()));
  if (written < 0) throw std::runtime_error("the MP3 encoder failed");
  // LAME still holds back samples after the encode call; the flush writes them as final frames
  // behind the `written` bytes already there.
  const int flushed = lame_encode_flush(lame.get(), out.data() + written, static_cast<int>(out.size()) - written);
  if (flushed < 0) throw std::runtime_error("the MP3 encoder failed");
  out.resize(static_cast<std::size_t>(written + flushed));
  // The placeholder first frame becomes the info frame with the encoder delay and padding.
  unsigned char tag[2880];
  // Asked for only after the flush, when the frame and sample counts are final. A size of 0 means
  // there is no info frame, and the output stays as encoded.
  const std::size_t tagSize = lame_get_lametag_frame(lame.get(), tag, sizeof tag);
  if (tagSize > 0 && tagSize <= out.size()) std::memcpy(out.data(), tag, tagSize);
  return out;
}

// Called by libopusenc for each piece of finished stream; `sink` is the `out` of EncodeOpus, and 0
// reports success.
int AppendOgg(void* sink, const unsigned char* data, opus_int32 size) {
  auto& out = *static_cast<TBytes*>(sink);
  out.insert(out.end(), data, data + size);
  return 0;
}

int CloseOgg(void*) { return 0; }

// FNV-1a over the samples' bytes and the rate.
std::uint32_t SamplesDigest(const TPcmBuffer& pcm) {
  // Mixing the rate into the starting value gives equal samples at different rates different
  // digests. The unsigned multiplication below wraps modulo 2^32, as FNV intends.
  std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(pcm.SampleRate);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.Data.data());
  for (std::size_t i = 0, n = pcm.Data.size() * sizeof(pcm.Data[0]); i < n; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

TBytes EncodeOpus(const TPcmBuffer& pcm) {
  TBytes out;
  OpusEncCallbacks callbacks{AppendOgg, CloseOgg};
  std::unique_ptr<OggOpusComments, void (*)(OggOpusComments*)> comments(ope_comments_create(),
                                                                          ope_comments_destroy);
  if (!comments) throw std::runtime_error("the Opus encoder could not start");
  int error = 0;
  // Declared after `out`, so it is destroyed first, while the sink it points to still exists.
  std::unique_ptr<OggOpusEnc, void (*)(OggOpusEnc*)> encoder(
      ope_encoder_create_callbacks(&callbacks, &out, comments.get(), pcm.SampleRate, 1, 0, &error),
      ope_encoder_destroy);
  if (!encoder) throw std::runtime_error(std::string("the Opus encoder refused the audio: ") + ope_strerror(error));
  // The stream's serial number is random unless set; one from the samples makes the same
  // audio the same bytes, so two encodings of one answer (one ETag) never differ.
  ope_encoder_ctl(encoder.get(), OPE_SET_SERIALNO(static_cast<opus_int32>(SamplesDigest(pcm) & 0x7fffffff)));
  ope_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kOpusBitPerSecond));
  ope_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  // The encoder buffers audio, so `out` is complete only after the drain has written the last
  // pages; a failed write skips the drain.
  if (ope_encoder_write_float(encoder.get(), pcm.Data.data(), static_cast<int>(pcm.Data.size())) != OPE_OK ||
      ope_encoder_drain(encoder.get()) != OPE_OK)
    throw std::runtime_error("the Opus encoder failed");
  return out;
}

// FLAC writes its stream information last, over the start: a buffer with a position.
struct TFlacSink {
  TBytes Bytes;
  // Never beyond Bytes.size(): SeekFlac refuses a position past the end, and WriteFlac grows the
  // buffer before moving on.
  std::size_t At = 0;
};

FLAC__StreamEncoderWriteStatus WriteFlac(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                         uint32_t, uint32_t, void* client) {
  auto& sink = *static_cast<TFlacSink*>(client);
  // Grows only when the write runs past the end, so a rewrite after a seek replaces bytes in
  // place: with 1000 bytes held and At at 8, writing 34 bytes changes 8 to 41 and the size stays
  // 1000.
  if (sink.At + bytes > sink.Bytes.size()) sink.Bytes.resize(sink.At + bytes);
  std::memcpy(sink.Bytes.data() + sink.At, buffer, bytes);
  sink.At += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus SeekFlac(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto& sink = *static_cast<TFlacSink*>(client);
  if (offset > sink.Bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  sink.At = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus TellFlac(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = static_cast<TFlacSink*>(client)->At;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

TBytes EncodeFlac(const TPcmBuffer& pcm) {
  std::unique_ptr<FLAC__StreamEncoder, void (*)(FLAC__StreamEncoder*)> encoder(FLAC__stream_encoder_new(),
                                                                              FLAC__stream_encoder_delete);
  if (!encoder) throw std::runtime_error("the FLAC encoder could not start");
  FLAC__StreamEncoder* e = encoder.get();
  FLAC__stream_encoder_set_channels(e, 1);
  // Must match the width Sample16 delivers, since the blocks below are passed on as they are.
  FLAC__stream_encoder_set_bits_per_sample(e, 16);
  FLAC__stream_encoder_set_sample_rate(e, static_cast<uint32_t>(pcm.SampleRate));
  FLAC__stream_encoder_set_compression_level(e, kFlacLevel);
  FLAC__stream_encoder_set_total_samples_estimate(e, pcm.Data.size());
  TFlacSink sink;
  if (FLAC__stream_encoder_init_stream(e, WriteFlac, SeekFlac, TellFlac, nullptr, &sink) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    throw std::runtime_error("the FLAC encoder refused the sample rate");
  std::vector<FLAC__int32> block;
  constexpr std::size_t kBlock = 4096;
  // Converting block by block keeps the widened copy at 4096 integers at most: 10000 samples go in
  // as 4096, 4096 and 1808. Empty audio skips the loop and still gets a stream header.
  for (std::size_t at = 0; at < pcm.Data.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, pcm.Data.size() - at);
    block.resize(n);
    for (std::size_t i = 0; i < n; ++i) block[i] = Sample16(pcm.Data[at + i]);
    if (!FLAC__stream_encoder_process_interleaved(e, block.data(), static_cast<uint32_t>(n)))
      throw std::runtime_error("the FLAC encoder failed");
  }
  // Must run before the bytes are taken: it encodes the last partial frame, then seeks back to
  // complete the stream information.
  if (!FLAC__stream_encoder_finish(e)) throw std::runtime_error("the FLAC encoder failed");
  // A member is not moved out implicitly on return; without std::move the whole stream would be
  // copied.
  return std::move(sink.Bytes);
}

}  // namespace

// `format` is written only when true is returned; an unknown name leaves the caller's value
// untouched.
bool ParseAudioFormat(std::string_view name, TAudioFormat& format) {
  const std::string wanted = LowerAscii(Trim(name));
  if (wanted.empty()) {
    format = afWav;
    return true;
  }
  for (const auto& row : kFormats) {
    if (wanted == row.Name) {
      format = row.Format;
      return true;
    }
  }
  return false;
}

const char* AudioFormatName(TAudioFormat format) { return kFormats[format].Name; }

std::string AudioContentType(TAudioFormat format, int sampleRate) {
  // Raw samples carry no header: the type says how to read them.
  if (format == afPcm) return "audio/pcm; rate=" + std::to_string(sampleRate) + "; channels=1; format=s16le";
  // Raw PCM has returned above, so the table's plain "audio/pcm" is not used here; the other
  // formats carry their rate in their own headers, and `sampleRate` is ignored.
  return kFormats[format].ContentType;
}

TBytes EncodeAudio(const TPcmBuffer& pcm, TAudioFormat format) {
  // The lambda gathers the results of all encoders in one place, so the trimming below covers each
  // of them. WAV leaves the switch by `break`, as would a value outside the enum, and both end in
  // PcmToWav.
  TBytes out = [&] {
    switch (format) {
      case afMp3: return EncodeMp3(pcm);
      case afOpus: return EncodeOpus(pcm);
      case afFlac: return EncodeFlac(pcm);
      case afPcm: return EncodePcm16(pcm);
      case afWav: break;
    }
    return PcmToWav(pcm, 1);
  }();
  // The encoders size their buffers for the worst case; an answer kept in memory holds only its bytes.
  out.shrink_to_fit();
  return out;
}

}  // namespace kavro
