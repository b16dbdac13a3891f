#pragma once
// Signal routines on mono float buffers.
#include "types/tts_types.h"

namespace kavro {

// Linear fade-in and fade-out over `ms` at each end, at most half the buffer each;
// the very first and last samples become 0. Empty buffers and unknown rates are left alone.
void FadeEdges(TPcmBuffer& pcm, int ms);

}  // namespace kavro
