#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/time_source.h"

namespace murvo {

enum class HttpFailure {
  kConnectTimeout,      // no TCP connection could be made within the time-out
  kRefused,             // the peer refused the connection
  kHostUnreachable,     // a router (or our neighbour lookup) reports the host cannot be reached or is barred
  kNetworkUnreachable,  // our own host has no route towards the address, or its network is down
  kResponseTimeout,     // connected, but no complete answer within the time-out
  kBrokenAnswer,        // connection reset/closed mid-answer, malformed or truncated answer, TLS failure with the peer
  kTooLarge,            // body over the caller's limit
  kAborted,             // a stop was requested through the TimeSource while the transfer ran
  kLocal,               // our own side: out of memory, descriptors or local ports, malformed URL, failed init
                        // (a connect that failed without an errno is out of descriptors)
  kOther,               // anything else (DNS failure, unsupported protocol, ...)
};

// Whether a failure points at the far side (the server, its host or the path to it) rather than at
// our own side (this process or host: kLocal, kAborted, kNetworkUnreachable). A failure that is
// not clearly our own counts as the far side, kOther included.
bool is_far_side(HttpFailure f);

// The description of a connect that failed for want of a socket: libcurl gives no errno then.
inline constexpr std::string_view kNoSocketText = "could not open a socket: out of file descriptors";

// Every failure of an HTTP request. what() is the description: "connection refused",
// "connection timed out after 8 s", "no route to host", "network unreachable", for a connect that
// failed on our own side kNoSocketText or "could not connect: <errno's text>", or libcurl's own
// text for the rarer cases. It may name the host and port but never the URL's path or query,
// which can carry a secret (the bot token).
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure failure, std::string description);
  HttpFailure failure() const { return failure_; }

 private:
  HttpFailure failure_;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Both must be positive. `connect` bounds making the TCP connection (and a TLS handshake);
// `total` bounds the whole request, connecting included.
struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};

inline constexpr std::size_t kMaxAnswerBody = 1 << 20;  // 1 MiB

// The judgement of a libcurl transfer that ended in `curl_code` (a CURLcode), for any libcurl user
// (an easy handle or a multi interface alike). Pure and thread-safe.
//   os_errno      CURLINFO_OS_ERRNO of the transfer;
//   connected     CURLINFO_LOCAL_PORT != 0: TCP connected (it is set before any TLS handshake);
//   error_buffer  the CURLOPT_ERRORBUFFER contents; empty or nullptr for none.
// CURLE_ABORTED_BY_CALLBACK counts as kAborted. Failures the caller noticed in its own callbacks
// (a body over its limit, out of memory for one) are the caller's to report before asking here.
// A curl_code of CURLE_OK is not a failure and gives kOther.
[[nodiscard]] HttpFailure classify_failure(int curl_code, long os_errno, bool connected);

// The error for such a transfer: classify_failure's kind with its description. Time-outs are
// described with `timeouts`. The description may name the host and port of `url`, never its path
// or query.
[[nodiscard]] HttpError transfer_failure(int curl_code, long os_errno, bool connected, const char* error_buffer,
                                         const std::string& url, HttpTimeouts timeouts);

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
