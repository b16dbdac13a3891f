/*
 * Runs one blocking libcurl transfer per call. Both request functions make a fresh handle, attach
 * the body and the header list, and pass them to Perform, which sets the common options and fills
 * the response through two callbacks. Unique pointers own the handle, the mime tree and the header
 * list; libcurl only borrows the last two, so they have to outlive Perform. An HTTP error status
 * still counts as transferred.
 */
#include "online/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace kavro {
namespace {

void GlobalInit() {
  // Concurrent first calls wait here until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body arrives in pieces without a terminating zero; returning any other count than the one
// received would make libcurl abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(target);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

using TEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using THeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

THttpResponse Perform(CURL* c, const std::string& url, curl_slist* headers, const THttpTimeouts& timeouts);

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

// A name with nothing after the colon tells libcurl to leave that header out.
THeaders BaseHeaders() { return THeaders(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all); }

}  // namespace

THttpResponse HttpPostMultipart(const std::string& url, const std::vector<THttpPart>& parts,
                                const THttpTimeouts& timeouts) {
  TEasy curl = NewEasy();
  if (!curl) return NoClient();
  TMime mime(curl_mime_init(curl.get()), &curl_mime_free);
  // the mime parts live until Perform returns
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.Name.c_str());
    // The length is passed explicitly, so the data may contain zero bytes.
    curl_mime_data(p, part.Data.data(), part.Data.size());
    if (!part.ContentType.empty()) curl_mime_type(p, part.ContentType.c_str());
    if (!part.FileName.empty()) curl_mime_filename(p, part.FileName.c_str());
  }
  THeaders headers = BaseHeaders();
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  return Perform(curl.get(), url, headers.get(), timeouts);
}

THttpResponse HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers, const THttpTimeouts& timeouts) {
  TEasy curl = NewEasy();
  if (!curl) return NoClient();
  THeaders list = BaseHeaders();
  // Appending returns the head of the same list, so ownership is released first; otherwise reset
  // would free the nodes it is about to keep.
  for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a
  // body that a HEAD answer never has.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // POST and PUT set a body even when it is empty, so a zero length is sent. libcurl does not copy
  // these bytes, so `body` must stay alive until Perform returns.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  return Perform(c, url, list.get(), timeouts);
}

// Returns the first match in order of arrival, ignoring letter case. A missing header and an empty
// one both give "".
std::string THttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  return "";
}

namespace {

THttpResponse Perform(CURL* c, const std::string& url, curl_slist* headers, const THttpTimeouts& timeouts) {
  THttpResponse response;
  // Starts empty so that the failure branch can tell whether libcurl wrote a message or the
  // generic text for the code is needed.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.Headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.ConnectMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.TotalMs));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Loopback addresses are reached directly even when the environment sets a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // A transfer that breaks midway keeps the headers and body received so far, but Status stays 0.
  if (rc != CURLE_OK) {
    response.Error = error[0] ? error : curl_easy_strerror(rc);
    return response;
  }
  response.Transferred = true;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

}  // namespace

}  // namespace kavro
