// The node watchdog's two checks: nodes in use (alert and swap the failing ones) and nodes
// awaiting recheck (return the healthy ones to the spare pool).
#include "inventory/watchdog.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "inventory/db_transaction.h"
#include "inventory/fleet_status.h"
#include "inventory/lease.h"
#include "inventory/route_repair.h"
#include "inventory/spare_check.h"
#include "inventory/swap_guard.h"
#include "common/http_client.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

// The addresses of `rows` that can be probed; any other is logged and left alone.
std::vector<std::string> probed_addresses(const Rows& rows, bool in_use) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    const auto* ip = std::get_if<std::string>(&row.at("ip"));
    if (ip == nullptr) continue;
    if (is_ipv4(*ip)) {
      out.push_back(*ip);
    } else if (in_use) {
      LOG4CPLUS_ERROR(murvo::main_logger(), "Checknode: '" << *ip << "' is not an IPv4 address; not probed");
    } else {
      LOG4CPLUS_ERROR(murvo::main_logger(), health_page(*ip) << ": '" << *ip << "' is not an IPv4 address");
    }
  }
  return out;
}

std::vector<std::string> health_pages(const std::vector<std::string>& ips) {
  std::vector<std::string> pages;
  pages.reserve(ips.size());
  for (const std::string& ip : ips) pages.push_back(health_page(ip));
  return pages;
}

constexpr std::chrono::milliseconds kReferenceTimeout{5000};

// A probe cut short by a stop request says nothing about the node and is not counted.
const char* probe_result(NodeJudgement::Verdict verdict) {
  switch (verdict) {
    case NodeJudgement::kUp:
    case NodeJudgement::kUpOnRetry:
      return "up";
    case NodeJudgement::kBadStatus:
      return "bad_status";
    case NodeJudgement::kUnreachable:
      return "unreachable";
    case NodeJudgement::kOwnSide:
    case NodeJudgement::kCutOff:
      return "own_side";
    case NodeJudgement::kAborted:
      break;
  }
  return nullptr;
}

// Whether the probe told something about the node itself: it answered, or failed on the far side.
// Nodes failing on our own side, cut off or left unjudged by a stop say nothing of the fleet, so
// they count in neither side of the guard's share.
bool has_verdict(NodeJudgement::Verdict verdict) {
  switch (verdict) {
    case NodeJudgement::kUp:
    case NodeJudgement::kUpOnRetry:
    case NodeJudgement::kBadStatus:
    case NodeJudgement::kUnreachable:
      return true;
    case NodeJudgement::kOwnSide:
    case NodeJudgement::kCutOff:
    case NodeJudgement::kAborted:
      break;
  }
  return false;
}

}  // namespace

Watchdog::Watchdog(InventorySession& session, murvo::TimeSource& time, const AuditTrail& audit, Notifier& notifier,
                   NodeSwap& swap, SpareCheck& spare_check, const RoutePublication& publication, Options options,
                   Shared shared)
    : session_(session),
      time_(time),
      audit_(audit),
      notifier_(notifier),
      swap_(swap),
      spare_check_(spare_check),
      publication_(publication),
      options_(std::move(options)),
      shared_(std::move(shared)) {}

Watchdog::~Watchdog() = default;

HealthProber& Watchdog::prober() {
  if (!prober_) prober_ = make_health_prober(time_, options_.attempt_override);
  return *prober_;
}

