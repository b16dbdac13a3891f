#pragma once
// The multipart form of one "/generate" call to the inference server.
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "types/tts_types.h"

namespace kavro {

// The sampling settings as the server reads them; "seed" only when it is not 0.
std::string GenerateParamsJson(const TS2Params& params);
// "reference.mp3" for MP3 bytes, "reference.wav" for everything else (also no clip).
std::string ReferenceFileName(const TBytes& clip);
// "text", "params", then "voice" for a profile voice or "reference" + "reference_text".
std::vector<THttpPart> BuildGenerateForm(const TS2Params& params);

}  // namespace kavro
