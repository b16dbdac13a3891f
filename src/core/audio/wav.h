#pragma once
// RIFF/WAVE reading and writing. Every WAV the service writes is 16-bit integer PCM
// with the plain 44-byte header; reading accepts 8/16/24/32-bit integer and 32-bit float.
#include "platform/files.h"
#include "types/tts_types.h"

namespace kavro {

struct TWavInfo {
  int Channels = 0;
  int SampleRate = 0;
  int BitsPerSample = 0;
  bool IsFloat = false;
};

// One sample as written to every 16-bit output: clamped to [-1, 1], rounded half to even.
std::int16_t Sample16(float x);
// Every channel carries the same mono signal; a rate of 0 is written as 44,100 Hz. Audio
// past what a WAV header can describe (4 GiB) raises std::length_error.
TBytes PcmToWav(const TPcmBuffer& pcm, int channels = 1);
// Mixes every channel down to mono. Never raises; false means the input is unusable.
bool ParseWav(const TBytes& bytes, TPcmBuffer& pcm, TWavInfo& info);
bool ParseWav(const TBytes& bytes, TPcmBuffer& pcm);

}  // namespace kavro
