#include "channelnode/watchdog_program.h"

#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "channelnode/descriptor_limit.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"

namespace channelnode {
namespace {

template <typename Check>
void guarded(const char* name, Check check) {
  try {
    check();
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), name << " failed\n" << e.describe());
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), name << " failed\n" << e.what());
  }
}

}  // namespace

WatchdogSettings read_watchdog_settings(const std::string& config_path) {
  const murvo::SettingsFile file = murvo::SettingsFile::load(config_path);
  WatchdogSettings settings;
  settings.repair_routes = file.flag("main", "repair_routes", true);
  settings.watch_concurrency = file.number_in("main", "watch_concurrency", 1, 1000, 256);
  settings.max_swap_share = file.number_in("main", "max_swap_share", 1, 100, 50);
  settings.dry_run = file.flag("main", "dry_run", false);
  if (file.has("main", "reference_urls") && !file.text("main", "reference_urls").empty()) {
    for (const std::string& url : file.list("main", "reference_urls")) {
      const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
      if (!web || url.find("://") + 3 >= url.size()) {
        throw murvo::SettingsError(file.name() + ": [main] reference_urls: '" + url + "' is not an http:// or https:// URL");
      }
      settings.reference_urls.push_back(url);
    }
  }
  return settings;
}

void watchdog_cycle(ChannelNode& node, const WatchdogSettings& settings) {
  const auto logger = murvo::main_logger();
  LOG4CPLUS_INFO(logger, "开始检测");
  guarded("Checknode", [&] { node.Checknode(); });
  guarded("stranded nodes", [&] { node.swap_stranded(); });
  guarded("checkbadip", [&] { node.checkbadip(); });
  if (settings.repair_routes) guarded("route repair", [&] { node.repair_routes(); });
  LOG4CPLUS_INFO(logger, "检查完毕");
}

int run_watchdog(murvo::TimeSource& time, Options options) {
  if (!murvo::set_up_logging("logging.conf", std::cerr)) return kWatchdogExitBadStart;
  murvo::log_start("channelnode", options.config_path);
  murvo::log_settings_warnings(options.config_path);
  const std::string config_path = options.config_path;  // options go to the node

  std::unique_ptr<ChannelNode> node;
  WatchdogSettings settings;
  try {
    settings = read_watchdog_settings(options.config_path);
    options.watch_concurrency = static_cast<std::size_t>(settings.watch_concurrency);
    options.max_swap_share = settings.max_swap_share;
    options.reference_urls = settings.reference_urls;
    options.dry_run = settings.dry_run;
    options.actor = "channelnode";
    if (settings.dry_run) murvo::log_runs_dry("channelnode");
    raise_descriptor_limit(options.watch_concurrency);
    node = std::make_unique<ChannelNode>(time, std::move(options));
    node->check_audit_table();
  } catch (const murvo::db::DbError& e) {
    murvo::report_start_failure(
        "channelnode: cannot reach the " + murvo::inventory_database_name(config_path) + ": " + e.describe(), std::cerr);
    return kWatchdogExitBadStart;
  } catch (const std::exception& e) {
    murvo::report_start_failure(e.what(), std::cerr);
    return kWatchdogExitBadStart;
  }

  while (!time.stop_requested()) {
    watchdog_cycle(*node, settings);
    if (!time.sleep_seconds(kCyclePauseSeconds)) break;
  }
  return kWatchdogExitOk;
}

}  // namespace channelnode
