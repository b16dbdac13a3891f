/*
 * Shapes speech in a fixed order of speed, loudness and encoding, so the level is measured on the
 * retimed samples, and rate and duration are read from the very buffer that was encoded.
 */
#include "audio/answer_shaper.h"

#include "audio/audio_encoder.h"
#include "audio/loudness.h"
#include "platform/mem_file.h"

namespace kavro {

namespace {

constexpr float kPeakTarget = 0.95f;

}  // namespace

void PrepareForStorage(TPcmBuffer& pcm, int outputRate, bool evenPeak) {
  if (outputRate > 0 && pcm.SampleRate > 0 && pcm.SampleRate != outputRate) pcm = Resample(pcm, outputRate);
  if (evenPeak) ScalePeakTo(pcm, kPeakTarget);
}

void ShapeAnswer(TTtsResult& result, const TPcmBuffer& pcm, const TAnswerShape& shape) {
  TPcmBuffer timed;
  const TPcmBuffer* out = &pcm;
  if (shape.Speed != 1.0f) {
    timed = ApplySpeed(pcm, shape.Speed, shape.SpeedMode);
    out = &timed;
  }
  if (shape.Loudness < 0) {
    // Levelling works in place and `pcm` is const, so the samples are copied here unless the speed
    // step already made a buffer; at speed 1 with no loudness target nothing is copied.
    if (out == &pcm) timed = pcm;
    result.MeasuredLoudness =
        LevelLoudness(timed, shape.Loudness, kTruePeakCeilingDbtp, shape.LoudnessGuess, shape.LoudnessGuess.has_value())
            .IntegratedLufs;
    out = &timed;
  }
  result.Audio = EncodeAudio(*out, shape.Format);
  result.Format = shape.Format;
  result.SampleRate = out->SampleRate;
  result.DurationMs = out->DurationMs();
}

std::shared_ptr<TTtsResult> KeptCopy(const TTtsResult& answer) {
  auto kept = std::make_shared<TTtsResult>(answer);
  kept->FromCache = true;
  kept->SynthMs = 0;
  kept->AudioFile = TMemFile::Make(kept->Audio);
  return kept;
}

}  // namespace kavro
