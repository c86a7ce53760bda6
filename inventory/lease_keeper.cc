// The lease told as it changes: a daemon's loop may sleep for minutes, its lease may not wait.
#include "inventory/lease_keeper.h"

#include <algorithm>
#include <utility>

#include <log4cplus/loggingmacros.h>

#include "inventory/audit_trail.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/server_names.h"

namespace channelnode {

LeaseKeeper::LeaseKeeper(Lease& lease, murvo::TimeSource& time, Options options)
    : lease_(lease),
      time_(time),
      options_(std::move(options)),
      standby_text_("standby: another copy holds the " + lease.name() + " lease") {}

LeaseKeeper::~LeaseKeeper() { stop(); }

void LeaseKeeper::start() {
  try_once();
  thread_ = std::thread([this] {
    const std::int64_t interval = std::max<std::int64_t>(1, lease_.length().count() / 3);
    while (time_.sleep_seconds(interval)) try_once();
  });
}

void LeaseKeeper::stop() {
  if (!thread_.joinable()) return;
  time_.request_stop();
  thread_.join();
  lease_.release();
  publish();
}

// A copy whose renewal fails keeps acting only until held() runs out, which is before the row
// expires by the database's clock: a standby that takes the expired row never overlaps with it.
void LeaseKeeper::try_once() {
  const auto logger = murvo::main_logger();
  try {
    const LeaseAttempt attempt = lease_.take_or_renew();
    if (failure_) {
      LOG4CPLUS_INFO(logger, "lease " << lease_.name() << " tried again after " << failed_tries_
                                      << " failed tries: " << (attempt.taken ? "held" : "another copy holds it"));
    }
    failure_.reset();
    failure_recorded_at_.reset();
    failed_tries_ = 0;
    if (attempt.taken) {
      failure_alerted_ = false;
      standby_logged_ = false;
      if (const std::optional<LeaseAttempt> taken = lease_.takeover()) took(*taken);
    } else if (!standby_logged_) {
      LOG4CPLUS_INFO(logger, "standby: " << attempt.holder << " holds the lease until " << attempt.expires_at);
      standby_logged_ = true;
    }
  } catch (const murvo::db::DbError& e) {
    standby_logged_ = false;
    const murvo::db::ConnectParams& params = lease_.params();
    failed(murvo::inventory_database_name(params.host, params.port) + ": " + e.describe());
  }
  publish();
}

// A copy that takes back its own lapsed hold took it from no one: nothing to alert or record.
void LeaseKeeper::took(const LeaseAttempt& attempt) {
  const auto logger = murvo::main_logger();
  if (attempt.previous == lease_.holder()) {
    LOG4CPLUS_INFO(logger, "lease " << lease_.name() << " taken again after a lapse: " << attempt.holder << " until "
                                    << attempt.expires_at);
    return;
  }
  LOG4CPLUS_INFO(logger, "lease " << lease_.name() << " taken: " << attempt.holder << " until " << attempt.expires_at);
  send(takeover_alert(lease_.name(), attempt));
  try {
    murvo::db::Connection connection = murvo::db::Connection::open(lease_.params());
    AuditTrail(lease_.name()).record_alone(connection, takeover_event(attempt));
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(logger, "audit trail: lease_taken not recorded: " << e.describe());
  }
}

void LeaseKeeper::failed(const std::string& reason) {
  const auto logger = murvo::main_logger();
  ++failed_tries_;
  failure_ = reason;
  const auto now = time_.steady_now();
  if (!failure_recorded_at_ || now - *failure_recorded_at_ >= kLeaseFailureRecordInterval) {
    LOG4CPLUS_ERROR(logger, "lease " << lease_.name() << " not taken or renewed: " << reason);
    failure_recorded_at_ = now;
  }
  if (!failure_alerted_) {
    const std::string alert = "检测异常：无法获取主用租约：" + reason;
    LOG4CPLUS_ERROR(logger, alert);
    send(alert);
    failure_alerted_ = true;
  }
}

void LeaseKeeper::publish() {
  const bool held = lease_.held();
  murvo::set_gauge(options_.metrics, murvo::metric::kLeaseHeld, held ? 1 : 0);
  if (options_.health == nullptr) return;
  std::optional<std::string> failing;
  if (failure_) failing = "cannot take the lease: " + *failure_;
  options_.health->set_lease(held ? std::nullopt : std::optional<std::string>(standby_text_), std::move(failing));
}

void LeaseKeeper::send(const std::string& text) const {
  if (options_.alert) options_.alert(text);
}

}  // namespace channelnode
