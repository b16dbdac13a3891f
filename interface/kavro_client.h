// SPDX-License-Identifier: MIT (see interface/LICENSE); the rest of KAVRO is GPL-3.0-or-later.
// kavro_client.h - a small header-only C++17 client for the KAVRO speech service.
//
//   kavro_client::TClient client("http://192.168.1.20:17150", std::getenv("KAVRO_KEY"));
//   kavro_client::TSpeech speech = client.Synthesize({"Cleared for takeoff", "en", "male"});
//   if (speech.Ok()) play(speech.Wav.data(), speech.Wav.size());   // the body is the WAV
//
// The key (an API key with the "speak" scope) is needed once the service has keys; it goes
// out as "Authorization: Bearer <key>". Without keys pass nothing.
//
// Needs libcurl (link with -lcurl). Every call blocks and never throws: the result says
// what happened. A client object may be used from several threads at once.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace kavro_client {

struct TLine {
  std::string Text;
  std::string Language;  // "en", "zh", "ja", ...; empty: the service guesses
  std::string Gender;    // "female", "male" or empty
  double Speed = 1.0;
  std::string Airline;   // optional airline code, for its bound voice
  std::string Voice;     // optional voice id; wins over the airline
};

struct TSpeech {
  long Status = 0;     // HTTP status; 0 when no answer came
  std::string Error;   // the transport's error, or the service's JSON error body
  std::string Wav;     // the complete WAV file
  std::map<std::string, std::string> Headers;  // "x-kavro-engine", "x-kavro-voice", ... (lower-case)

  bool Ok() const { return Status == 200 && Error.empty() && !Wav.empty(); }
  std::string Header(const std::string& lowerName) const {
    const auto it = Headers.find(lowerName);
    return it == Headers.end() ? "" : it->second;
  }
};

struct TReply {
  long Status = 0;
  std::string Error;
  std::string Body;  // JSON
};

class TClient {
 public:
  TClient(std::string baseUrl, long timeoutMs) : TClient(std::move(baseUrl), nullptr, timeoutMs) {}
  explicit TClient(std::string baseUrl, const char* apiKey = nullptr, long timeoutMs = 180000)
      : FBase(std::move(baseUrl)), FKey(apiKey ? apiKey : ""), FTimeoutMs(timeoutMs) {
    while (!FBase.empty() && FBase.back() == '/') FBase.pop_back();
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  TSpeech Synthesize(const TLine& line) const {
    std::string body = "{\"text\":" + Quote(line.Text);
    if (!line.Language.empty()) body += ",\"language\":" + Quote(line.Language);
    if (!line.Gender.empty()) body += ",\"gender\":" + Quote(line.Gender);
    body += ",\"speed\":" + Number(line.Speed);
    if (!line.Airline.empty()) body += ",\"airline\":" + Quote(line.Airline);
    if (!line.Voice.empty()) body += ",\"voice\":" + Quote(line.Voice);
    body += "}";
    TSpeech speech;
    TReply reply = Send("POST", "/v1/tts", body, &speech.Headers);
    speech.Status = reply.Status;
    speech.Error = reply.Error;
    if (reply.Status == 200)
      speech.Wav = std::move(reply.Body);
    else if (speech.Error.empty())
      speech.Error = reply.Body.empty() ? "HTTP " + std::to_string(reply.Status) : reply.Body;
    return speech;
  }

  TReply Voices() const { return Send("GET", "/v1/voices", "", nullptr); }

  // Queues the lines for pre-baking into the service's cache; answers at once.
  TReply Prewarm(const std::string& airline, const std::string& language, const std::string& gender,
                 const std::vector<std::string>& texts) const {
    std::string body = "{\"airline\":" + Quote(airline) + ",\"language\":" + Quote(language) +
                       ",\"gender\":" + Quote(gender) + ",\"items\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) body += (i ? ",{\"text\":" : "{\"text\":") + Quote(texts[i]) + "}";
    body += "]}";
    return Send("POST", "/v1/prewarm", body, nullptr);
  }

 private:
  static std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  // Always with a "." whatever the process locale says.
  static std::string Number(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
  }

  static std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }

  static std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (target && colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      if (name.rfind("x-kavro-", 0) == 0) (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
  }

  TReply Send(const char* method, const char* path, const std::string& body,
              std::map<std::string, std::string>* headers) const {
    TReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
      reply.Error = "cannot create an HTTP client";
      return reply;
    }
    const std::string url = FBase + path;
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    list = curl_slist_append(list, "Expect:");
    if (!FKey.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + FKey).c_str());
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, FTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    else
      reply.Error = error[0] ? error : curl_easy_strerror(rc);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
  }

  std::string FBase;
  std::string FKey;  // empty: no Authorization header
  long FTimeoutMs;
};

}  // namespace kavro_client
