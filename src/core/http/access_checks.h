#pragma once
// The checks of a request's header that protect operators' routes from browsers and that
// find the client behind a proxy: plain functions of the header and the settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address_list.h"

namespace kavro {

// The client's address: the peer itself, or, when the peer is a trusted proxy, the last
// address of X-Forwarded-For that no trusted proxy added. Nothing when that entry is not an
// address (the request cannot be told apart from a forged one).
std::optional<std::string> ForwardedClient(const std::string& peer, std::string_view forwardedFor,
                                           const TAddressList& trusted);
// The host of a Host header without its port; IPv6 literals without their brackets.
std::string HostName(std::string_view host);
// True for a Host an operator's browser may use: an IP address, "localhost", or a listed name.
// A missing Host (HTTP/1.0 clients) is no browser's.
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);
// True when a browser's Origin is this server's own (the Host it was sent to) or a listed one;
// a request without an Origin was not sent by another site's page.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& listed);
// True when the origin is one of `listed` (letter case and a trailing "/" aside).
bool OriginListed(std::string_view origin, const std::vector<std::string>& listed);
// An origin as browsers send it: no trailing "/".
std::string TrimOrigin(std::string_view origin);
// True for "application/json", with or without parameters.
bool JsonMediaType(std::string_view contentType);

}  // namespace kavro
