#pragma once

#include "common/command_line.h"
#include "common/config_check.h"

namespace channelnode {

// How the node watchdog presents itself in --help.
extern const murvo::DaemonDescription kDescription;

// What the node watchdog and the node manager use, for --check-config: the watchdog's settings
// and those every ChannelNode reads, the inventory's tables with the rights that swaps,
// provisioning and the audit trail need, and Redis.
murvo::ConfigUse config_use();

// The tables the watchdog and its node manager use, with the rights they need; the lease's too
// when the program takes it. Its start and its check require the same.
std::vector<murvo::TableRights> watchdog_tables(bool takes_lease);

}  // namespace channelnode
