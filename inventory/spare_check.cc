// The check of a spare's health page before it serves, and the setting aside of a dead spare.
#include "inventory/spare_check.h"


#include <log4cplus/loggingmacros.h>

#include "inventory/db_transaction.h"
#include "inventory/lease.h"
#include "common/http_client.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

const char* result_label(const SpareVerdict& verdict, const AttemptOutcome& attempt) {
  if (verdict.result == SpareVerdict::kUp) return "up";
  if (verdict.result == SpareVerdict::kOwnSide) return "own_side";
  return attempt.answered() ? "bad_status" : "unreachable";
}

}  // namespace

std::string spare_failure(const AttemptOutcome& attempt) {
  return attempt.answered() ? "answered " + std::to_string(attempt.status) : attempt.failure->what();
}

SpareCheck::SpareCheck(InventorySession& session, murvo::TimeSource& time, const AuditTrail& audit, Options options,
                       Shared shared)
    : session_(session), time_(time), audit_(audit), options_(std::move(options)), shared_(std::move(shared)) {}

SpareCheck::~SpareCheck() = default;

SpareVerdict SpareCheck::check(const std::string& ip) {
  if (!prober_) prober_ = make_health_prober(time_, options_.attempt_override);
  ProbeRules rules;
  rules.first_connect_timeout = options_.connect_timeout;
  rules.first_timeout = options_.connect_timeout + options_.answer_timeout;
  rules.retry = false;
  rules.concurrency = 1;
  const AttemptOutcome first = prober_->probe({health_page(ip)}, rules).front().first;
  SpareVerdict verdict;
  if (first.answered()) {
    if (first.status != 200 && first.status != 404) verdict.result = SpareVerdict::kFarSide;
  } else {
    verdict.result = murvo::is_far_side(first.failure->failure()) ? SpareVerdict::kFarSide : SpareVerdict::kOwnSide;
  }
  if (verdict.result != SpareVerdict::kUp) verdict.description = spare_failure(first);
  count(result_label(verdict, first));
  return verdict;
}

void SpareCheck::count(const char* result) const {
  murvo::count(shared_.metrics, murvo::metric::kSpareChecks, murvo::label("result", result));
}

void SpareCheck::set_aside(const std::string& ip, const std::string& description) {
  const auto logger = murvo::main_logger();
  if (shared_.dry_run) {
    LOG4CPLUS_INFO(logger, "dry run: would set spare " << ip << " aside for recheck");
    return;
  }
  try {
    ScopedBlock block(session_);
    DbTransaction unit(*session_.cursor);
    if (shared_.fence) shared_.fence->check(*session_.cursor);
    const auto changed = session_.cursor->run(inv::kSetSpareAside, std::vector<Value>{ip}).affected_rows;
    if (changed == 1) {
      NodeEvent event;
      event.event = "spare_failed";
      event.node_ip = ip;
      event.reason = description;
      audit_.record_in(*session_.cursor, event);
    }
    unit.commit();
    if (changed != 1) return;  // taken or changed meanwhile
  } catch (const murvo::db::DbError& e) {
    if (shared_.fence && !shared_.fence->held()) throw FenceLost("the lease was lost while setting " + ip + " aside");
    session_.count_failed_statement();
    LOG4CPLUS_ERROR(logger, "spare " << ip << " could not be set aside: " << e.describe());
    return;
  }
  murvo::count(shared_.metrics, murvo::metric::kSparesSetAside);
  LOG4CPLUS_INFO(logger, "spare " << ip << " failed its check: " << description << "; set aside for recheck");
}

SpareSearch::SpareSearch(SpareCheck& check, std::string whom)
    : check_(check), whom_(std::move(whom)), checking_(check.enabled()) {}

bool SpareSearch::admit(const std::string& spare) {
  const auto logger = murvo::main_logger();
  // The address goes into the check's URL: any other text would steer the check elsewhere (or
  // make no URL, which reads as our own side), and serves no channel either, checked or not.
  if (check_.enabled() && !is_ipv4(spare)) {
    LOG4CPLUS_ERROR(logger, "spare '" << spare << "' is not an IPv4 address; passed over");
    return false;
  }
  if (!checking_) return true;
  if (failures_ >= SpareCheck::kMostFailures) {
    LOG4CPLUS_WARN(logger, whom_ << ": " << failures_ << " spares failed their check; the next spare is taken unchecked");
    checking_ = false;
    return true;
  }
  const SpareVerdict verdict = check_.check(spare);
  switch (verdict.result) {
    case SpareVerdict::kUp:
      failures_ = 0;
      return true;
    case SpareVerdict::kOwnSide:
      LOG4CPLUS_WARN(logger, whom_ << ": spares cannot be checked from here: " << verdict.description
                                   << "; the next spare is taken unchecked");
      checking_ = false;
      return true;
    case SpareVerdict::kFarSide:
      break;
  }
  ++failures_;
  check_.set_aside(spare, verdict.description);
  return false;
}

}  // namespace channelnode
