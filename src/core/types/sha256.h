#pragma once
#include <string>
#include <string_view>

#include "types/text.h"

namespace kavro {

// SHA-256 as 64 lower-case hexadecimal digits; text is hashed as its UTF-8 bytes.
std::string Sha256Hex(std::string_view text);
std::string Sha256Hex(const TBytes& bytes);

}  // namespace kavro
