#pragma once
// Compressed reference clips (MP3, Ogg Vorbis) decoded through libkavro_audio.so, which is
// loaded from the program folder on first use. Without it the service still runs: a single
// MP3 clip goes to the engine as it is, Ogg clips cannot be used.
#include <cstdint>
#include <mutex>
#include <string>

#include "types/tts_types.h"

namespace kavro {

enum TOggStatus : std::uint8_t { osOk, osNoDecoder, osNotOgg, osOpus, osBroken };

// One binding of a decoder library. The process shares one (Shared()); tests make their own.
class TAudioDecoder {
 public:
  explicit TAudioDecoder(std::string libraryPath);
  ~TAudioDecoder();
  TAudioDecoder(const TAudioDecoder&) = delete;
  TAudioDecoder& operator=(const TAudioDecoder&) = delete;

  static TAudioDecoder& Shared();

  // Binds on the first call, once; later calls reuse the outcome.
  bool Available();
  bool DecodeMp3(const TBytes& bytes, TPcmBuffer& pcm);
  TOggStatus DecodeOgg(const TBytes& bytes, TPcmBuffer& pcm);

 private:
  using TDecodeFn = std::int32_t (*)(const std::uint8_t*, std::int64_t, float**, std::int64_t*, std::int32_t*);
  using TFreeFn = void (*)(float*);

  void Bind();
  bool Decode(TDecodeFn fn, const TBytes& bytes, TPcmBuffer& pcm, std::int32_t& status);

  std::string FPath;
  std::once_flag FBindOnce;  // the binding below is written once, inside call_once
  void* FHandle = nullptr;
  TDecodeFn FMp3 = nullptr;
  TDecodeFn FOgg = nullptr;
  TFreeFn FFree = nullptr;
};

bool AudioDecoderAvailable();
bool DecodeMp3(const TBytes& bytes, TPcmBuffer& pcm);
TOggStatus DecodeOgg(const TBytes& bytes, TPcmBuffer& pcm);
// The user message for a failed Ogg decode; empty for osOk.
std::string OggStatusText(TOggStatus status);

// What a clip holds, told by its first bytes: "RIFF", then "OggS", then MPEG audio frames.
enum TAudioKind { akUnknown, akWav, akOgg, akMp3 };
TAudioKind SniffAudio(const TBytes& bytes);
bool LooksLikeMp3(const TBytes& bytes);
bool LooksLikeOgg(const TBytes& bytes);
// A clip the inference server takes as it is: WAV, or MP3 that is not Ogg.
bool EngineAcceptsAudio(const TBytes& bytes);

}  // namespace kavro
