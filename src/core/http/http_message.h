#pragma once
// Plain request and response records: what the route handlers see of HTTP. The listener
// (http_listener.cpp) is the only code that knows the HTTP library.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "types/text.h"

namespace kavro {

struct THttpRequest {
  std::string Method;    // as sent
  std::string Path;      // percent-decoded, without the query
  std::string RawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Peer;  // the client's IP address

  // The first header of that name (any letter case), or "".
  std::string Header(const std::string& name) const;
};

struct THttpReply {
  int Status = 200;
  std::string ContentType;  // with its charset when it has one
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers, in order
  // Sent instead of Body when set: bytes shared with a cache go out without a copy.
  std::shared_ptr<const TBytes> SharedBody;
};

std::string PercentDecode(std::string_view text);

}  // namespace kavro
