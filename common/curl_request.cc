#include "common/curl_request.h"

#include <mutex>

namespace murvo {

// curl_global_init is not thread-safe and must run before any other libcurl call.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError(HttpFailure::kLocal, "libcurl could not be initialised");
    }
  });
}

void configure_request(CURL* h, const std::string& url, HttpTimeouts timeouts, bool head, char* error_buffer) {
  set_option(h, CURLOPT_ERRORBUFFER, error_buffer);
  set_option(h, CURLOPT_URL, url.c_str());
  set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Signals would reach whichever thread libcurl runs on; time-outs work without them.
  set_option(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy named in the environment must not see the nodes' or the services' traffic.
  set_option(h, CURLOPT_PROXY, "");
  // Every node is its own IP literal: a cache entry per node only makes each later request walk
  // a longer cache (measured: a 5,000-node watchdog cycle 2.6 times its floor with it).
  set_option(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // The status wanted is the server's own answer, not that of wherever it points.
  set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  set_option(h, CURLOPT_NOBODY, head ? 1L : 0L);
}

HttpError failure_of(CURL* h, CURLcode rc, const char* error_buffer, const std::string& url, HttpTimeouts timeouts) {
  // CURLINFO_LOCAL_PORT is set once TCP connects, before any TLS handshake, so it tells a peer
  // that never answered the SYN from one that connected and then kept silent.
  long local_port = 0;
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &local_port);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  return transfer_failure(rc, os_errno, local_port != 0, error_buffer, url, timeouts);
}

}  // namespace murvo
