#include "watchdog/command_line.h"

#include "watchdog/watchdog_program.h"
#include "common/connection_settings.h"
#include "inventory/audit_trail.h"
#include "inventory/lease.h"

namespace channelnode {

const murvo::DaemonDescription kDescription{
    "channelnode",
    "channelnode, the node watchdog: every 100 seconds it sends a HEAD request to the health page\n"
    "of every node in use, swaps the nodes that fail for spare nodes and alerts the Telegram chat,\n"
    "warns when few spare nodes are left, returns repaired nodes to the spare pool and rewrites the\n"
    "route hashes in Redis that differ from the inventory.\n",
    "run the watchdog until SIGTERM or SIGINT\n",
    "Exit status: 0 stopped; 2 the start failed (logging set-up, settings, inventory database) or a\n"
    "check failed; 64 a usage error.\n",
};

murvo::ConfigUse config_use() {
  murvo::ConfigUse use;
  // In the order the program reads them, so the first problem reported is the one its start meets.
  use.read_settings = [](const murvo::SettingsFile& file) {
    const WatchdogSettings settings = read_watchdog_settings(file.name());
    murvo::ServiceSettings services;
    services.inventory = murvo::read_database_settings(file, std::chrono::seconds(5));
    services.redis = murvo::ServiceSettings::Redis{file.text("redis", "host"), file.text("redis", "port"),
                                                   murvo::read_redis_options(file)};
    services.telegram.chat_id = file.text("main", "chat_id");
    services.telegram.bot_token = file.text("main", "bot_token");
    services.telegram.api_base = file.base_address("main", "telegram_api", murvo::kDefaultTelegramApi);
    services.metrics_listen = settings.metrics_listen;
    // A dry run writes nothing, so it takes no lease.
    services.takes_lease = settings.lease_seconds && !settings.dry_run;
    return services;
  };
  use.check_tables = [](murvo::db::Connection& connection, const murvo::ServiceSettings& services) {
    check_audit_table(connection);
    if (services.takes_lease) check_lease_table(connection);
  };
  use.tables = watchdog_tables(false);
  return use;
}

std::vector<murvo::TableRights> watchdog_tables(bool takes_lease) {
  // Swaps read and write node and channel_node; provisioning adds channel_node rows and writes
  // channel keys; publication reads channel_info; every change is recorded in node_event.
  return murvo::with_lease_table(
      {
          {"node", {"SELECT", "UPDATE"}},
          {"channel_node", {"SELECT", "INSERT", "UPDATE"}},
          {"channel_info", {"SELECT", "UPDATE"}},
          {"node_event", {"SELECT", "INSERT"}},
      },
      takes_lease);
}

}  // namespace channelnode
