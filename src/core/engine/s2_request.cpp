/*
 * Turns one set of synthesis parameters into the parts of a multipart form. BuildGenerateForm puts
 * the text first, then the settings as JSON, then either a voice profile or a reference clip with
 * its transcript, never both. The functions keep no state between calls.
 */
#include "engine/s2_request.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "audio/audio_decoder.h"

namespace kavro {
namespace {

// Half away from zero, to 4 decimal places, so 0.58f is written as 0.58.
double Round4(float value) { return std::round(static_cast<double>(value) * 10000.0) / 10000.0; }

const char* const kTextType = "text/plain; charset=utf-8";

}  // namespace

std::string GenerateParamsJson(const TS2Params& params) {
  nlohmann::ordered_json j;
  j["max_new_tokens"] = params.MaxNewTokens;
  j["temperature"] = Round4(params.Temperature);
  j["top_p"] = Round4(params.TopP);
  j["top_k"] = params.TopK;
  j["repetition_penalty"] = Round4(params.RepetitionPenalty);
  if (params.Seed != 0) j["seed"] = params.Seed;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ReferenceFileName(const TBytes& clip) {
  return SniffAudio(clip) == akMp3 ? "reference.mp3" : "reference.wav";
}

std::vector<THttpPart> BuildGenerateForm(const TS2Params& params) {
  std::vector<THttpPart> parts;
  parts.push_back({"text", kTextType, "", params.Text});
  parts.push_back({"params", kTextType, "", GenerateParamsJson(params)});
  // A profile wins: reference audio and its text are left out even if they are set too.
  if (!params.VoiceProfile.empty()) {
    parts.push_back({"voice", kTextType, "", params.VoiceProfile});
  } else {
    // The clip is copied by iterator range, so zero bytes inside the audio do not cut it short.
    parts.push_back({"reference", "application/octet-stream", ReferenceFileName(params.ReferenceAudio),
                     std::string(params.ReferenceAudio.begin(), params.ReferenceAudio.end())});
    parts.push_back({"reference_text", kTextType, "", params.ReferenceText});
  }
  return parts;
}

}  // namespace kavro
