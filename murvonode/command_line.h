#pragma once

#include "common/command_line.h"
#include "common/config_check.h"
#include "murvonode/settings.h"

namespace murvonode {

// How the probe scheduler presents itself in --help.
extern const murvo::DaemonDescription kDescription;

// What the probe scheduler uses, for --check-config: its settings as read_settings() reads them,
// the inventory's tables with the rights its check runs and swaps need, Redis only when the
// settings have a [redis] section (its swaps fail without one), and the probe service, which is
// not called.
murvo::ConfigUse config_use();

// Whether the program takes the lease with these settings: lease_seconds set, and neither a dry
// run (it writes nothing) nor a debug run.
bool takes_lease(const Settings& settings);

// The tables its check runs and swaps use, with the rights they need; the lease's comes beside
// them when it takes the lease (murvo::with_lease_table).
std::vector<murvo::TableRights> scheduler_tables();

}  // namespace murvonode
