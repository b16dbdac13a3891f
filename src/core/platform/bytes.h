#pragma once
// Raw bytes as every subsystem passes them around: file contents, encoded audio, bodies.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavro {

using TBytes = std::vector<std::uint8_t>;

// The bytes as a view, for the durable writer and for bodies.
inline std::string_view BytesView(const TBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kavro
