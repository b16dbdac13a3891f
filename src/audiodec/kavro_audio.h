/* Decoder library for reference clips: MP3 and Ogg Vorbis to mono 32-bit float PCM.
 * Status 1 is success: *samples then holds *count samples at *sampleRate and must be
 * released with kavro_audio_free. Any other status is a failure and nothing is returned;
 * kavro_ogg_decode answers -2 for an Ogg stream that carries Opus instead of Vorbis. */
#ifndef KAVRO_AUDIO_H
#define KAVRO_AUDIO_H

#include <stdint.h>

#define KAVRO_AUDIO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

KAVRO_AUDIO_API int32_t kavro_mp3_decode(const uint8_t* data, int64_t length, float** samples, int64_t* count, int32_t* sampleRate);
KAVRO_AUDIO_API int32_t kavro_ogg_decode(const uint8_t* data, int64_t length, float** samples, int64_t* count, int32_t* sampleRate);
KAVRO_AUDIO_API void kavro_audio_free(float* samples);

#ifdef __cplusplus
}
#endif

#endif
