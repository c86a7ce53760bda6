#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory_session.h"
#include "inventory/route_publication.h"
#include "inventory/route_repair.h"
#include "common/time_source.h"

namespace channelnode {

// The watchdog warns, and channelctl status calls for an operator, at this many spares or fewer.
inline constexpr std::int64_t kLowSpareCount = 5;

// A retired node that active channels still name: their traffic goes to a node taken out.
struct RetiredInUse {
  std::string node_ip;
  std::vector<std::int64_t> channels;  // ascending
};

// The fleet at a glance, as read at one moment. Reading and judging only; callers format it.
struct FleetStatus {
  std::vector<std::pair<std::int64_t, std::int64_t>> nodes_by_status;  // node.status and its count, by status
  std::int64_t spares = 0;
  std::int64_t active_channels = 0;
  std::vector<std::int64_t> channels_without_node;  // active ones, ascending
  std::vector<RetiredInUse> retired_in_use;          // by address
  RouteComparison routes;                            // the route hashes against the rows
  // Whether a differing route hash calls for an operator: not when the watchdog's route repair is
  // off (repair_routes = False), since something else then writes the hashes.
  bool differing_routes_count = true;

  // What calls for an operator, one short text each: spares at or below kLowSpareCount, an active
  // channel with no node or served by a retired node, a node row that publication leaves out, a
  // route hash that differs (when differing_routes_count). Empty: all well.
  std::vector<std::string> concerns() const;
};

// Reads the status through `session`'s statement runners and compares the route hashes in
// `redis` with RouteRepair::compare(), with its default time-out; `differing_routes_count` is
// passed on to the status. Writes nothing. Throws std::runtime_error when a read gives nothing
// (mysql_select logs why), and what compare() throws.
FleetStatus read_fleet_status(InventorySession& session, murvo::TimeSource& time, const RedisTarget& redis,
                              bool differing_routes_count);

}  // namespace channelnode
