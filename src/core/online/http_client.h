#pragma once
// Plain HTTP(S) calls over libcurl. Calls never raise: the outcome says whether anything
// was transferred, the status and the body.
#include <string>
#include <vector>

namespace kavro {

inline constexpr const char* kUserAgent = "KAVRO/0.3.26218";

struct THttpPart {
  std::string Name;
  std::string ContentType;  // with its charset, when it has one
  std::string FileName;     // empty: a plain field
  std::string Data;
};

struct THttpResponse {
  bool Transferred = false;  // false: no answer at all (refused, timed out, broken)
  std::string Error;         // the client's text when not transferred
  long Status = 0;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // as received, in order

  std::string Header(const std::string& name) const;
};

struct THttpTimeouts {
  int ConnectMs = 5000;
  int TotalMs = 30000;
};

// Any method with an optional body and extra headers ("Name: value").
THttpResponse HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers, const THttpTimeouts& timeouts);

THttpResponse HttpPostMultipart(const std::string& url, const std::vector<THttpPart>& parts,
                                const THttpTimeouts& timeouts);

}  // namespace kavro
