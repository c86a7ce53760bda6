// The floor of a daemon's start: a program that loads the same libraries as the daemons, reads
// ./config.conf and opens one database connection, and then makes the daemons' first statement.
// With `--mark FILE` it writes the statement's log text to FILE just before it, as the watchdog
// logs its first statement. The figure it gives is what no change to the daemons can go below.
#include <curl/curl.h>
#include <hiredis/hiredis.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <log4cplus/initializer.h>

#include "common/inventory.h"
#include "common/mysql_client.h"
#include "common/settings.h"
#include "murvonode/scheduler.h"
#include "murvonode/settings.h"

int main(int argc, char** argv) {
  // Stopped as the daemons are: SIGTERM ends it with status 0.
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  log4cplus::Initializer logging;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Not called: referenced, so the linker keeps the Redis client library among those loaded.
  volatile auto keep_hiredis = &redisFree;
  (void)keep_hiredis;
  try {
    // Read as the scheduler reads it: every key of [main] and [mysql].
    const murvonode::Settings settings = murvonode::read_settings(murvo::SettingsFile::load("config.conf"));
    murvo::db::Connection connection = murvo::db::Connection::open(murvonode::inventory_params(settings));
    if (argc == 3 && std::string(argv[1]) == "--mark") {
      // As the watchdog's log appender does, the folder is made when it is missing.
      std::filesystem::create_directories(std::filesystem::path(argv[2]).parent_path());
      std::ofstream(argv[2], std::ios::app) << "开始查询" << murvo::inventory::kSelectNodeAddresses << std::endl;
    }
    (void)connection.run(murvo::inventory::kSelectNodeAddresses);
  } catch (const std::exception& e) {
    std::cerr << "murvo-bench-connect-floor: " << e.what() << '\n';
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
