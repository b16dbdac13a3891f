/*
 * Makes API keys and recognises them again while holding nothing but digests. NewKeySecret draws a
 * key and KeyDigest hashes it for storage; on a request, BearerToken takes the key out of the
 * header and MatchKey hashes it and looks for that digest. Scopes travel as bits and are turned to
 * and from text through one table.
 */
#include "config/api_keys.h"

#include <array>
#include <cerrno>
#include <stdexcept>

#include <openssl/crypto.h>
#include <sys/random.h>

#include "types/sha256.h"
#include "types/text.h"

namespace kavro {
namespace {

struct TScopeName {
  TKeyScope Scope;
  const char* Name;
};
// The order here is the order ScopeNames writes; a scope missing from the table can be neither
// parsed nor printed.
constexpr std::array<TScopeName, 5> kScopes = {
    {{ksSpeak, "speak"}, {ksAdmin, "admin"}, {ksMetrics, "metrics"}, {ksDisplay, "display"}, {ksPublish, "publish"}}};

constexpr std::size_t kSecretBytes = 32;

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bits leave six at a time, with no "=" padding: 32 bytes are 256 bits, so 42 full digits and a
// last one holding 4 bits shifted up by 2, 43 in all.
std::string Base64Url(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kDigits[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kDigits[(bits << (6 - held)) & 63];
  return out;
}

}  // namespace

std::string ScopeNames(unsigned scopes) {
  std::string out;
  for (const auto& [scope, name] : kScopes)
    if (scopes & scope) out += (out.empty() ? "" : ",") + std::string(name);
  return out;
}

bool ParseScopes(std::string_view text, unsigned& scopes, std::string& bad) {
  scopes = 0;
  bad.clear();
  for (const std::string& part : SplitText(text, ',')) {
    const std::string name = LowerAscii(Trim(part));
    if (name.empty()) continue;
    unsigned found = 0;
    for (const auto& [scope, scopeName] : kScopes)
      if (name == scopeName) found = scope;
    if (!found) {
      bad = name;
      return false;
    }
    scopes |= found;
  }
  return scopes != 0;
}

bool ValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string NewKeySecret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what is filled.
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the operating system gave no random bytes");
    filled += static_cast<std::size_t>(n);
  }
  return "kavro_" + Base64Url(bytes.data(), bytes.size());
}

std::string KeyDigest(std::string_view secret) { return Sha256Hex(secret); }

std::optional<TApiKey> MatchKey(const std::vector<TApiKey>& keys, std::string_view presented) {
  if (presented.empty()) return std::nullopt;
  const std::string digest = KeyDigest(presented);
  // Every stored digest is compared in full, whatever matched before.
  const TApiKey* match = nullptr;
  for (const TApiKey& key : keys)
    if (key.Digest.size() == digest.size() && CRYPTO_memcmp(key.Digest.data(), digest.data(), digest.size()) == 0)
      match = &key;
  if (!match) return std::nullopt;
  return *match;
}

std::string BearerToken(std::string_view authorization) {
  const std::string value = Trim(authorization);
  // The value is trimmed first, so a bare "Bearer " is 6 characters long here and gives "".
  if (value.size() <= 7 || LowerAscii(value.substr(0, 7)) != "bearer ") return "";
  return Trim(value.substr(7));
}

}  // namespace kavro
