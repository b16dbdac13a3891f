#pragma once
// Plain HTTP(S) calls over libcurl. Calls never raise: the outcome says whether anything
// was transferred, the status and the body. HTTPS is verified against the system's
// certificate store; only http and https are spoken, redirects included.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavro_version.h"

namespace kavro {

inline constexpr const char* kUserAgent = "KAVRO/" KAVRO_VERSION_TEXT;

struct THttpPart {
  std::string Name;
  std::string ContentType;  // with its charset, when it has one
  std::string FileName;     // empty: a plain field
  std::string Data;
};

// Why nothing was transferred.
enum THttpFailure { hfNone, hfNotFound, hfRefused, hfTimedOut, hfTls, hfBroken, hfOther };

struct THttpResponse {
  bool Transferred = false;  // false: no answer at all (refused, timed out, broken)
  bool Aborted = false;      // the caller stopped the transfer
  THttpFailure Failure = hfNone;
  std::string Host;   // the host (and port) that failed
  std::string Error;  // the client's own text when not transferred; FailureText words it for people
  long Status = 0;
  std::string Reason;  // the final answer's reason phrase
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // the final answer's, in order

  std::string Header(const std::string& name) const;
};

struct THttpOptions {
  THttpOptions(int connectMs = 5000, int totalMs = 30000) : ConnectMs(connectMs), TotalMs(totalMs) {}
  int ConnectMs;
  int TotalMs;                 // the whole exchange; 0: no limit
  int StallMs = 0;             // give up when no byte arrives for this long; 0: no limit
  bool FollowRedirects = false;
  // Only for this program's own listener on loopback, whose certificate may name another host.
  bool SkipCertificateCheck = false;
  std::vector<std::string> Headers;  // "Name: value"
  // Set: the transfer stops soon after it turns true and comes back with Aborted. A streamed
  // GET stops through its sink's Progress instead.
  const std::atomic<bool>* Cancel = nullptr;
};

// A streamed GET. Begin sees the final answer's status and length (-1: not given) before
// the first body byte and returns whether the body is wanted; Write takes each chunk and
// returns false when it could not store it; Progress sees the body bytes so far after
// each chunk and between chunks, and returns false to abort the transfer.
struct THttpSink {
  std::function<bool(long status, std::int64_t length)> Begin;
  std::function<bool(const char* data, std::size_t size)> Write;
  std::function<bool(std::int64_t received)> Progress;
};

// The host (and port) of an address, for messages.
std::string UrlHost(const std::string& url);

// Any method with an optional body and extra headers ("Name: value").
THttpResponse HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers, const THttpOptions& options);

THttpResponse HttpPostMultipart(const std::string& url, const std::vector<THttpPart>& parts,
                                const THttpOptions& options);

// The body goes to the sink, never to Body. An answer whose body Begin refused comes back
// transferred with its status and headers; an abort by Progress or a failed Write comes back
// not transferred, with Aborted set.
THttpResponse HttpGetStream(const std::string& url, const THttpOptions& options, THttpSink& sink);

}  // namespace kavro
