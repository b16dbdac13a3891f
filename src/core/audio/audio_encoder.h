#pragma once
// The output formats an answer can be sent in: WAV (the stored form), MP3, Ogg Opus, FLAC
// and raw 16-bit little-endian PCM, all mono at the buffer's own rate.
#include <string>
#include <string_view>

#include "types/tts_types.h"

namespace kavro {

// Reads "wav", "mp3", "opus", "flac" or "pcm" in any letter case; an empty name is WAV.
bool ParseAudioFormat(std::string_view name, TAudioFormat& format);
const char* AudioFormatName(TAudioFormat format);
// The Content-Type of an answer in `format` at `sampleRate`.
std::string AudioContentType(TAudioFormat format, int sampleRate);
// Raises std::runtime_error when an encoder refuses the audio.
TBytes EncodeAudio(const TPcmBuffer& pcm, TAudioFormat format);

}  // namespace kavro