// Every node is judged first, all at once, and acted on afterwards in the order read, so the
// alerts and swaps read as a check of one node after the other would have made them. Between the
// two the guard decides whether this cycle may swap at all. A swap acts on what was seen when
// judging ended: once that is older than judgement_max_age (the copy was paused, say, or the
// swaps before it were slow), the node is left for the next cycle to judge again.
void Watchdog::Checknode() {
  const auto logger = murvo::main_logger();
  const bool pool_check = spare_check_.enabled();
  std::optional<Rows> in_use, spares, retired, spare_list;
  {
    ScopedBlock block(session_);
    in_use = session_.mysql_select(inv::kSelectNodesByStatus, {inv::code(inv::NodeStatus::kInUse)});
    spares = session_.mysql_select(inv::kCountNodesByStatus, {inv::code(inv::NodeStatus::kSpare)});
    retired = session_.mysql_select(inv::kCountNodesByStatus, {inv::code(inv::NodeStatus::kRetired)});
    if (pool_check) spare_list = session_.mysql_select(inv::kSelectNodesByStatus, {inv::code(inv::NodeStatus::kSpare)});
  }
  if (!in_use || !spares || spares->empty() || (pool_check && !spare_list)) {
    throw std::runtime_error("Checknode: the node lists could not be read");
  }
  // The retired count only feeds the gauge; a cycle does not stop for it.
  if (retired && !retired->empty()) {
    if (const auto* n = std::get_if<std::int64_t>(&retired->front().at("num"))) {
      murvo::set_gauge(shared_.metrics, murvo::metric::kNodes, static_cast<double>(*n), murvo::label("status", "retired"));
    }
  }

  const auto* count = std::get_if<std::int64_t>(&spares->front().at("num"));
  murvo::set_gauge(shared_.metrics, murvo::metric::kNodes, static_cast<double>(in_use->size()), murvo::label("status", "in_use"));
  if (count != nullptr) murvo::set_gauge(shared_.metrics, murvo::metric::kNodes, static_cast<double>(*count), murvo::label("status", "spare"));
  if (!pool_check && count != nullptr && *count <= kLowSpareCount) {
    notifier_.send_telegram("备用IP数量为" + std::to_string(*count) + ",请补充IP");
  }
  const std::vector<std::string> ips = probed_addresses(*in_use, true);
  const std::vector<std::string> spare_ips = pool_check ? probed_addresses(*spare_list, true) : std::vector<std::string>{};
  ProbeRules rules;
  rules.first_timeout = options_.first_attempt_timeout;
  rules.retry_wait_seconds = options_.retry_wait_seconds;
  rules.retry_timeout = options_.retry_timeout;
  rules.concurrency = options_.watch_concurrency;
  // One batch: the spares cost the cycle no wait of their own.
  std::vector<std::string> pages = health_pages(ips);
  for (const std::string& ip : spare_ips) pages.push_back(health_page(ip));
  const std::vector<NodeProbe> probes = prober().probe(pages, rules);
  if (time_.stop_requested()) return;

  std::vector<NodeJudgement> judgements;
  std::vector<std::string> failing;
  std::size_t with_verdict = 0;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    judgements.push_back(judge(health_page(ips[i]), probes[i]));
    if (const char* result = probe_result(judgements.back().verdict)) {
      murvo::count(shared_.metrics, murvo::metric::kWatchdogProbes, murvo::label("result", result));
    }
    if (has_verdict(judgements.back().verdict)) ++with_verdict;
    if (judgements.back().fails()) failing.push_back(ips[i]);
  }
  std::optional<bool> references_answered;
  if (!failing.empty() && !options_.reference_urls.empty()) references_answered = references_answer();
  const GuardDecision guard = SwapGuard(options_.max_swap_share).decide(failing, with_verdict, references_answered);
  if (pool_check) check_pool(spare_ips, probes, ips.size(), guard.hold);
  const std::chrono::steady_clock::time_point judged_at = time_.steady_now();

  std::size_t cut_off = 0;
  std::size_t own_side = 0;
  std::string own_side_reason;  // the first one's
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (time_.stop_requested()) return;
    const NodeJudgement& judgement = judgements[i];
    if (judgement.verdict == NodeJudgement::kOwnSide && own_side++ == 0) {
      own_side_reason = last_attempt(probes[i]).failure->what();
    }
    if (judgement.fails() && !guard.hold) {
      const auto age = time_.steady_now() - judged_at;
      if (age > options_.judgement_max_age) {
        LOG4CPLUS_WARN(logger, "swap of " << ips[i] << " skipped: judged "
                                          << std::chrono::duration_cast<std::chrono::seconds>(age).count() << " s ago");
        continue;
      }
    }
    if (act_on_node(ips[i], judgement, guard.hold)) ++cut_off;
  }
  if (guard.hold) {
    murvo::count(shared_.metrics, murvo::metric::kGuardHeld);
    notifier_.send_telegram(guard.alert);
    LOG4CPLUS_ERROR(logger, guard.alert);
    NodeEvent event;
    event.event = "guard_held";
    event.reason = guard.reason;
    record_event_alone(event);
  }
  if (cut_off > 0) {
    const std::string alert = "检测端网络不可达：本轮" + std::to_string(cut_off) + "个节点未能检测";
    notifier_.send_telegram(alert);
    LOG4CPLUS_ERROR(logger, alert);
  }
  if (own_side > 0) {
    const std::string alert = "检测端故障：本轮" + std::to_string(own_side) + "个节点未能检测：" + own_side_reason;
    notifier_.send_telegram(alert);
    LOG4CPLUS_ERROR(logger, alert);
  }
}

