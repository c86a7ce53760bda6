#pragma once

#include "common/command_line.h"
#include "common/config_check.h"

namespace murvonode {

// How the probe scheduler presents itself in --help.
extern const murvo::DaemonDescription kDescription;

// What the probe scheduler uses, for --check-config: its settings as read_settings() reads them,
// the inventory's tables with the rights its check runs and swaps need, Redis only when the
// settings have a [redis] section (its swaps fail without one), and the probe service, which is
// not called.
murvo::ConfigUse config_use();

}  // namespace murvonode
