#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string_view>

namespace murvo {
namespace {

// libcurl calls the progress function only when the transfer moves or about once a second, so
// waiting on the transfer in steps this long is what bounds how late a stop request is noticed.
constexpr int kStopCheckIntervalMs = 100;

constexpr std::string_view kAbortedText = "aborted: stop requested";

// curl_global_init is not thread-safe and must run before any other libcurl call.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError(HttpFailure::kLocal, "libcurl could not be initialised");
    }
  });
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

template <typename T>
void set_option(CURL* h, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) {
    throw HttpError(HttpFailure::kLocal, std::string("libcurl refused an option: ") + curl_easy_strerror(rc));
  }
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Keeps the easy handle in the multi handle for one transfer, however the transfer ends.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    const CURLMcode rc = curl_multi_add_handle(multi_, easy_);
    if (rc != CURLM_OK) throw HttpError(HttpFailure::kLocal, curl_multi_strerror(rc));
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Runs the one attached transfer to its end and returns its result code.
CURLcode run_transfer(CURLM* multi) {
  while (true) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi, &running);
    if (rc != CURLM_OK) throw HttpError(HttpFailure::kLocal, curl_multi_strerror(rc));
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    if (running == 0) throw HttpError(HttpFailure::kOther, "the transfer ended without a result");
    rc = curl_multi_poll(multi, nullptr, 0, kStopCheckIntervalMs, nullptr);
    if (rc != CURLM_OK) throw HttpError(HttpFailure::kLocal, curl_multi_strerror(rc));
  }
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

// libcurl's own texts name host and port at most. Should one ever quote the path or query, the
// generic text for the code replaces it: it cannot carry anything of the URL.
std::string curl_description(CURLcode rc, const char* error_buffer, std::string_view url) {
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto [path, query] = private_parts(url);
  if (text.empty() || mentions(text, path) || mentions(text, query)) text = curl_easy_strerror(rc);
  return text;
}

bool is_broken_answer(CURLcode rc) {
  switch (rc) {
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

bool is_local(CURLcode rc) {
  switch (rc) {
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return true;
    default:
      return false;
  }
}

bool is_out_of_resources(long os_errno) {
  return os_errno == EMFILE || os_errno == ENFILE || os_errno == ENOBUFS || os_errno == ENOMEM;
}

}  // namespace

HttpError::HttpError(HttpFailure failure, std::string description)
    : std::runtime_error(std::move(description)), failure_(failure) {}

struct HttpClient::Handles {
  // The multi handle owns the connection cache; the easy handle carries one request at a time.
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::unique_ptr<CURL, EasyCleanup> easy;
};

struct HttpClient::Transfer {
  TimeSource* time = nullptr;
  bool head = false;
  std::size_t max_body = kMaxAnswerBody;
  std::string body;
  bool too_large = false;
  bool out_of_memory = false;
  bool aborted = false;
  char error[CURL_ERROR_SIZE] = {};

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > t.max_body - t.body.size()) {
      t.too_large = true;
      return 0;
    }
    try {
      t.body.append(data, n);
    } catch (const std::bad_alloc&) {
      t.out_of_memory = true;
      return 0;
    }
    return n;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.time->stop_requested()) return 0;
    t.aborted = true;
    return 1;
  }
};

HttpClient::HttpClient(TimeSource& time) : time_(time), handles_(std::make_unique<Handles>()) {
  init_curl_once();
  handles_->multi.reset(curl_multi_init());
  handles_->easy.reset(curl_easy_init());
  if (!handles_->multi || !handles_->easy) throw HttpError(HttpFailure::kLocal, "libcurl handles could not be made");
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url, HttpTimeouts timeouts, std::size_t max_body) {
  Transfer t;
  t.max_body = max_body;
  perform(url, timeouts, t);
  long status = 0;
  curl_easy_getinfo(handles_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{status, std::move(t.body)};
}

long HttpClient::head(const std::string& url, std::chrono::milliseconds timeout) {
  Transfer t;
  t.head = true;
  perform(url, HttpTimeouts{timeout, timeout}, t);
  long status = 0;
  curl_easy_getinfo(handles_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void HttpClient::perform(const std::string& url, HttpTimeouts timeouts, Transfer& t) {
  using std::chrono::milliseconds;
  if (timeouts.connect <= milliseconds::zero() || timeouts.total <= milliseconds::zero()) {
    // libcurl would read zero as "no limit at all".
    throw HttpError(HttpFailure::kLocal, "HTTP time-outs must be positive");
  }
  if (time_.stop_requested()) throw HttpError(HttpFailure::kAborted, std::string(kAbortedText));
  t.time = &time_;

  CURL* h = handles_->easy.get();
  curl_easy_reset(h);  // forgets the previous request's options; connections stay cached in the multi handle
  set_option(h, CURLOPT_ERRORBUFFER, t.error);
  set_option(h, CURLOPT_URL, url.c_str());
  set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(h, CURLOPT_NOSIGNAL, 1L);
  set_option(h, CURLOPT_PROXY, "");
  // Every node is its own IP literal: a cache entry per node only makes each later request walk
  // a longer cache (measured: a 5,000-node watchdog cycle 2.6 times its floor with it).
  set_option(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  set_option(h, CURLOPT_NOBODY, t.head ? 1L : 0L);
  set_option(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set_option(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set_option(h, CURLOPT_NOPROGRESS, 0L);
  set_option(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set_option(h, CURLOPT_XFERINFODATA, static_cast<void*>(&t));

  CURLcode rc = CURLE_OK;
  {
    Attachment attached(handles_->multi.get(), h);
    rc = run_transfer(handles_->multi.get());
  }
  if (rc == CURLE_OK) return;

  if (t.aborted || rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError(HttpFailure::kAborted, std::string(kAbortedText));
  if (t.too_large) {
    throw HttpError(HttpFailure::kTooLarge, "answer body over " + std::to_string(t.max_body) + " bytes");
  }
  if (t.out_of_memory) throw HttpError(HttpFailure::kLocal, "out of memory for the answer body");

  // CURLINFO_LOCAL_PORT is set once TCP connects, before any TLS handshake, so it tells a peer
  // that never answered the SYN from one that connected and then kept silent.
  long local_port = 0;
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &local_port);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  const bool connected = local_port != 0;

  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (!connected) {
      throw HttpError(HttpFailure::kConnectTimeout,
                      "connection timed out after " + duration_text(std::min(timeouts.connect, timeouts.total)));
    }
    throw HttpError(HttpFailure::kResponseTimeout, "no complete answer within " + duration_text(timeouts.total));
  }
  if (rc == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) {
    throw HttpError(HttpFailure::kRefused, "connection refused");
  }

  const std::string description = curl_description(rc, t.error, url);
  if (rc == CURLE_COULDNT_CONNECT && is_out_of_resources(os_errno)) throw HttpError(HttpFailure::kLocal, description);
  // An answer without an HTTP status line is reported as HTTP/0.9, under the code that otherwise
  // means an unsupported scheme; only a connected peer can have sent one.
  if (is_broken_answer(rc) || (rc == CURLE_UNSUPPORTED_PROTOCOL && connected)) {
    throw HttpError(HttpFailure::kBrokenAnswer, description);
  }
  if (is_local(rc)) throw HttpError(HttpFailure::kLocal, description);
  throw HttpError(HttpFailure::kOther, description);
}

}  // namespace murvo
