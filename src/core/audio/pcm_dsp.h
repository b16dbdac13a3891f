#pragma once
// Signal routines on mono float buffers. Each returns a new buffer or works in place,
// allocates once per call and keeps no state between calls.
#include "types/tts_types.h"

namespace kavro {

// Plays the samples faster or slower: pitch and duration both follow the speed.
TPcmBuffer SpeedResample(const TPcmBuffer& pcm, float speed);
// Same pitch, duration divided by the speed (WSOLA); see time_stretch.h.
TPcmBuffer TimeStretch(const TPcmBuffer& pcm, float speed);
// SpeedResample for smLocalResample, TimeStretch for every other mode.
TPcmBuffer ApplySpeed(const TPcmBuffer& pcm, float speed, TTtsSpeedMode mode);
// Linear interpolation to another rate, without low-pass filtering.
TPcmBuffer Resample(const TPcmBuffer& pcm, int sampleRate);
void ApplyGain(TPcmBuffer& pcm, float factor);
// Scales so the largest magnitude becomes `target`; silence is left alone.
void ScalePeakTo(TPcmBuffer& pcm, float target);
// Linear fade-in and fade-out over `ms` at each end, at most half the buffer each;
// the very first and last samples become 0. Empty buffers and unknown rates are left alone.
void FadeEdges(TPcmBuffer& pcm, int ms);

}  // namespace kavro