// The spares are judged as the nodes in use are, but apart from them: they count in neither the
// guard's share nor its alert, and have a guard of their own. Dead ones are set aside before any
// node in use is acted on, so the cycle's swaps take live ones.
void Watchdog::check_pool(const std::vector<std::string>& spares, const std::vector<NodeProbe>& probes,
                          std::size_t first_probe, bool held) {
  const auto logger = murvo::main_logger();
  std::vector<std::size_t> failing;
  std::size_t with_verdict = 0;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < spares.size(); ++i) {
    const NodeJudgement judgement = judge(health_page(spares[i]), probes[first_probe + i]);
    if (const char* result = probe_result(judgement.verdict)) spare_check_.count(result);
    if (has_verdict(judgement.verdict)) ++with_verdict;
    if (judgement.verdict == NodeJudgement::kUp || judgement.verdict == NodeJudgement::kUpOnRetry) ++answered;
    if (judgement.fails()) failing.push_back(i);
  }
  if (!failing.empty() && held) {
    LOG4CPLUS_INFO(logger, "the guard holds this cycle: " << failing.size() << " failing spares left in the pool");
  } else if (!failing.empty()) {
    const GuardDecision guard = SwapGuard(options_.max_swap_share).decide_spares(failing.size(), with_verdict);
    if (guard.hold) {
      notifier_.send_telegram(guard.alert);
      LOG4CPLUS_ERROR(logger, guard.alert);
    } else {
      for (const std::size_t i : failing) {
        if (time_.stop_requested()) return;
        spare_check_.set_aside(spares[i], spare_failure(last_attempt(probes[first_probe + i])));
      }
    }
  }
  if (answered <= static_cast<std::size_t>(kLowSpareCount)) {
    notifier_.send_telegram("备用IP数量为" + std::to_string(answered) + ",请补充IP");
  }
}

// A checker cut off from everything cannot reach these either; any answer at all, whatever its
// status, says the way out is open.
bool Watchdog::references_answer() {
  ProbeRules rules;
  rules.first_timeout = kReferenceTimeout;
  rules.retry = false;
  rules.concurrency = options_.watch_concurrency;
  const std::vector<NodeProbe> probes = prober().probe(options_.reference_urls, rules);
  return std::any_of(probes.begin(), probes.end(), [](const NodeProbe& p) { return p.first.answered(); });
}

// The guard holds: each failing node is logged as it would have been alerted, and left as it is.
bool Watchdog::act_on_node(const std::string& ip, const NodeJudgement& judgement, bool held) {
  const auto logger = murvo::main_logger();
  switch (judgement.verdict) {
    case NodeJudgement::kUp: {
      std::ostream& out = options_.up_output ? *options_.up_output : std::cout;
      out << ip << std::endl;
      return false;
    }
    case NodeJudgement::kUpOnRetry:
    case NodeJudgement::kAborted:
      return false;
    case NodeJudgement::kBadStatus:
      if (held) {
        LOG4CPLUS_ERROR(logger, judgement.text);
      } else {
        notifier_.send_telegram(judgement.text);
        swap_and_report(ip, std::nullopt, judgement.reason);
      }
      return false;
    case NodeJudgement::kUnreachable:
      if (held) {
        LOG4CPLUS_ERROR(logger, judgement.text);
      } else {
        swap_and_report(ip, judgement.text, judgement.reason);
      }
      return false;
    case NodeJudgement::kOwnSide:
    case NodeJudgement::kCutOff:
      LOG4CPLUS_ERROR(logger, judgement.text);
      return judgement.verdict == NodeJudgement::kCutOff;
  }
  return false;
}

// The node's own alert (when it follows the swap) comes first, then what became of the swap.
void Watchdog::swap_and_report(const std::string& ip, const std::optional<std::string>& alert_after_swap,
                               const std::string& reason) {
  const auto logger = murvo::main_logger();
  std::optional<SwapFollowUp> follow_up;
  try {
    follow_up = no_spare_follow_up(ip, swap_.UpdateUrl(ip, reason));
  } catch (const RepublicationFailed& e) {
    follow_up = republication_follow_up(e);
  } catch (const FenceLost&) {
    throw;  // another copy holds the lease now: this one stops acting, and alerts nothing
  } catch (const std::exception& e) {
    const std::string text = ip + "更换失败：" + e.what();
    follow_up = SwapFollowUp{text, text};
  }
  if (alert_after_swap) {
    notifier_.send_telegram(*alert_after_swap);
    LOG4CPLUS_ERROR(logger, *alert_after_swap);
  }
  if (follow_up) {
    notifier_.send_telegram(follow_up->alert);
    LOG4CPLUS_ERROR(logger, follow_up->record);
  }
}

