#include "murvonode/command_line.h"

#include "common/connection_settings.h"
#include "inventory/audit_trail.h"
#include "inventory/lease.h"
#include "murvonode/scheduler.h"
#include "murvonode/settings.h"

namespace murvonode {

const murvo::DaemonDescription kDescription{
    "murvonode",
    "murvonode, the probe scheduler: at the hours listed in check_time it has the probe service\n"
    "fetch the health page of every node that serves a channel from many locations, alerts the\n"
    "Telegram chat about each node that fails in num locations or more, and swaps it for a spare\n"
    "node. With debug = True it makes one such check run at once, with real alerts and swaps\n"
    "(dry_run = True makes it harmless), and exits.\n",
    "run the scheduler until SIGTERM or SIGINT (debug = True: one check run)\n",
    "Exit status: 0 stopped or done; 1 the node list of a debug run could not be read; 2 the start\n"
    "failed (logging set-up, settings, inventory without its audit trail table) or a check failed;\n"
    "64 a usage error.\n",
};

murvo::ConfigUse config_use() {
  murvo::ConfigUse use;
  use.read_settings = [](const murvo::SettingsFile& file) {
    const Settings settings = read_settings(file);
    murvo::ServiceSettings services;
    services.inventory = inventory_params(settings);
    if (file.has_section("redis")) {
      services.redis = murvo::ServiceSettings::Redis{file.text("redis", "host"), file.text("redis", "port"),
                                                     murvo::read_redis_options(file)};
    }
    services.telegram = {settings.telegram_api, settings.bot_token, std::to_string(settings.chat_id)};
    services.metrics_listen = settings.metrics_listen;
    services.takes_lease = takes_lease(settings);
    services.warnings = settings.warnings;
    return services;
  };
  use.check_tables = [](murvo::db::Connection& connection, const murvo::ServiceSettings& services) {
    channelnode::check_audit_table(connection);
    if (services.takes_lease) channelnode::check_lease_table(connection);
  };
  // Check runs read channel_node; swaps read and write node and channel_node, republish from
  // channel_info and record each change in node_event.
  use.tables = scheduler_tables();
  use.without_redis = "Redis: not checked (no [redis] section: every swap fails without one)";
  use.uses_probe_service = true;
  return use;
}

bool takes_lease(const Settings& settings) { return settings.lease_seconds && !settings.dry_run && !settings.is_debug; }

std::vector<murvo::TableRights> scheduler_tables() {
  return {
      {"node", {"SELECT", "UPDATE"}},
      {"channel_node", {"SELECT", "UPDATE"}},
      {"channel_info", {"SELECT"}},
      {"node_event", {"SELECT", "INSERT"}},
  };
}

}  // namespace murvonode
