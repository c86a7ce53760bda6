#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"

// The benchmark cases. Each runs in a process of its own (so its peak memory is its own), in a
// working directory of its own, against a database of its own on the throwaway servers; each
// checks what the operation did after timing it and throws BenchError when it went wrong.
namespace murvo::bench {

struct CasePlan {
  std::string name;
  std::size_t size = 0;      // channels, nodes or addresses; unused by the start-ups
  std::int64_t threads = 0;  // check run only
  int repeats = 5;
};

// Runs one case in this process and working directory: "publication", "swap", "swap-checked",
// "swap-checked-silent", "repair",
// "watchdog", "watchdog-failing", a fleet case (below), "scrape-during-cycle", "check-run", "startup-murvonode" or
// "startup-channelnode".
CaseResult run_case(const Services& services, const CasePlan& plan);

CaseResult publication_case(const Services& services, const CasePlan& plan);
CaseResult swap_case(const Services& services, const CasePlan& plan);
// "swap-checked": the swap with verify_spares on, its first spare answering; "swap-checked-silent":
// its first spare silent, the second answering.
CaseResult checked_swap_case(const Services& services, const CasePlan& plan);
// Compare only: every active channel's route hashes against its rows, all of them matching.
CaseResult repair_case(const Services& services, const CasePlan& plan);
CaseResult watchdog_case(const Services& services, const CasePlan& plan);
CaseResult failing_node_case(const Services& services, const CasePlan& plan);
// The watchdog at fleet scale, concurrent against one node after another: "fleet-watch" (every
// node answering 50 ms late), "fleet-silent" (one in a hundred never answering) and
// "fleet-recheck" (half of those awaiting recheck never answering), with the production
// time-outs; a "-quick" suffix shortens them for a smoke run. "fleet-alerts": one cycle with
// `size` silent nodes whose alerts go to a Telegram stand-in that keeps a group chat's limit,
// sent at `threads` alerts_per_minute. "fleet-spares": `size` nodes in use and a tenth as many
// spares, all answering 50 ms late, with verify_spares on.
CaseResult fleet_case(const Services& services, const CasePlan& plan);
CaseResult check_run_case(const Services& services, const CasePlan& plan);
// "scrape-during-cycle": /metrics scraped back to back while a watchdog cycle runs over nodes
// answering 50 ms late; the floor is a scrape with no cycle running.
CaseResult scrape_case(const Services& services, const CasePlan& plan);
CaseResult startup_case(const Services& services, const CasePlan& plan, const std::string& program);

// The channel-node address of row `k` of channel `c` in a seeded inventory, in 127.<octet>/16.
std::string route_address(int second_octet, std::size_t c, std::size_t k, std::size_t rows_per_channel);

// Fails the case when logger "main" recorded other than `expected` errors.
void expect_errors(const ErrorTally& errors, std::int64_t expected, const std::string& what);

}  // namespace murvo::bench