std::size_t Watchdog::repair_routes() {
  RouteRepair repair(session_, time_, publication_.redis(), publication_.options(), shared_.fence);
  if (shared_.dry_run) {
    const RouteComparison comparison = repair.compare();
    for (const ChannelDifference& channel : comparison.differing) {
      LOG4CPLUS_INFO(murvo::main_logger(), "dry run: would repair route hashes of channel " << channel.channel_id << ": "
                                                                                           << describe(channel.hashes));
    }
    return 0;
  }
  const RouteRepairReport report = repair.run();
  murvo::count(shared_.metrics, murvo::metric::kRoutesRepaired, {}, report.hashes_repaired);
  for (const RepairedChannel& channel : report.repaired) {
    NodeEvent event;
    event.event = "routes_repaired";
    event.channels = std::vector<std::int64_t>{channel.channel_id};
    event.reason = channel.what_differed;
    record_event_alone(event);
  }
  return report.hashes_repaired;
}

// The returns are written after every node has been probed, each only if the node still awaits
// its recheck: an operator may have changed it while the requests ran.
void Watchdog::checkbadip() {
  const auto logger = murvo::main_logger();
  std::optional<Rows> awaiting;
  {
    ScopedBlock block(session_);
    awaiting = session_.mysql_select(inv::kSelectNodesByStatus, {inv::code(inv::NodeStatus::kAwaitingRecheck)});
  }
  if (!awaiting) throw std::runtime_error("checkbadip: the nodes awaiting recheck could not be read");
  murvo::set_gauge(shared_.metrics, murvo::metric::kNodes, static_cast<double>(awaiting->size()), murvo::label("status", "recheck"));
  const std::vector<std::string> ips = probed_addresses(*awaiting, false);
  if (ips.empty()) return;
  ProbeRules rules;
  rules.first_timeout = options_.recheck_timeout;
  rules.retry = false;
  rules.concurrency = options_.watch_concurrency;
  const std::vector<NodeProbe> probes = prober().probe(health_pages(ips), rules);

  std::vector<std::string> returned;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const AttemptOutcome& first = probes[i].first;
    if (first.answered()) {
      if (first.status == 200) returned.push_back(ips[i]);
    } else if (first.failure->failure() != murvo::HttpFailure::kAborted) {
      LOG4CPLUS_ERROR(logger, health_page(ips[i]) << ": " << first.failure->what());
    }
  }
  if (returned.empty() || time_.stop_requested()) return;
  if (shared_.dry_run) {
    for (const std::string& ip : returned) LOG4CPLUS_INFO(logger, "dry run: would return " << ip << " to the spares");
    return;
  }
  ScopedBlock block(session_);
  for (const std::string& ip : returned) {
    // The return and its event are one unit: never one without the other.
    try {
      DbTransaction unit(*session_.cursor);
      if (shared_.fence) shared_.fence->check(*session_.cursor);
      const auto changed =
          session_.cursor->run(inv::kReturnRecheckedNode, std::vector<Value>{inv::code(inv::NodeStatus::kSpare), ip,
                                                                             inv::code(inv::NodeStatus::kAwaitingRecheck)});
      if (changed.affected_rows == 1) {
        NodeEvent event;
        event.event = "returned_to_spare";
        event.node_ip = ip;
        event.reason = health_page(ip) + " answered 200";
        audit_.record_in(*session_.cursor, event);
      }
      unit.commit();
    } catch (const murvo::db::DbError& e) {
      session_.count_failed_statement();
      LOG4CPLUS_ERROR(logger, "checkbadip: return of " << ip << " to the spares failed\n" << e.describe());
    }
  }
}

void Watchdog::record_event_alone(const NodeEvent& event) {
  if (shared_.dry_run) return;  // a dry run writes nothing to the inventory, events included
  channelnode::record_event_alone(session_, audit_, event);
}

}  // namespace channelnode
