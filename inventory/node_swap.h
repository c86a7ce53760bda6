#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inventory/audit_trail.h"
#include "inventory/inventory_session.h"
#include "inventory/route_publication.h"
#include "inventory/spare_check.h"
#include "inventory/swap_outcome.h"
#include "common/metrics.h"
#include "common/time_source.h"

namespace channelnode {

class Fence;

// Node swap: a spare node takes a failed node address's place in every channel it serves, and
// the channels are republished.
//
// Uses the session's scoped blocks; one thread at a time, as the session. Every reference must
// outlive the object; its options are fixed after construction.
class NodeSwap {
 public:
  struct Options {
    // Read spares with a plain FOR UPDATE, as on servers without SKIP LOCKED.
    bool force_lock_fallback = false;
    // How often a unit that met a lock wait time-out or a deadlock is run again.
    int swap_retries = 3;
  };
  // What the swap shares with the rest of the node manager.
  struct Shared {
    bool dry_run = false;  // reads and logs; writes nothing
    // Checked first inside every swap's unit (see lease.h); null: no fence.
    std::shared_ptr<const Fence> fence;
    murvo::Metrics* metrics = nullptr;  // counts swaps; null counts nothing
  };

  NodeSwap(InventorySession& session, murvo::TimeSource& time, const AuditTrail& audit, RoutePublication& publication,
           SpareCheck& spare_check, Options options, Shared shared);

  // Puts a spare node in place of `old_ip` in every channel it serves, retires `old_ip`, and
  // republishes those channels. The claim of the spare, the move of the rows and the retirement
  // are one unit: when it cannot be carried out (after retries of lock wait time-outs and
  // deadlocks) it is rolled back and SwapFailed is thrown, with nothing changed. With no spare
  // left the address is still retired and the outcome has no spare. A committed swap whose
  // republication fails throws RepublicationFailed. A lost fence throws FenceLost.
  // `reason` goes into the audit trail's event (the scheduler's failed locations, the watchdog's
  // status or failure). In a dry run nothing is written: the spare is read, not claimed, and an
  // info record says what would have been done.
  // With spare checks on, the spare taken is the first that answers its health page (see
  // SpareSearch): the spares are checked before the unit, holding no lock, and the unit claims
  // the one chosen only if it is still spare, else the next one is chosen. A dry run checks them
  // too, and sets none aside.
  SwapOutcome UpdateUrl(const std::string& old_ip, const std::string& reason = "");

  // Every retired address still named in channel_node is swapped for a spare, while spares last.
  // Returns how many were swapped.
  std::size_t swap_stranded();

 private:
  enum class NoSpare { kRetire, kLeave };
  // Which spare the unit claims: the first one it can lock, or the one chosen (none: none).
  struct SpareChoice {
    bool first_in_unit = false;
    std::optional<std::string> ip;
  };
  // Nothing when no spare was left and `no_spare` says to leave the address alone.
  std::optional<SwapOutcome> swap_node(const std::string& old_ip, NoSpare no_spare, const std::string& reason);
  // Nothing, with `spare_taken` set, when the chosen spare was no longer spare.
  // `in_open_block`: the unit runs on the connection of the scoped block the caller holds open.
  std::optional<SwapOutcome> swap_unit(const std::string& old_ip, NoSpare no_spare, const std::string& reason,
                                       const SpareChoice& choice, bool& spare_taken, bool in_open_block);
  std::optional<SwapOutcome> run_unit(const std::string& old_ip, NoSpare no_spare, const std::string& reason,
                                      const SpareChoice& choice, bool& spare_taken, bool in_open_block = false);
  std::optional<SwapOutcome> checked_swap(const std::string& old_ip, NoSpare no_spare, const std::string& reason);
  std::optional<std::string> choose_spare(const std::string& old_ip, SpareSearch& search,
                                          std::vector<std::string>& passed_over);
  std::optional<SwapOutcome> dry_swap(const std::string& old_ip, NoSpare no_spare);
  void record_swap_failure(const std::string& old_ip, const std::string& reason, const std::string& failure);
  std::optional<std::string> claim_spare(const std::string& old_ip);
  void pause_before_retry();

  InventorySession& session_;
  murvo::TimeSource& time_;
  const AuditTrail& audit_;
  RoutePublication& publication_;
  SpareCheck& spare_check_;
  const Options options_;
  const Shared shared_;
  bool skip_locked_unsupported_ = false;                 // learnt from the server's answer
  std::uint32_t random_state_ = std::random_device{}();  // for the pause before a swap is run again
};

}  // namespace channelnode
