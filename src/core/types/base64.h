#pragma once
#include <string>
#include <string_view>

#include "types/text.h"

namespace kavro {

std::string Base64Encode(const TBytes& bytes);
// Standard Base64 (line breaks allowed); false for anything that is not valid Base64.
bool Base64Decode(std::string_view text, TBytes& bytes);

}  // namespace kavro
