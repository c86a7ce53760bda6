// Node swap: a spare node takes a failed node address's place in every channel it serves.
#include "inventory/node_swap.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <log4cplus/loggingmacros.h>

#include "inventory/channels_not_published.h"
#include "inventory/db_transaction.h"
#include "inventory/lease.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/text_render.h"

namespace channelnode {
namespace {
namespace inv = murvo::inventory;

constexpr unsigned kLockWaitTimeout = 1205;
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kParseError = 1064;
constexpr std::chrono::milliseconds kRetryPauseMin{20};
constexpr std::chrono::milliseconds kRetryPauseSpread{180};

bool is_transient(const murvo::db::DbError& e) { return e.code() == kLockWaitTimeout || e.code() == kDeadlock; }

std::vector<std::int64_t> channel_ids(const Rows& rows) {
  std::vector<std::int64_t> ids;
  for (const Row& row : rows) {
    if (const auto* id = std::get_if<std::int64_t>(&row.at("channel_id"))) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

NodeSwap::NodeSwap(InventorySession& session, murvo::TimeSource& time, const AuditTrail& audit,
                   RoutePublication& publication, SpareCheck& spare_check, Options options, Shared shared)
    : session_(session),
      time_(time),
      audit_(audit),
      publication_(publication),
      spare_check_(spare_check),
      options_(options),
      shared_(std::move(shared)) {}

// Swaps read the spare with SKIP LOCKED, so concurrent swaps each take a different spare at once
// instead of queueing behind the first one's row lock; a server too old for it answers with a
// parse error, and the plain FOR UPDATE (which waits, then reads on) serves there. The claim
// stays conditional, so a spare taken meanwhile by a swap that does not lock is never taken twice.
std::optional<std::string> NodeSwap::claim_spare(const std::string& old_ip) {
  const auto logger = murvo::main_logger();
  const std::int64_t spare = inv::code(inv::NodeStatus::kSpare);
  while (true) {
    const bool skip_locked = !options_.force_lock_fallback && !skip_locked_unsupported_;
    const std::string_view read = skip_locked ? inv::kLockFirstSpareSkipLocked : inv::kLockFirstSpare;
    LOG4CPLUS_DEBUG(logger, "开始查询" << read);
    murvo::db::Result rows;
    try {
      rows = session_.cursor->run(read, std::vector<Value>{spare, old_ip});
    } catch (const murvo::db::DbError& e) {
      if (!skip_locked || e.code() != kParseError) throw;
      skip_locked_unsupported_ = true;
      LOG4CPLUS_INFO(logger, "the database does not know SKIP LOCKED; spares are read with FOR UPDATE");
      continue;
    }
    if (rows.rows.empty()) return std::nullopt;
    const auto* ip = std::get_if<std::string>(&rows.rows.front().front());
    if (ip == nullptr) return std::nullopt;
    const auto claimed =
        session_.cursor->run(inv::kClaimNode, std::vector<Value>{inv::code(inv::NodeStatus::kInUse), *ip, spare}).affected_rows;
    if (claimed == 1) return *ip;
  }
}

void NodeSwap::pause_before_retry() {
  random_state_ = random_state_ * 1664525u + 1013904223u;
  const auto pause = kRetryPauseMin + std::chrono::milliseconds((random_state_ >> 8) % kRetryPauseSpread.count());
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  time_.wait_for(lock, never, pause, [] { return false; });
}

// The claim of the spare, the move of the rows and the retirement are one unit. Run one by one, a
// connection lost between them (the database stopping while the move waits, say) leaves the spare
// claimed and no row moved to it: in use, serving nothing, and never again a spare. The server
// rolls back the transaction of a lost connection, so such a swap leaves no trace and the next
// check swaps the node again. The unit runs at the server's own isolation level: forcing READ
// COMMITTED makes every write fail on a server whose binary log is in STATEMENT format. The spare
// is read with a locking read, which sees the latest rows whatever the level.
//
// One try of the unit. Returns nothing when the address has rows to move, no spare is left and
// the caller asked to leave the address alone then; throws DbError for any failed statement, with
// the transaction rolled back.
std::optional<SwapOutcome> NodeSwap::swap_unit(const std::string& old_ip, NoSpare no_spare,
                                               const std::string& reason, const SpareChoice& choice,
                                               bool& spare_taken, bool in_open_block) {
  const auto logger = murvo::main_logger();
  std::optional<ScopedBlock> block;
  if (!in_open_block) block.emplace(session_);
  DbTransaction unit(*session_.cursor);
  if (shared_.fence) shared_.fence->check(*session_.cursor);
  LOG4CPLUS_DEBUG(logger, "开始查询" << inv::kLockChannelsOfNode);
  Rows affected = murvo::db::to_rows(session_.cursor->run(inv::kLockChannelsOfNode, std::vector<Value>{old_ip}));

  SwapOutcome outcome;
  outcome.channels = channel_ids(affected);
  // A spare is claimed only for rows to move: a second swap of an address already swapped claims
  // nothing, and no other swap waits on a claim made for nothing.
  if (!affected.empty()) {
    if (choice.first_in_unit) {
      outcome.spare = claim_spare(old_ip);
    } else if (choice.ip) {
      const auto claimed =
          session_.cursor
              ->run(inv::kClaimNode, std::vector<Value>{inv::code(inv::NodeStatus::kInUse), *choice.ip,
                                                        inv::code(inv::NodeStatus::kSpare)})
              .affected_rows;
      if (claimed != 1) {
        spare_taken = true;
        return std::nullopt;  // rolled back: nothing was written
      }
      outcome.spare = choice.ip;
    }
    if (!outcome.spare && no_spare == NoSpare::kLeave) return std::nullopt;
  }
  if (outcome.spare) {
    const auto moved = session_.cursor->run(inv::kMoveChannelNodes, std::vector<Value>{*outcome.spare, old_ip}).affected_rows;
    // The rows are locked since they were read, so they move unless something changed them
    // without a lock; a spare left in use then would serve nothing and never come back.
    if (moved == 0) {
      session_.cursor->run(inv::kSetNodeStatus, std::vector<Value>{inv::code(inv::NodeStatus::kSpare), *outcome.spare});
      outcome.spare.reset();
      outcome.channels.clear();
      affected.clear();
    }
  }
  const auto retired =
      session_.cursor->run(inv::kSetNodeStatus, std::vector<Value>{inv::code(inv::NodeStatus::kRetired), old_ip}).affected_rows;
  // Recorded in the unit: never a change without its event, nor an event without its change (an
  // address already retired, or in no row at all, changes nothing).
  if (retired == 0 && !outcome.spare) {
    unit.commit();
    LOG4CPLUS_INFO(logger, "更换节点渠道：" << murvo::render(affected));
    return outcome;
  }
  NodeEvent event;
  event.event = outcome.spare ? "swapped" : "retired_no_spare";
  event.node_ip = old_ip;
  event.spare_ip = outcome.spare;
  event.channels = unique_ascending(outcome.channels);
  event.reason = reason;
  if (outcome.channels.empty()) event.reason += event.reason.empty() ? "it served no channel" : "; it served no channel";
  audit_.record_in(*session_.cursor, event);
  unit.commit();
  LOG4CPLUS_INFO(logger, "更换节点渠道：" << murvo::render(affected));
  return outcome;
}

// What a swap would do, from plain reads that lock and claim nothing.
std::optional<SwapOutcome> NodeSwap::dry_swap(const std::string& old_ip, NoSpare no_spare) {
  const auto logger = murvo::main_logger();
  std::optional<Rows> affected, spare;
  {
    ScopedBlock block(session_);
    affected = session_.mysql_select(inv::kSelectChannelsOfNode, {old_ip});
    spare = session_.mysql_select(inv::kSelectFirstSpare, {inv::code(inv::NodeStatus::kSpare), old_ip});
  }
  if (!affected || !spare) throw SwapFailed("the rows of " + old_ip + " or the spares could not be read");
  SwapOutcome outcome;
  outcome.channels = unique_ascending(channel_ids(*affected));
  if (!outcome.channels.empty() && spare_check_.enabled()) {
    SpareSearch search(spare_check_, old_ip);
    std::vector<std::string> passed_over;
    ScopedBlock block(session_);
    outcome.spare = choose_spare(old_ip, search, passed_over);
  } else if (!outcome.channels.empty() && !spare->empty()) {
    if (const auto* ip = std::get_if<std::string>(&spare->front().at("ip"))) outcome.spare = *ip;
  }
  if (outcome.spare) {
    LOG4CPLUS_INFO(logger, "dry run: would swap " << old_ip << " for " << *outcome.spare << " in channels "
                                                 << channel_list(outcome.channels));
  } else if (!outcome.channels.empty()) {
    if (no_spare == NoSpare::kLeave) return std::nullopt;
    LOG4CPLUS_INFO(logger, "dry run: would retire " << old_ip << " (no spare left)");
  } else {
    LOG4CPLUS_INFO(logger, "dry run: would retire " << old_ip);
  }
  return outcome;
}

// Runs the unit, again after a lock wait time-out or a deadlock.
std::optional<SwapOutcome> NodeSwap::run_unit(const std::string& old_ip, NoSpare no_spare, const std::string& reason,
                                              const SpareChoice& choice, bool& spare_taken, bool in_open_block) {
  const auto logger = murvo::main_logger();
  for (int attempt = 0;; ++attempt) {
    try {
      spare_taken = false;
      return swap_unit(old_ip, no_spare, reason, choice, spare_taken, in_open_block);
    } catch (const murvo::db::DbError& e) {
      // A copy that lost its lease meanwhile (paused, cut off: the server then rolled its unit
      // back) neither runs the unit again nor records or alerts a failure: the holder acts now.
      if (shared_.fence && !shared_.fence->held()) {
        LOG4CPLUS_INFO(logger, "swap of " << old_ip << " rolled back: " << e.describe());
        throw FenceLost("the lease was lost during the swap of " + old_ip + "; nothing written");
      }
      // A try run again is no failure: a swap that goes through on a later try is a clean one.
      // A stopping daemon does not wait out further lock waits, nor starts a try after a stop
      // that came in the pause: the next start tries again.
      if (is_transient(e) && attempt < options_.swap_retries && !time_.stop_requested()) {
        LOG4CPLUS_INFO(logger, "swap of " << old_ip << " rolled back, running it again: " << e.describe());
        pause_before_retry();
        if (!time_.stop_requested()) continue;
      }
      session_.count_failed_statement();
      LOG4CPLUS_ERROR(logger, "swap of " << old_ip << " rolled back, nothing changed: " << e.describe());
      record_swap_failure(old_ip, reason, e.describe());
      murvo::count(shared_.metrics, murvo::metric::kSwaps, murvo::label("outcome", "failed"));
      throw SwapFailed(e.describe());
    }
  }
}

// The spares are read in the order a swap takes them; each not yet passed over is offered to the
// search until one is admitted. Those set aside leave the pool, so a fresh read brings the next
// ones; `passed_over` keeps those still spare (a dry run's, one whose setting aside failed, one
// taken meanwhile) from being offered twice. Nothing when no spare is left, or the address serves
// no row. Reads through the scoped block the caller holds open.
std::optional<std::string> NodeSwap::choose_spare(const std::string& old_ip, SpareSearch& search,
                                                  std::vector<std::string>& passed_over) {
  while (true) {
    const auto wanted = static_cast<std::int64_t>(passed_over.size()) + SpareCheck::kMostFailures + 1;
    const std::optional<Rows> spares =
        session_.mysql_select(inv::kSelectSpareCandidates, {inv::code(inv::NodeStatus::kSpare), old_ip, old_ip, wanted});
    if (!spares) throw SwapFailed("the spares for " + old_ip + " could not be read");
    bool offered = false;
    for (const Row& row : *spares) {
      const auto* ip = std::get_if<std::string>(&row.at("ip"));
      if (ip == nullptr || std::find(passed_over.begin(), passed_over.end(), *ip) != passed_over.end()) continue;
      offered = true;
      if (search.admit(*ip)) return *ip;
      passed_over.push_back(*ip);
    }
    if (!offered) return std::nullopt;
  }
}

// No lock is held while a spare is checked: the unit claims the spare chosen only if it is still
// spare, and when a concurrent swap took it meanwhile the search goes on with the next one. The
// reads, the checks and the unit share one pooled connection, since lending one costs a round
// trip to see that it is alive; the reads are plain ones, outside any transaction, so the
// connection holds no lock while a spare's health page is asked.
std::optional<SwapOutcome> NodeSwap::checked_swap(const std::string& old_ip, NoSpare no_spare,
                                                  const std::string& reason) {
  ScopedBlock block(session_);
  bool spare_taken = false;
  SpareSearch search(spare_check_, old_ip);
  std::vector<std::string> passed_over;
  while (true) {
    SpareChoice choice;
    choice.ip = choose_spare(old_ip, search, passed_over);
    std::optional<SwapOutcome> outcome = run_unit(old_ip, no_spare, reason, choice, spare_taken, true);
    if (!spare_taken) return outcome;
    passed_over.push_back(*choice.ip);
  }
}

std::optional<SwapOutcome> NodeSwap::swap_node(const std::string& old_ip, NoSpare no_spare,
                                               const std::string& reason) {
  if (shared_.dry_run) return dry_swap(old_ip, no_spare);
  std::optional<SwapOutcome> outcome;
  if (spare_check_.enabled()) {
    outcome = checked_swap(old_ip, no_spare, reason);
  } else {
    bool spare_taken = false;
    outcome = run_unit(old_ip, no_spare, reason, SpareChoice{true, std::nullopt}, spare_taken);
  }
  if (!outcome) return std::nullopt;
  // Counted once committed, whatever the republication does: the inventory has changed.
  const bool no_spare_left = !outcome->spare && !outcome->channels.empty();
  murvo::count(shared_.metrics, murvo::metric::kSwaps, murvo::label("outcome", no_spare_left ? "no_spare" : "swapped"));

  // One publication per row, in the order read: a channel on two rows of the address is
  // published twice. The outcome lists each channel once.
  const std::vector<std::int64_t> rows = outcome->channels;
  outcome->channels = unique_ascending(rows);
  try {
    publication_.RsyncChannels(rows);
  } catch (const ChannelsNotPublished& e) {
    throw RepublicationFailed(*outcome, e.channels(), e.what());
  } catch (const std::exception& e) {
    throw RepublicationFailed(*outcome, e.what());
  }
  return outcome;
}

SwapOutcome NodeSwap::UpdateUrl(const std::string& old_ip, const std::string& reason) {
  return *swap_node(old_ip, NoSpare::kRetire, reason);
}

// The unit was rolled back, so its event is written on its own, as far as the database allows:
// a failure to write it is logged and changes nothing.
void NodeSwap::record_swap_failure(const std::string& old_ip, const std::string& reason,
                                   const std::string& failure) {
  NodeEvent event;
  event.event = "swap_failed";
  event.node_ip = old_ip;
  event.reason = reason.empty() ? failure : reason + "; " + failure;
  if (!shared_.dry_run) record_event_alone(session_, audit_, event);
}

std::size_t NodeSwap::swap_stranded() {
  const auto logger = murvo::main_logger();
  std::optional<Rows> stranded;
  {
    ScopedBlock block(session_);
    stranded = session_.mysql_select(inv::kSelectStrandedNodes, {inv::code(inv::NodeStatus::kRetired)});
  }
  if (!stranded) throw std::runtime_error("the retired nodes still serving channels could not be read");
  std::size_t swapped = 0;
  for (const Row& row : *stranded) {
    if (time_.stop_requested()) break;
    const auto* ip = std::get_if<std::string>(&row.at("node_ip"));
    if (ip == nullptr) continue;
    std::optional<SwapOutcome> outcome;
    try {
      outcome = swap_node(*ip, NoSpare::kLeave, "stranded");
    } catch (const RepublicationFailed& e) {
      // The swap stands; the route repair at the end of the cycle rewrites what was left.
      outcome = e.outcome();
      LOG4CPLUS_ERROR(logger, "stranded " << *ip << ": the route hashes of channels " << channel_list(outcome->channels)
                                          << " were not updated: " << e.what());
    } catch (const SwapFailed&) {
      continue;  // logged; the next cycle tries again
    }
    if (!outcome) break;                 // no spare left, for it or for any after it
    if (!outcome->spare) continue;       // another swap moved its rows meanwhile
    if (!shared_.dry_run) LOG4CPLUS_INFO(logger, "stranded " << *ip << " swapped for " << *outcome->spare);
    ++swapped;
  }
  return swapped;
}

}  // namespace channelnode
