/*
 * Runs HTTP exchanges through libcurl and hands back their outcome as a THttpResponse. The three
 * request functions each prepare a handle, a header list and a body, then go through Perform,
 * which sets the common options, blocks until the transfer ends and translates the result. Headers
 * arrive through CollectHeader; the body goes to the response's Body, or for a streamed GET
 * through TStreamState to the caller's sink. What curl holds by pointer has to stay alive until
 * Perform returns.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>


namespace kavro {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Curl takes a returned count other than the one it passed as a write error, so the whole chunk is
// reported as taken.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string TrimLine(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

// Each answer of a redirect chain starts with its status line; only the last one is kept.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  auto& response = *static_cast<THttpResponse*>(target);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    response.Headers.clear();
    const auto code = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which leaves "Not Found"; a status
    // line without a second space gives an empty reason.
    const auto reason = code == std::string::npos ? code : line.find(' ', code + 1);
    response.Reason = reason == std::string::npos ? "" : TrimLine(line.substr(reason + 1));
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) response.Headers.emplace_back(line.substr(0, colon), TrimLine(line.substr(colon + 1)));
  return size * count;
}

// What kind of failure a transfer ended in.
THttpFailure FailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return hfNotFound;
    case CURLE_COULDNT_CONNECT: return hfRefused;
    case CURLE_OPERATION_TIMEDOUT: return hfTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return hfTls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return hfBroken;
    // Also where a stopped transfer lands: a callback that refuses data or asks to abort ends as a
    // write or callback error.
    default: return hfOther;
  }
}

using TEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using THeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

THttpResponse Perform(CURL* c, const std::string& url, curl_slist* headers, const THttpOptions& options,
                      const std::function<void()>& setBodyTarget = {});

int CancelTick(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

THttpResponse NoClient() {
  THttpResponse response;
  response.Error = "cannot create an HTTP client";
  return response;
}

// Every call starts with its own handle (no connection reuse) and without the
// "Expect: 100-continue" round trip.
TEasy NewEasy() {
  GlobalInit();
  return TEasy(curl_easy_init(), &curl_easy_cleanup);
}

// Puts the headers from the options first and those of the single call after them. "Expect:"
// without a value tells curl to leave that header out.
THeaders BaseHeaders(const THttpOptions& options, const std::vector<std::string>& extra = {}) {
  THeaders list(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
  // Appending to a list returns its unchanged head, so the owner lets go first; reset would
  // otherwise free the very list it is given.
  for (const auto* group : {&options.Headers, &extra})
    for (const auto& h : *group) list.reset(curl_slist_append(list.release(), h.c_str()));
  return list;
}

// What the curl callbacks and HttpGetStream share during one streamed transfer; it lives on
// HttpGetStream's stack. Stopped and a false Wanted both end the transfer early, but only Stopped
// counts as an abort.
struct TStreamState {
  CURL* Curl = nullptr;
  THttpSink* Sink = nullptr;
  bool Started = false;
  bool Wanted = true;
  bool Stopped = false;  // Progress asked to abort, or Write failed
  std::int64_t Received = 0;
};

// Asks Begin once, when the first body chunk arrives or, for an empty body, after the transfer.
// The length stays -1 when the server gave none, and a sink without Begin wants the body.
void BeginStream(TStreamState& state) {
  state.Started = true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(state.Curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(state.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  state.Wanted = !state.Sink->Begin || state.Sink->Begin(status, length);
}

std::size_t StreamBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& state = *static_cast<TStreamState*>(target);
  const std::size_t n = size * count;
  if (!state.Started) BeginStream(state);
  if (!state.Wanted) return 0;  // ends the transfer; the status is already known
  if (state.Sink->Write && !state.Sink->Write(data, n)) {
    state.Stopped = true;
    return 0;
  }
  // Counted only after Write took the chunk: with chunks of 1000 and 500 bytes Progress is told
  // 1000, then 1500.
  state.Received += static_cast<std::int64_t>(n);
  if (state.Sink->Progress && !state.Sink->Progress(state.Received)) {
    state.Stopped = true;
    return 0;
  }
  return n;
}

// Called by the client about once a second and between chunks, so an abort is seen even
// while the server sends nothing.
int StreamTick(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<TStreamState*>(target);
  if (state.Sink->Progress && !state.Sink->Progress(state.Received)) {
    state.Stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

THttpResponse HttpPostMultipart(const std::string& url, const std::vector<THttpPart>& parts,
                                const THttpOptions& options) {
  TEasy curl = NewEasy();
  if (!curl) return NoClient();
  TMime mime(curl_mime_init(curl.get()), &curl_mime_free);
  // the mime parts live until Perform returns
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.Name.c_str());
    curl_mime_data(p, part.Data.data(), part.Data.size());
    if (!part.ContentType.empty()) curl_mime_type(p, part.ContentType.c_str());
    if (!part.FileName.empty()) curl_mime_filename(p, part.FileName.c_str());
  }
  THeaders headers = BaseHeaders(options);
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  return Perform(curl.get(), url, headers.get(), options);
}

THttpResponse HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers, const THttpOptions& options) {
  TEasy curl = NewEasy();
  if (!curl) return NoClient();
  THeaders list = BaseHeaders(options, headers);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this curl would wait for a body that an answer to HEAD never has.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // POST and PUT set a body even when it is empty, so that a length of 0 is sent. Curl keeps only
  // the pointer, and adds a form Content-Type unless the headers name one.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  return Perform(c, url, list.get(), options);
}

THttpResponse HttpGetStream(const std::string& url, const THttpOptions& options, THttpSink& sink) {
  TEasy curl = NewEasy();
  if (!curl) return NoClient();
  THeaders list = BaseHeaders(options);
  CURL* c = curl.get();
  TStreamState state{c, &sink};
  THttpResponse response = Perform(c, url, list.get(), options, [&] {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, StreamBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StreamTick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  });
  // Checked first, since curl reports a failed Write and a refused body alike as a write error.
  if (state.Stopped) {
    response.Transferred = false;
    response.Aborted = true;
    if (response.Error.empty()) response.Error = "aborted";
    return response;
  }
  if (!response.Transferred && state.Started && !state.Wanted) {
    // the refused body ended the transfer on purpose
    response.Transferred = true;
    response.Error.clear();
    // Perform returns before reading the status when curl reports an error, so it is fetched here.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  }
  // Curl makes no body call without body bytes, so Begin hears of the status here; its answer no
  // longer changes anything.
  if (response.Transferred && !state.Started) BeginStream(state);  // an empty body
  return response;
}

// Names compare without regard to case. The first match wins, and a missing header looks the same
// as an empty one.
std::string THttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  return "";
}

namespace {

THttpResponse Perform(CURL* c, const std::string& url, curl_slist* headers, const THttpOptions& options,
                      const std::function<void()>& setBodyTarget) {
  THttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.TotalMs));
  // Curl counts whole seconds, so the limit is rounded up: 1500 ms becomes 2 s, and 200 ms becomes
  // 1 s rather than 0, which would switch the check off.
  if (options.StallMs > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((options.StallMs + 999) / 1000));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.FollowRedirects ? 1L : 0L);
  if (options.SkipCertificateCheck) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  if (options.Cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CancelTick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.Cancel);
  }
  // Runs after the defaults so that its callbacks replace them, including the one for Cancel.
  if (setBodyTarget) setBodyTarget();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    response.Aborted = rc == CURLE_ABORTED_BY_CALLBACK && options.Cancel && options.Cancel->load();
    response.Failure = FailureOf(rc);
    response.Host = UrlHost(url);
    response.Error = error[0] ? error : curl_easy_strerror(rc);
    return response;
  }
  // An HTTP error such as 404 counts as transferred too; Status tells it apart.
  response.Transferred = true;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

}  // namespace

// The scheme is optional. "user@host:81/path" first loses its path, then everything up to the last
// @, leaving "host:81"; cutting the path first keeps an @ inside it from being taken for the end
// of the user part.
std::string UrlHost(const std::string& url) {
  std::string rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace kavro
