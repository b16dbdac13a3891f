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

// Where a WAV keeps its format and its samples, found by walking its chunks. `size` may
// cover only the start of the file: the data chunk then reaches past it.
struct TWavLayout {
  TWavInfo Info;
  int FormatTag = 0;
  bool HaveFmt = false;
  bool HaveData = false;
  std::size_t DataOffset = 0;
  std::uint64_t DataDeclared = 0;  // the data chunk's size as its header states it
};
// False unless the bytes start as RIFF/WAVE; a format chunk too short to read is refused.
bool ReadWavLayout(const std::uint8_t* bytes, std::size_t size, TWavLayout& layout);

// One sample as written to every 16-bit output: clamped to [-1, 1], rounded half to even.
std::int16_t Sample16(float x);
// Every channel carries the same mono signal; a rate of 0 is written as 44,100 Hz. Audio
// past what a WAV header can describe (4 GiB) raises std::length_error.
TBytes PcmToWav(const TPcmBuffer& pcm, int channels = 1);
// Mixes every channel down to mono. Never raises; false means the input is unusable.
bool ParseWav(const TBytes& bytes, TPcmBuffer& pcm, TWavInfo& info);
bool ParseWav(const TBytes& bytes, TPcmBuffer& pcm);

}  // namespace kavro
