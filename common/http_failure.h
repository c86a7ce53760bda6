#pragma once

// How an HTTP request failed, and which side the failure points at: the ground that the
// single-request client (HttpClient), the concurrent prober and libcurl's own set-up share.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The description of HttpError(kAborted).
inline constexpr std::string_view kAbortedText = "aborted: stop requested";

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

// Both must be positive. `connect` bounds making the TCP connection (and a TLS handshake);
// `total` bounds the whole request, connecting included.
struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};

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

}  // namespace murvo
