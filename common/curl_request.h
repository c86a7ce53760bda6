#pragma once

// What every libcurl user here shares: owning handles, the one global set-up, and the options
// that make a request follow the house rules (see HttpClient). Only for code that speaks libcurl
// itself; everything else goes through HttpClient.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/http_failure.h"

namespace murvo {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// Runs curl_global_init once per process, whichever thread comes first; call it before making
// any handle. Throws HttpError(kLocal) when libcurl cannot be initialised (and again on every
// later call).
void init_curl_once();

// curl_easy_setopt that throws HttpError(kLocal) when libcurl refuses the option.
template <typename T>
void set_option(CURL* h, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) {
    throw HttpError(HttpFailure::kLocal, std::string("libcurl refused an option: ") + curl_easy_strerror(rc));
  }
}

// Sets on `h` everything a GET (`head` false) or HEAD request to `url` needs: the address,
// http and https only, no proxy, no redirects, verified certificates, the time-outs, and
// `error_buffer` (CURL_ERROR_SIZE bytes, to outlive the transfer) for libcurl's text. Callbacks
// and connection reuse are the caller's. `timeouts` must be positive: the caller checks, since
// libcurl reads zero as no limit. Throws HttpError(kLocal) when libcurl refuses an option.
void configure_request(CURL* h, const std::string& url, HttpTimeouts timeouts, bool head, char* error_buffer);

// The HttpError for a transfer on `h` that libcurl ended with `rc` (not CURLE_OK), read from the
// handle's own information; see transfer_failure.
[[nodiscard]] HttpError failure_of(CURL* h, CURLcode rc, const char* error_buffer, const std::string& url,
                                   HttpTimeouts timeouts);

}  // namespace murvo
