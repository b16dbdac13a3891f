/*
 * Converts bytes to Base64 and back through OpenSSL, sizing each buffer for the largest result
 * first and cutting it to the real length afterwards.
 */
#include "types/base64.h"

#include <memory>

#include <openssl/evp.h>

namespace kavro {

std::string Base64Encode(const TBytes& bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 4 bytes encode to 8 characters, so
  // 9 are allocated and the resize drops one.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, TBytes& bytes) {
  bytes.clear();
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
  if (!ctx) return false;
  EVP_DecodeInit(ctx.get());
  bytes.resize(text.size() / 4 * 3 + 3);
  int written = 0, tail = 0;
  // Update signals an error with a negative number, Final with anything but 1.
  if (EVP_DecodeUpdate(ctx.get(), bytes.data(), &written, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), bytes.data() + written, &tail) != 1) {
    bytes.clear();
    return false;
  }
  bytes.resize(static_cast<std::size_t>(written + tail));
  return true;
}

}  // namespace kavro
