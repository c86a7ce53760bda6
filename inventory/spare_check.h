#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "inventory/audit_trail.h"
#include "inventory/health_prober.h"
#include "inventory/inventory_session.h"
#include "common/metrics.h"
#include "common/time_source.h"

namespace channelnode {

class Fence;

// What one look at a spare's health page said.
struct SpareVerdict {
  enum Result { kUp, kFarSide, kOwnSide };
  Result result = kUp;
  std::string description;  // of the failure ("connection refused", "answered 503"); empty when up
};

// The description of a failed attempt at a spare's page: the failure's, or "answered {status}".
std::string spare_failure(const AttemptOutcome& attempt);

// The check of a spare before it serves: one HEAD of its health page, judged as the watchdog
// judges (200 and 404 are up), and the setting aside of a spare that failed on the far side, so
// that it waits for the recheck instead of taking a channel to a dead page.
//
// Uses the session's scoped blocks; one thread at a time, as the session. Every reference must
// outlive the object; its options are fixed after construction.
class SpareCheck {
 public:
  // Spares checked in a row before the next is taken unchecked.
  static constexpr int kMostFailures = 3;

  struct Options {
    // Off: spares are taken as they come, and the watchdog leaves the pool alone.
    bool enabled = true;
    std::chrono::milliseconds connect_timeout{2000};
    // libcurl bounds a whole request, not its answer alone: the request may take connect_timeout
    // plus this in all, so a spare that connects at once has up to both to answer.
    std::chrono::milliseconds answer_timeout{2000};
    // Stands in for single HEAD requests in tests; empty makes every request.
    AttemptOverride attempt_override;
  };
  struct Shared {
    bool dry_run = false;  // probes and logs; sets nothing aside
    // Checked first inside every write that sets a spare aside (see lease.h); null: no fence.
    std::shared_ptr<const Fence> fence;
    murvo::Metrics* metrics = nullptr;  // counts checks and spares set aside; may be null
  };

  SpareCheck(InventorySession& session, murvo::TimeSource& time, const AuditTrail& audit, Options options,
             Shared shared);
  ~SpareCheck();

  bool enabled() const { return options_.enabled; }

  // One HEAD of the spare's health page. Never throws for a failed request.
  SpareVerdict check(const std::string& ip);

  // Spare to awaiting recheck, with its `spare_failed` event, in one unit, and the info record;
  // a spare no longer spare is left as it is. A dry run only says what it would do. A failed
  // write is logged and swallowed (the spare stays in the pool); a lost fence throws FenceLost.
  void set_aside(const std::string& ip, const std::string& description);

  // Counts one verdict of the pool check or of a swap's check (result: up, bad_status,
  // unreachable, own_side).
  void count(const char* result) const;

 private:
  InventorySession& session_;
  murvo::TimeSource& time_;
  const AuditTrail& audit_;
  const Options options_;
  const Shared shared_;
  std::unique_ptr<HealthProber> prober_;  // made when first needed
};

// One search for a live spare on behalf of `whom` (the failed node's address, or the channel
// being provisioned): each spare offered is checked until one passes. After kMostFailures
// failures in a row, or a failure on our own side (a checker that cannot reach the spares must
// not strand a channel on a dead node), checking stops and every spare offered is taken.
class SpareSearch {
 public:
  SpareSearch(SpareCheck& check, std::string whom);

  // Whether `spare` may be taken: it passed, or checking has stopped. A spare that failed on
  // the far side has been set aside (throws what SpareCheck::set_aside throws). With checks on,
  // an address that is no IPv4 address is never probed nor taken, and stays where it is.
  bool admit(const std::string& spare);

 private:
  SpareCheck& check_;
  const std::string whom_;
  int failures_ = 0;  // in a row
  bool checking_;
};

}  // namespace channelnode
