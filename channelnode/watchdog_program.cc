#include "channelnode/watchdog_program.h"

#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "channelnode/descriptor_limit.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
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
  const auto logger = murvo::main_logger();
  murvo::log_start("channelnode", options.config_path);

  std::unique_ptr<ChannelNode> node;
  WatchdogSettings settings;
  try {
    settings = read_watchdog_settings(options.config_path);
    options.watch_concurrency = static_cast<std::size_t>(settings.watch_concurrency);
    raise_descriptor_limit(options.watch_concurrency);
    node = std::make_unique<ChannelNode>(time, std::move(options));
  } catch (const murvo::db::DbError& e) {
    const std::string line = "channelnode: cannot reach the inventory database: " + e.describe();
    std::cerr << line << '\n';
    LOG4CPLUS_ERROR(logger, line);
    return kWatchdogExitBadStart;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    LOG4CPLUS_ERROR(logger, e.what());
    return kWatchdogExitBadStart;
  }

  while (!time.stop_requested()) {
    watchdog_cycle(*node, settings);
    if (!time.sleep_seconds(kCyclePauseSeconds)) break;
  }
  return kWatchdogExitOk;
}

}  // namespace channelnode
