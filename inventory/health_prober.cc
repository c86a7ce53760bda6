#include "inventory/health_prober.h"

#include <arpa/inet.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/curl_request.h"

namespace channelnode {

std::string health_page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

bool is_ipv4(const std::string& ip) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, ip.c_str(), &parsed) == 1;
}
namespace {

using murvo::HttpError;
using murvo::HttpFailure;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A stop request is looked at between polls, so the longest poll bounds how late it is noticed.
constexpr milliseconds kPollSlice{100};

// One HEAD request in flight. Its easy handle stays in the multi handle from construction to
// destruction, however the request ends, so abandoning a Transfer is always safe.
class Transfer {
 public:
  // Throws HttpError(kLocal) when the request cannot be set up.
  Transfer(CURLM* multi, std::size_t node, int attempt, const std::string& url, murvo::HttpTimeouts limits)
      : node_(node), attempt_(attempt), url_(url), timeouts_(limits), multi_(multi), easy_(curl_easy_init()) {
    CURL* h = easy_.get();
    if (h == nullptr) throw HttpError(HttpFailure::kLocal, "libcurl could not make a request handle");
    murvo::configure_request(h, url, timeouts(), /*head=*/true, error_);
    // Each node is asked once a batch and the next batch comes long after a server's keep-alive
    // has lapsed, so a kept connection is never used again; closing it at once keeps the open
    // descriptors at one per node in flight, which is what the descriptor limit is sized for.
    murvo::set_option(h, CURLOPT_FORBID_REUSE, 1L);
    const CURLMcode rc = curl_multi_add_handle(multi_, h);
    if (rc != CURLM_OK) throw HttpError(HttpFailure::kLocal, curl_multi_strerror(rc));
    attached_ = true;
  }
  ~Transfer() {
    if (attached_) curl_multi_remove_handle(multi_, easy_.get());
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }
  std::size_t node() const { return node_; }
  int attempt() const { return attempt_; }

  // What the request came to, once libcurl has ended it with `rc`.
  AttemptOutcome outcome(CURLcode rc) const {
    CURL* h = easy_.get();
    AttemptOutcome out;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
      return out;
    }
    out.failure = murvo::failure_of(h, rc, error_, url_, timeouts());
    return out;
  }

 private:
  murvo::HttpTimeouts timeouts() const { return timeouts_; }

  const std::size_t node_;
  const int attempt_;
  const std::string& url_;  // an element of the batch's pages, which outlive every transfer
  const murvo::HttpTimeouts timeouts_;
  CURLM* multi_;
  murvo::EasyHandle easy_;
  bool attached_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

// One call of probe(): which nodes hold a place, which wait for their retry, which requests are
// in flight.
//
// Scenario, concurrency 256 and 100 silent nodes: all 100 first attempts start together and fail
// together; each failure books that node's retry 10 s after it, so the retries fall due together
// and the batch costs one first attempt, one wait and one retry. With concurrency 1 the one place
// is held through the node's wait, so the nodes go one after another as a plain loop would.
class Batch {
 public:
  Batch(CURLM* multi, murvo::TimeSource& time, const AttemptOverride& override, const std::vector<std::string>& pages,
        const ProbeRules& rules)
      : multi_(multi), time_(time), override_(override), pages_(pages), rules_(rules), results_(pages.size()),
        judged_(pages.size(), false) {}

  std::vector<NodeProbe> run() {
    while (true) {
      if (time_.stop_requested()) {
        fail_unjudged(HttpError(HttpFailure::kAborted, std::string(murvo::kAbortedText)));
        break;
      }
      start_due_attempts();
      if (time_.stop_requested()) continue;
      if (in_flight_.empty()) {
        if (retries_.empty()) break;  // every node judged
        sleep_until_next_retry();
        continue;
      }
      int running = 0;
      CURLMcode rc = curl_multi_perform(multi_, &running);
      if (rc == CURLM_OK && collect_finished()) continue;
      if (rc == CURLM_OK) rc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(poll_timeout().count()), nullptr);
      if (rc != CURLM_OK) {
        // The multi handle itself is broken (out of memory, say): no request can end any more.
        fail_unjudged(HttpError(HttpFailure::kLocal, std::string("libcurl's multi interface failed: ") +
                                                         curl_multi_strerror(rc)));
        break;
      }
    }
    return std::move(results_);
  }

 private:
  struct DueRetry {
    std::size_t node;
    Clock::time_point due;
  };

  // Starts every retry that is due, then new nodes while a place is free. Repeats, because an
  // attempt that fails without a request (an override, a handle libcurl refused) frees a place
  // or books a retry at once.
  void start_due_attempts() {
    bool started = true;
    while (started && !time_.stop_requested()) {
      started = false;
      const Clock::time_point now = time_.steady_now();
      while (!retries_.empty() && retries_.front().due <= now) {
        const std::size_t node = retries_.front().node;
        retries_.pop_front();
        start(node, 2);
        started = true;
      }
      while (holding_ < rules_.concurrency && next_node_ < pages_.size() && !time_.stop_requested()) {
        ++holding_;
        start(next_node_++, 1);
        started = true;
      }
    }
  }

