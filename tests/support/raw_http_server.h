#pragma once
// A test HTTP server on 127.0.0.1 that hands each request to a handler together with the
// raw socket, so a test can play any server: ranges, missing lengths, cut connections,
// slow bodies. One request per connection; the server closes it after the handler.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::test {

struct TRawRequest {
  std::string Method;
  std::string Target;                         // path and query, as sent
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;

  std::string Header(const std::string& lowerName) const;
};

class TRawConnection {
 public:
  virtual ~TRawConnection() = default;
  // False once the peer has gone or the server is stopping.
  virtual bool Write(const std::string& bytes) = 0;
  // A whole answer with Content-Length.
  bool Reply(int status, const std::string& body, const std::string& contentType = "application/json",
             const std::string& extraHeaders = "");
};

class TRawHttpServer {
 public:
  using THandler = std::function<void(const TRawRequest&, TRawConnection&)>;

  explicit TRawHttpServer(THandler handler);
  ~TRawHttpServer();
  std::string Base() const;  // "http://127.0.0.1:<port>"
  std::vector<TRawRequest> Requests() const;
  bool Stopping() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kavro::test
