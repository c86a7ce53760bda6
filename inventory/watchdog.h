#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "inventory/audit_trail.h"
#include "inventory/health_prober.h"
#include "inventory/inventory_session.h"
#include "inventory/judgement.h"
#include "inventory/node_swap.h"
#include "inventory/notifier.h"
#include "inventory/route_publication.h"
#include "inventory/spare_check.h"
#include "common/metrics.h"
#include "common/time_source.h"

namespace channelnode {

class Fence;

// The watchdog's checks of one node manager: read the nodes in use, probe their health pages,
// judge, let the guard decide, act (alert and swap) and report; the recheck that returns healthy
// nodes to the spares; the repair of the route hashes.
//
// Uses the session's scoped blocks; one thread at a time, as the session. Every reference must
// outlive the object; its options are fixed after construction.
class Watchdog {
 public:
  struct Options {
    // HEAD time-outs of the first attempt, the retry and the recheck, and the wait before the
    // retry (through the time seam).
    std::chrono::milliseconds first_attempt_timeout{5000};
    std::chrono::milliseconds retry_timeout{8000};
    std::chrono::milliseconds recheck_timeout{5000};
    std::int64_t retry_wait_seconds = 10;
    // Nodes judged at once.
    std::size_t watch_concurrency = 256;
    // Stands in for single HEAD requests in tests; empty makes every request.
    AttemptOverride attempt_override;
    // Guard against mass swaps: with at least 3 nodes failing and more than this share (in
    // percent) of the nodes judged, a cycle swaps none. 100 turns it off.
    std::int64_t max_swap_share = 50;
    // Addresses HEAD-ed after judging; when none answers, the checker is taken to be cut off and
    // the cycle swaps none. Empty: no reference check.
    std::vector<std::string> reference_urls;
    // Where the address of each node found up is written; null means standard output.
    std::ostream* up_output = nullptr;
    // A swap that would start longer than this after the cycle's judging ended is not made (the
    // copy may have been paused, and what it saw is old); the next cycle judges again.
    std::chrono::seconds judgement_max_age{60};
  };
  // What the watchdog shares with the rest of the node manager.
  struct Shared {
    bool dry_run = false;  // reads, probes, judges, logs and alerts; writes nothing
    // Checked first inside every recheck write and route repair (see lease.h); null: no fence.
    std::shared_ptr<const Fence> fence;
    murvo::Metrics* metrics = nullptr;  // counts probes, guard holds and route repairs; may be null
  };

  Watchdog(InventorySession& session, murvo::TimeSource& time, const AuditTrail& audit, Notifier& notifier,
           NodeSwap& swap, SpareCheck& spare_check, const RoutePublication& publication, Options options,
           Shared shared);
  ~Watchdog();

  // In-use check: HEAD to the health page of every node in use; alerts and swaps the failing
  // ones; warns when 5 or fewer spares are left. With spare checks on, the spares are probed in
  // the same batch and by the same rules, those failing are set aside before any node in use is
  // acted on (unless a guard holds), and the warning counts the spares that answered. Throws when its reads give nothing, and FenceLost
  // when the lease was lost during a swap.
  void Checknode();
  // Recheck: every node awaiting recheck whose health page answers 200 becomes spare. Throws when
  // its read gives nothing.
  void checkbadip();
  // Rewrites every route hash that differs from what a publication would write (see
  // RouteRepair). Returns how many hashes were rewritten. Throws what RouteRepair::run throws.
  std::size_t repair_routes();

 private:
  bool act_on_node(const std::string& ip, const NodeJudgement& judgement, bool held);
  bool references_answer();
  void check_pool(const std::vector<std::string>& spares, const std::vector<NodeProbe>& probes,
                  std::size_t first_probe, bool held);
  void swap_and_report(const std::string& ip, const std::optional<std::string>& alert_after_swap,
                       const std::string& reason);
  void record_event_alone(const NodeEvent& event);
  HealthProber& prober();

  InventorySession& session_;
  murvo::TimeSource& time_;
  const AuditTrail& audit_;
  Notifier& notifier_;
  NodeSwap& swap_;
  SpareCheck& spare_check_;
  const RoutePublication& publication_;
  const Options options_;
  const Shared shared_;
  std::unique_ptr<HealthProber> prober_;  // made when first needed
};

}  // namespace channelnode
