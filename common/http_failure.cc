#include "common/http_failure.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>


namespace murvo {
namespace {

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The path and the query of `url`, the parts that may carry a secret; either may be empty.
std::pair<std::string_view, std::string_view> private_parts(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto target = url.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (target == std::string_view::npos) return {};
  const std::string_view rest = url.substr(target);
  const auto query = rest.find('?');
  if (query == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, query), rest.substr(query + 1)};
}

bool mentions(std::string_view text, std::string_view part) {
  return part.size() > 1 && text.find(part) != std::string_view::npos;
}

// curl_easy_strerror takes a CURLcode; a number outside the enumeration must not be cast to one.
std::string curl_code_text(int curl_code) {
  if (curl_code < 0 || curl_code >= CURL_LAST) return "unknown libcurl error " + std::to_string(curl_code);
  return curl_easy_strerror(static_cast<CURLcode>(curl_code));
}

// libcurl's own texts name host and port at most. Should one ever quote the path or query, the
// generic text for the code replaces it: it cannot carry anything of the URL.
std::string curl_description(int curl_code, const char* error_buffer, std::string_view url) {
  std::string text = error_buffer != nullptr && error_buffer[0] != '\0' ? error_buffer : curl_code_text(curl_code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto [path, query] = private_parts(url);
  if (text.empty() || mentions(text, path) || mentions(text, query)) text = curl_code_text(curl_code);
  return text;
}

bool is_broken_answer(int curl_code) {
  switch (curl_code) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

bool is_local(int curl_code) {
  switch (curl_code) {
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_WRITE_ERROR:  // our own write callback refused the data
      return true;
    default:
      return false;
  }
}

// What the system call behind a failed connect said. The kernel gives the same errno whether it
// refused at once (our routing table, our descriptors) or a router's ICMP message came back later,
// and libcurl reports both alike, so the errno alone decides:
//   EHOSTUNREACH  a router's "host unreachable", "host prohibited" or "administratively filtered",
//                 or no neighbour answered on the last link: the far side.
//   ENETUNREACH   our routing table has no route at all: our side. A router's "network unreachable"
//                 gives the same errno and cannot be told apart here, so it is read as ours too.
//   EPERM         our own packet filter refused to send the SYN.
//   0             no errno at all: libcurl's socket() failed (out of descriptors), which it reports
//                 without the errno; every connect that reached the network leaves one.
HttpFailure connect_failure(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return HttpFailure::kRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return HttpFailure::kHostUnreachable;
    case ENETUNREACH:
    case ENETDOWN:
      return HttpFailure::kNetworkUnreachable;
    case 0:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:  // no local port left to connect from
    case EPERM:
      return HttpFailure::kLocal;
    default:
      return HttpFailure::kOther;
  }
}

std::string own_connect_failure_text(long os_errno) {
  if (os_errno == 0) return std::string(kNoSocketText);
  return "could not connect: " + std::generic_category().message(static_cast<int>(os_errno));
}

}  // namespace

HttpError::HttpError(HttpFailure failure, std::string description)
    : std::runtime_error(std::move(description)), failure_(failure) {}

bool is_far_side(HttpFailure f) {
  switch (f) {
    case HttpFailure::kConnectTimeout:
    case HttpFailure::kRefused:
    case HttpFailure::kHostUnreachable:
    case HttpFailure::kResponseTimeout:
    case HttpFailure::kBrokenAnswer:
    case HttpFailure::kTooLarge:
    case HttpFailure::kOther:
      return true;
    case HttpFailure::kNetworkUnreachable:
    case HttpFailure::kAborted:
    case HttpFailure::kLocal:
      return false;
  }
  return true;  // a value outside the enumeration is not clearly our own
}

HttpFailure classify_failure(int curl_code, long os_errno, bool connected) {
  switch (curl_code) {
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? HttpFailure::kResponseTimeout : HttpFailure::kConnectTimeout;
    case CURLE_COULDNT_CONNECT:
      return connect_failure(os_errno);
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpFailure::kAborted;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::kTooLarge;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // An answer without an HTTP status line is reported as HTTP/0.9, under the code that
      // otherwise means an unsupported scheme; only a connected peer can have sent one.
      return connected ? HttpFailure::kBrokenAnswer : HttpFailure::kOther;
    default:
      if (is_broken_answer(curl_code)) return HttpFailure::kBrokenAnswer;
      if (is_local(curl_code)) return HttpFailure::kLocal;
      return HttpFailure::kOther;
  }
}

HttpError transfer_failure(int curl_code, long os_errno, bool connected, const char* error_buffer,
                           const std::string& url, HttpTimeouts timeouts) {
  const HttpFailure failure = classify_failure(curl_code, os_errno, connected);
  switch (failure) {
    case HttpFailure::kConnectTimeout:
      return HttpError(failure, "connection timed out after " + duration_text(std::min(timeouts.connect, timeouts.total)));
    case HttpFailure::kResponseTimeout:
      return HttpError(failure, "no complete answer within " + duration_text(timeouts.total));
    case HttpFailure::kRefused:
      return HttpError(failure, "connection refused");
    case HttpFailure::kHostUnreachable:
      return HttpError(failure, "no route to host");
    case HttpFailure::kNetworkUnreachable:
      return HttpError(failure, "network unreachable");
    case HttpFailure::kAborted:
      return HttpError(failure, std::string(kAbortedText));
    case HttpFailure::kLocal:
      // libcurl's text for these ("Couldn't connect to server") reads as the far side's fault.
      if (curl_code == CURLE_COULDNT_CONNECT) return HttpError(failure, own_connect_failure_text(os_errno));
      return HttpError(failure, curl_description(curl_code, error_buffer, url));
    default:
      return HttpError(failure, curl_description(curl_code, error_buffer, url));
  }
}

}  // namespace murvo
