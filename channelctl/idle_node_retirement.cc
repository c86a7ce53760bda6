#include "channelctl/idle_node_retirement.h"

#include <vector>

#include <log4cplus/loggingmacros.h>

#include "channelctl/dry_run_capture.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "inventory/audit_trail.h"
#include "inventory/db_transaction.h"

namespace channelnode::ctl {

bool retire_idle_node(ChannelNode& node, const std::string& address, bool dry_run, const std::string& reason) {
  namespace inv = murvo::inventory;
  const auto logger = murvo::main_logger();
  if (dry_run) {
    LOG4CPLUS_INFO(logger, kDryRunPrefix << "would retire " << address);
    return true;
  }
  ScopedBlock block(node);
  DbTransaction unit(*node.cursor);
  const std::vector<Value> values{inv::code(inv::NodeStatus::kRetired), address, inv::code(inv::NodeStatus::kSpare),
                                  inv::code(inv::NodeStatus::kAwaitingRecheck), address};
  if (node.cursor->run(inv::kRetireIdleNode, values).affected_rows == 0) return false;  // rolled back: nothing written
  NodeEvent event;
  event.event = "retired";
  event.node_ip = address;
  event.reason = reason + "; it served no channel";
  node.audit().record_in(*node.cursor, event);
  unit.commit();
  LOG4CPLUS_INFO(logger, "retired " << address << " at an operator's request; it served no channel");
  return true;
}

}  // namespace channelnode::ctl
