/*
 * Hashes text or bytes with OpenSSL and writes the digest as hexadecimal; both public overloads
 * share one helper, which throws when a step fails.
 */
#include "types/sha256.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace kavro {
namespace {

// The digest is fetched once; each thread reuses its own context.
EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string HashHex(const void* data, std::size_t size) {
  // A context holds the state of one running hash, so threads cannot share it; the init call below
  // resets it for each new hash.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, size) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af", and 32 bytes become 64 digits.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view text) { return HashHex(text.data(), text.size()); }
std::string Sha256Hex(const TBytes& bytes) { return HashHex(bytes.data(), bytes.size()); }

}  // namespace kavro
