#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/audit_trail.h"
#include "inventory/inventory_session.h"
#include "inventory/route_publication.h"
#include "inventory/spare_check.h"

namespace channelnode {

// What provisioning gave one channel.
struct ProvisionedChannel {
  std::int64_t channel_id = 0;
  std::int64_t wanted = 0;  // node_num
  std::vector<std::pair<std::string, std::string>> nodes;  // address and port, in the order given
  std::string shortfall;  // why it got fewer than `wanted`; empty when it got them all
  bool untouched = false;  // its spares could not be read: key and rows left as they were
};

// Channel provisioning: spare nodes on random ports and a fresh key for new channels, each node's
// claim recorded in the audit trail as the actor's (channelctl's with the operator's name).
//
// Uses the session's scoped blocks and statement runners; one thread at a time, as the session.
// Every reference must outlive the object.
class Provisioning {
 public:
  // `node_num`: the nodes each channel gets. `dry_run`: reads and logs, writes nothing.
  // `spare_check`: each spare given must pass it first (see SpareSearch, one search a channel).
  Provisioning(InventorySession& session, const AuditTrail& audit, RoutePublication& publication,
               SpareCheck& spare_check, std::int64_t node_num, bool dry_run);

  // A new random channel key: 211 characters when `is_baolu` is set (neither 0, NULL nor empty),
  // else 220, each drawn uniformly from digits and letters by a cryptographically secure source.
  static std::string channel_key(const Value& is_baolu = std::int64_t{1});

  // Gives each unprovisioned active channel (or the one active channel given by id) up to
  // `node_num` spare nodes on random ports and a new key, then publishes it.
  void InitNode(std::optional<std::int64_t> channel_id = std::nullopt);
  // InitNode without the publication: says what each channel got (in a dry run, would get), in
  // the order provisioned. Empty when no channel qualifies or the channels could not be read.
  std::vector<ProvisionedChannel> assign_nodes(std::optional<std::int64_t> channel_id = std::nullopt);

 private:
  InventorySession& session_;
  const AuditTrail& audit_;
  RoutePublication& publication_;
  SpareCheck& spare_check_;
  const std::int64_t node_num_;
  const bool dry_run_;
};

}  // namespace channelnode
