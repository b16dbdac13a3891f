#pragma once
// Plain request and response records: what the route handlers see of HTTP. The listener
// (http_listener.cpp) is the only code that knows the HTTP library.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mem_file.h"
#include "types/piece_source.h"
#include "types/text.h"

namespace kavro {

struct THttpRequest {
  std::string Method;    // as sent
  std::string Path;      // percent-decoded, without the query
  std::string RawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Peer;  // the client's IP address; empty only for calls from within the process
  bool HeadChecked = false;  // the listener's head check admitted it before its body was read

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
  // The same bytes as SharedBody in an in-memory file, which the kernel sends by itself.
  std::shared_ptr<const TMemFile> SharedFile;
  // Set: the body is made while it is sent, in chunks (HTTP/1.1) or up to the connection's end
  // (HTTP/1.0). A body that ends early names why in the "X-KAVRO-Error" trailer.
  std::shared_ptr<TPieceSource> Stream;
  // Never sent: what an operator's call changed ("airline CCA en: v-1 -> v-2"), for its audit line.
  std::string Audit;
};

// An answer with a body of its own and no extra headers.
inline THttpReply MakeReply(int status, std::string contentType, std::string body) {
  THttpReply reply;
  reply.Status = status;
  reply.ContentType = std::move(contentType);
  reply.Body = std::move(body);
  return reply;
}

std::string PercentDecode(std::string_view text);
// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string PercentEncode(std::string_view text);

}  // namespace kavro
