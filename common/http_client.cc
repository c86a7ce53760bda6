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

}  // namespace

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
