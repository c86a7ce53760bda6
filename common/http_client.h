#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/http_failure.h"
#include "common/time_source.h"

namespace murvo {

struct HttpResponse {
  long status = 0;
  std::string body;
};

inline constexpr std::size_t kMaxAnswerBody = 1 << 20;  // 1 MiB

// The one way the programs speak HTTP(S). Only http:// and https:// addresses are used; redirects
// are never followed, so the status returned is the answer's own; certificates and host names
// are verified against the system's CA store; no proxy is used, whatever the environment says.
// Any answer the server gives, whatever its status, is a result, not an error.
//
// A stop requested through the TimeSource ends a transfer in flight within about 100 ms with
// HttpError(kAborted); a call made after the stop was requested fails the same way at once.
//
// One thread at a time per object. The object keeps its libcurl handles for its whole life, so
// successive requests to the same server reuse the connection.
class HttpClient {
 public:
  // Throws HttpError(kLocal) when libcurl cannot be set up.
  explicit HttpClient(TimeSource& time);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET. Throws HttpError; kTooLarge as soon as the body grows past `max_body` bytes.
  [[nodiscard]] HttpResponse get(const std::string& url, HttpTimeouts timeouts, std::size_t max_body = kMaxAnswerBody);

  // HEAD; the time-out bounds connecting and the whole request. Returns the status code.
  // Throws HttpError.
  [[nodiscard]] long head(const std::string& url, std::chrono::milliseconds timeout);

 private:
  struct Handles;
  struct Transfer;
  void perform(const std::string& url, HttpTimeouts timeouts, Transfer& transfer);

  TimeSource& time_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace murvo
