#include "online/http_client.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace kavro {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

using TEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using THeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

THttpResponse HttpPostMultipart(const std::string& url, const std::vector<THttpPart>& parts,
                                const THttpTimeouts& timeouts) {
  GlobalInit();
  THttpResponse response;
  TEasy curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    response.Error = "cannot create an HTTP client";
    return response;
  }
  TMime mime(curl_mime_init(curl.get()), &curl_mime_free);
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.Name.c_str());
    curl_mime_data(p, part.Data.data(), part.Data.size());
    if (!part.ContentType.empty()) curl_mime_type(p, part.ContentType.c_str());
    if (!part.FileName.empty()) curl_mime_filename(p, part.FileName.c_str());
  }
  // No "Expect: 100-continue" round trip for large clips.
  THeaders headers(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.ConnectMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.TotalMs));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    response.Error = error[0] ? error : curl_easy_strerror(rc);
    return response;
  }
  response.Transferred = true;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

}  // namespace kavro
