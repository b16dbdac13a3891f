#pragma once
// Decodes an answer in any output format back to samples with the libraries a client would
// use (mpg123, opusfile, libFLAC), for round-trip checks.
#include <string>

#include "types/tts_types.h"

namespace kavro::test {

// `rate` is the rate of raw PCM answers, which carry none. False when the bytes do not decode.
bool DecodeAnswer(TAudioFormat format, const std::string& bytes, int rate, TPcmBuffer& pcm);
// Root mean square of the samples.
double Rms(const TPcmBuffer& pcm);

}  // namespace kavro::test