  void start(std::size_t node, int attempt) {
    const std::string& page = pages_[node];
    if (override_) {
      if (std::optional<HttpError> failure = override_(page, attempt)) {
        finish(node, attempt, AttemptOutcome{0, std::move(failure)});
        return;
      }
    }
    const milliseconds timeout = attempt == 1 ? rules_.first_timeout : rules_.retry_timeout;
    const milliseconds connect =
        attempt == 1 && rules_.first_connect_timeout > milliseconds::zero() ? rules_.first_connect_timeout : timeout;
    std::unique_ptr<Transfer> transfer;
    try {
      transfer = std::make_unique<Transfer>(multi_, node, attempt, page, murvo::HttpTimeouts{connect, timeout});
    } catch (const HttpError& e) {
      finish(node, attempt, AttemptOutcome{0, e});
      return;
    }
    CURL* easy = transfer->easy();
    in_flight_.emplace(easy, std::move(transfer));
  }

  // Judges the node, or books its retry `retry_wait_seconds` after this failure by the
  // TimeSource's clock. Retries are booked in the order of the failures, all with the same wait,
  // so `retries_` stays in order of due time.
  void finish(std::size_t node, int attempt, AttemptOutcome outcome) {
    if (attempt == 1) {
      const bool retry = !outcome.answered() && rules_.retry && murvo::is_far_side(outcome.failure->failure());
      results_[node].first = std::move(outcome);
      if (retry) {
        retries_.push_back({node, time_.steady_now() + std::chrono::seconds(rules_.retry_wait_seconds)});
        return;
      }
    } else {
      results_[node].retry = std::move(outcome);
    }
    judged_[node] = true;
    --holding_;
  }

  // Returns whether any request ended.
  bool collect_finished() {
    bool any = false;
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto found = in_flight_.find(msg->easy_handle);
      if (found == in_flight_.end()) continue;
      // `msg` lives only until its handle leaves the multi handle, so the code is read first.
      const CURLcode rc = msg->data.result;
      const std::unique_ptr<Transfer> transfer = std::move(found->second);
      in_flight_.erase(found);
      finish(transfer->node(), transfer->attempt(), transfer->outcome(rc));
      any = true;
    }
    return any;
  }

  // Only called with nothing in flight, when no place is free or no node is left to start: the
  // earliest retry is then the next thing to happen. Whole seconds, rounded up, because that is
  // how the TimeSource sleeps; a stop ends the sleep early, which run() notices.
  void sleep_until_next_retry() {
    const Clock::duration wait = retries_.front().due - time_.steady_now();
    if (wait <= Clock::duration::zero()) return;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    (void)time_.sleep_seconds(std::max<std::int64_t>(seconds, 1));
  }

  // With requests in flight, a retry that falls due meanwhile must start on time, so the poll
  // ends by then. Under a fake clock that moves only on sleeps this reads as "not yet due", and
  // the retry waits for the requests in flight, as it would if they ended at once.
  milliseconds poll_timeout() {
    if (retries_.empty()) return kPollSlice;
    const auto until_due = std::chrono::ceil<milliseconds>(retries_.front().due - time_.steady_now());
    return std::clamp(until_due, milliseconds::zero(), kPollSlice);
  }

  // Ends every request in flight and gives each node not yet judged `error` as its first attempt.
  void fail_unjudged(const HttpError& error) {
    in_flight_.clear();
    retries_.clear();
    for (std::size_t i = 0; i < results_.size(); ++i) {
      if (!judged_[i]) results_[i] = NodeProbe{AttemptOutcome{0, error}, std::nullopt};
    }
  }

  CURLM* const multi_;
  murvo::TimeSource& time_;
  const AttemptOverride& override_;
  const std::vector<std::string>& pages_;
  const ProbeRules& rules_;

  std::vector<NodeProbe> results_;
  std::vector<bool> judged_;
  std::size_t next_node_ = 0;  // pages before it have been started
  std::size_t holding_ = 0;    // nodes started and not yet judged
  std::deque<DueRetry> retries_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> in_flight_;  // last: removed from multi_ first
};

void check_rules(const ProbeRules& rules) {
  if (rules.concurrency == 0) throw std::invalid_argument("health probes: concurrency must be at least 1");
  if (rules.first_timeout <= milliseconds::zero() || rules.first_connect_timeout < milliseconds::zero() ||
      (rules.retry && rules.retry_timeout <= milliseconds::zero())) {
    // libcurl would read zero as "no limit at all".
    throw std::invalid_argument("health probes: time-outs must be positive");
  }
  if (rules.retry && rules.retry_wait_seconds < 0) {
    throw std::invalid_argument("health probes: the wait before a retry cannot be negative");
  }
}

class MultiHealthProber final : public HealthProber {
 public:
  MultiHealthProber(murvo::TimeSource& time, AttemptOverride override) : time_(time), override_(std::move(override)) {
    murvo::init_curl_once();
    multi_.reset(curl_multi_init());
    if (!multi_) throw HttpError(HttpFailure::kLocal, "libcurl's multi handle could not be made");
  }

  std::vector<NodeProbe> probe(const std::vector<std::string>& pages, const ProbeRules& rules) override {
    check_rules(rules);
    return Batch(multi_.get(), time_, override_, pages, rules).run();
  }

 private:
  murvo::TimeSource& time_;
  const AttemptOverride override_;
  murvo::MultiHandle multi_;
};

}  // namespace

std::unique_ptr<HealthProber> make_health_prober(murvo::TimeSource& time, AttemptOverride override) {
  return std::make_unique<MultiHealthProber>(time, std::move(override));
}

}  // namespace channelnode
