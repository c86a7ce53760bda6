#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "inventory/lease.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/time_source.h"

namespace channelnode {

// While a lease cannot be taken or renewed, its error record comes at most this often.
inline constexpr std::chrono::minutes kLeaseFailureRecordInterval{10};

// Keeps a daemon's lease on a thread of its own, taking or renewing it every length/3 seconds,
// and tells what becomes of it as it happens, whatever the daemon's loop is doing: the takeover
// (log line, alert, `lease_taken` event), murvo_lease_held, and the lease's part of /healthz
// (standby, or failing). The loop only asks held().
//
// A try that fails for any cause but another copy's hold (the database gone, a right missing) is
// a failure: an error record (then at most one every kLeaseFailureRecordInterval while it
// lasts), /healthz 503 "failing: cannot take the lease: {reason}" until a try succeeds again,
// and the alert "检测异常：无法获取主用租约：{reason}" once per spell, which ends only with a
// successful take or renewal.
//
// `lease`, `time`, the metrics and the health must outlive the object. start() and stop() are
// for the owning thread; try_once() runs on the keeper's thread once started.
class LeaseKeeper {
 public:
  struct Options {
    murvo::Metrics* metrics = nullptr;       // murvo_lease_held; none when null
    murvo::LoopHealth* health = nullptr;     // the lease's part of /healthz; none when null
    std::function<void(const std::string&)> alert;  // sends an alert text; none when empty
  };

  LeaseKeeper(Lease& lease, murvo::TimeSource& time, Options options);
  ~LeaseKeeper();  // stop()
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Tries once, so a copy that is alone decides at once, then starts the thread that tries every
  // length/3 seconds until the time source's stop request.
  void start();
  // Requests the time source's stop, ends the thread and releases the lease. Idempotent.
  void stop();

  // One try and its report.
  void try_once();

  bool held() const { return lease_.held(); }

 private:
  void took(const LeaseAttempt& attempt);
  void failed(const std::string& reason);
  void publish();
  void send(const std::string& text) const;

  Lease& lease_;
  murvo::TimeSource& time_;
  const Options options_;
  const std::string standby_text_;

  // Touched by try_once() alone.
  bool standby_logged_ = false;
  std::optional<std::string> failure_;  // the reason of the failing spell, while it lasts
  bool failure_alerted_ = false;        // until a take or renewal succeeds
  std::optional<std::chrono::steady_clock::time_point> failure_recorded_at_;
  std::int64_t failed_tries_ = 0;

  std::thread thread_;
};

}  // namespace channelnode
