#include "channelnode/watchdog_program.h"

#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"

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

void watchdog_cycle(ChannelNode& node) {
  const auto logger = murvo::main_logger();
  LOG4CPLUS_INFO(logger, "开始检测");
  guarded("Checknode", [&] { node.Checknode(); });
  guarded("checkbadip", [&] { node.checkbadip(); });
  LOG4CPLUS_INFO(logger, "检查完毕");
}

int run_watchdog(murvo::TimeSource& time, Options options) {
  if (!murvo::set_up_logging("logging.conf", std::cerr)) return kWatchdogExitBadStart;
  const auto logger = murvo::main_logger();
  murvo::log_start("channelnode", options.config_path);

  std::unique_ptr<ChannelNode> node;
  try {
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
    watchdog_cycle(*node);
    if (!time.sleep_seconds(kCyclePauseSeconds)) break;
  }
  return kWatchdogExitOk;
}

}  // namespace channelnode
