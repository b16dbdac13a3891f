// Feeds arbitrary bytes to the MP3 and Ogg decoders and to the WAV reader.
// The first byte picks the target; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "audio/wav.h"
#include "kavro_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t target = data[0] % 3;
  const std::uint8_t* body = data + 1;
  const std::int64_t length = static_cast<std::int64_t>(size - 1);
  float* samples = nullptr;
  std::int64_t count = 0;
  std::int32_t rate = 0;
  if (target == 2) {
    kavro::TPcmBuffer pcm;
    kavro::ParseWav(kavro::TBytes(body, body + length), pcm);
    return 0;
  }
  const std::int32_t status = target == 0 ? kavro_mp3_decode(body, length, &samples, &count, &rate)
                                          : kavro_ogg_decode(body, length, &samples, &count, &rate);
  if (status == 1) {
    volatile float sink = 0;
    for (std::int64_t i = 0; i < count; ++i) sink = sink + samples[i];  // every sample must be readable
    kavro_audio_free(samples);
  } else if (samples != nullptr) {
    __builtin_trap();  // a failed call must hand back nothing
  }
  return 0;
}
