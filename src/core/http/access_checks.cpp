/*
 * Judges from header text and configured lists which client a request came from and whether its
 * Host, Origin and content type are acceptable. Both sides of a comparison are normalised first,
 * hosts by HostName and origins by TrimOrigin, so letter case or a trailing mark causes no
 * mismatch. OriginAllowed hands over to OriginListed once the origin is not the server's own.
 * Nothing here keeps state or looks names up.
 */
#include "http/access_checks.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "types/text.h"

namespace kavro {
namespace {

bool IsAddress(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> ForwardedClient(const std::string& peer, std::string_view forwardedFor,
                                           const TAddressList& trusted) {
  // A header from a peer outside the list is ignored, since any client can write one.
  if (Trim(forwardedFor).empty() || !trusted.Contains(peer)) return peer;
  const std::vector<std::string> hops = SplitText(std::string(forwardedFor), ',');
  // Read from the nearest hop back: each trusted proxy names the one before it.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const std::string address = Trim(*hop);
    if (!IsAddress(address)) return std::nullopt;
    // With P1 and P2 trusted, "C, P1, P2" gives C. When all hops are trusted, as in "P1, P2", the
    // leftmost one, P1, is the answer.
    if (!trusted.Contains(address) || std::next(hop) == hops.rend()) return address;
  }
  return std::nullopt;
}

std::string HostName(std::string_view host) {
  std::string text = Trim(host);
  if (StartsWith(text, "[")) {
    const auto close = text.find(']');
    return close == std::string::npos ? text : text.substr(1, close - 1);
  }
  // One colon: a name or IPv4 address with its port; more: an IPv6 address sent bare.
  if (std::count(text.begin(), text.end(), ':') == 1) text = text.substr(0, text.find(':'));
  while (!text.empty() && text.back() == '.') text.pop_back();
  return LowerAscii(text);
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  if (Trim(host).empty()) return true;
  const std::string name = HostName(host);
  // A Host of only ":8080" loses its port, leaves no name and is refused.
  if (name.empty()) return false;
  if (IsAddress(name) || name == "localhost") return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& listed) { return HostName(listed) == name; });
}

std::string TrimOrigin(std::string_view origin) {
  std::string out = Trim(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& listed) {
  const std::string sent = TrimOrigin(origin);
  if (sent.empty()) return true;
  const std::string own = LowerAscii(Trim(host));
  // Host carries no scheme, so both are tried; its port stays in and must match too.
  if (!own.empty() && (SameTextIgnoreCase(sent, "http://" + own) || SameTextIgnoreCase(sent, "https://" + own)))
    return true;
  return OriginListed(sent, listed);
}

bool OriginListed(std::string_view origin, const std::vector<std::string>& listed) {
  const std::string sent = TrimOrigin(origin);
  return !sent.empty() && std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) {
    return SameTextIgnoreCase(TrimOrigin(entry), sent);
  });
}

bool JsonMediaType(std::string_view contentType) {
  const std::string type = LowerAscii(Trim(contentType.substr(0, contentType.find(';'))));
  return type == "application/json";
}

}  // namespace kavro
