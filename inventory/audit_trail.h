#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inventory/inventory_session.h"
#include "common/mysql_client.h"

namespace channelnode {

// One row of `node_event` (schema.sql): who changed the fleet, when, and why.
struct NodeEvent {
  // swapped, retired_no_spare, retired, swap_failed, spare_failed, returned_to_spare, provisioned,
  // key_replaced, guard_held, routes_repaired, lease_taken.
  std::string event;
  std::optional<std::string> node_ip;
  std::optional<std::string> spare_ip;
  std::optional<std::vector<std::int64_t>> channels;  // written as a JSON array
  std::string reason;
};

// The table is missing: the database predates the audit trail. what() names schema.sql.
class AuditTableMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes events of one program (its `actor`: murvonode, channelnode or channelctl) on one host.
// The time is the database's clock (NOW(3)). Fixed after construction; any thread.
class AuditTrail {
 public:
  // `host` empty means this machine's host name.
  explicit AuditTrail(std::string actor, std::string host = "");

  // Inside the caller's transaction, so the event commits or rolls back with the change it
  // records. Throws murvo::db::DbError. Texts are stored with malformed UTF-8 bytes escaped (as
  // \xNN) and cut to their columns (node_ip 255 characters, spare_ip 64, reason 65535 bytes), so
  // that no outside text can fail the change.
  void record_in(murvo::db::Connection& connection, const NodeEvent& event) const;

  // On a connection of its own, for events that change nothing in the inventory: best effort,
  // a failure is logged at error level ("audit trail: {event} of {node_ip} not recorded: ...",
  // without " of ..." for an event of no node) and swallowed.
  void record_alone(murvo::db::Connection& connection, const NodeEvent& event) const noexcept;

  const std::string& actor() const { return actor_; }
  const std::string& host() const { return host_; }

 private:
  std::string actor_;
  std::string host_;
};

// Throws AuditTableMissing when `node_event` does not exist in the connection's database, and
// murvo::db::DbError when the check itself fails.
void check_audit_table(murvo::db::Connection& connection);

// AuditTrail::record_alone on a connection lent by `session` for the event alone; a connection
// that cannot be lent is logged ("audit trail: {event} not recorded: ...") and swallowed too.
void record_event_alone(InventorySession& session, const AuditTrail& audit, const NodeEvent& event);

// The name of the user this process runs as (its effective uid), else the uid in decimal: the
// operator behind channelctl's events.
std::string effective_user();

}  // namespace channelnode
