#include "common/http_client.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>

#include "common/curl_request.h"

namespace murvo {
namespace {

// libcurl calls the progress function only when the transfer moves or about once a second, so
// waiting on the transfer in steps this long is what bounds how late a stop request is noticed.
constexpr int kStopCheckIntervalMs = 100;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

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

struct HttpClient::Handles {
  // The multi handle owns the connection cache; the easy handle carries one request at a time.
  MultiHandle multi;
  EasyHandle easy;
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
  configure_request(h, url, timeouts, t.head, t.error);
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

  if (t.aborted) throw HttpError(HttpFailure::kAborted, std::string(kAbortedText));
  if (t.too_large) {
    throw HttpError(HttpFailure::kTooLarge, "answer body over " + std::to_string(t.max_body) + " bytes");
  }
  if (t.out_of_memory) throw HttpError(HttpFailure::kLocal, "out of memory for the answer body");

  throw failure_of(h, rc, t.error, url, timeouts);
}

}  // namespace murvo
