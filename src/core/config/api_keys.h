#pragma once
// API keys: what a key may do, how one is made, and how a presented key is recognised.
// Only a key's name, scopes and SHA-256 digest are ever stored; the key itself is shown
// once, when it is made.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// What a key opens: speaking routes, operators' routes, the metrics, the display board (read
// only), putting announcements on the board and taking its own off again.
enum TKeyScope : unsigned { ksSpeak = 1, ksAdmin = 2, ksMetrics = 4, ksDisplay = 8, ksPublish = 16 };

// How far a publishing key reaches: the zones whose screens it may put announcements on
// (empty: every zone) and whether they may be urgent.
struct TKeyLimits {
  std::vector<std::string> Zones;
  bool NormalOnly = false;
};

struct TApiKey {
  std::string Name;
  unsigned Scopes = 0;  // TKeyScope bits
  std::string Digest;   // SHA-256 of the key, lower-case hex
  TKeyLimits Limits;
};

// "speak,admin" and the like; every scope named once, in the order speak, admin, metrics,
// display, publish.
std::string ScopeNames(unsigned scopes);
// A comma-separated list of scope names; false with the first unknown name in `bad`
// (empty when the list names none).
bool ParseScopes(std::string_view text, unsigned& scopes, std::string& bad);
// Names of 1 to 64 letters, digits, ".", "_" and "-": safe in a log line and a command line.
bool ValidKeyName(std::string_view name);

// A fresh key: 32 random bytes from the operating system, URL-safe Base64 after "kavro_".
std::string NewKeySecret();
std::string KeyDigest(std::string_view secret);
// The key among `keys` whose digest is that of `presented`, compared in constant time
// against every stored digest; nothing for an empty or unknown key.
std::optional<TApiKey> MatchKey(const std::vector<TApiKey>& keys, std::string_view presented);
// The key of an "Authorization: Bearer <key>" header value; "" for any other form.
std::string BearerToken(std::string_view authorization);

}  // namespace kavro
