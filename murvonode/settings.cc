#include "murvonode/settings.h"

#include <algorithm>

#include "common/alert_pace.h"
#include "common/connection_settings.h"
#include "inventory/lease.h"
#include "murvonode/probe_client.h"

namespace murvonode {
namespace {

std::string at_key(const murvo::SettingsFile& file, std::string_view key) {
  return file.name() + ": [main] " + std::string(key) + ": ";
}

bool digits_only(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A location's status is compared with the items as text, so an item that is no status code
// matches nothing, and with none left every location fails.
void check_http_codes(const murvo::SettingsFile& file, const std::vector<std::string>& codes) {
  if (codes.size() == 1 && codes.front().empty()) {
    throw murvo::SettingsError(at_key(file, "http_codes") + "empty; every location would fail");
  }
  for (const std::string& item : codes) {
    const std::string_view code = std::string_view(item).substr(std::min(item.find_first_not_of(" \t"), item.size()));
    if (!digits_only(code, 3) || code < "100" || code > "599") {
      throw murvo::SettingsError(at_key(file, "http_codes") + "'" + item + "' is not a status code from 100 to 599");
    }
  }
}

// The scheduler starts a run when the local hour, written in two digits, equals an item.
void check_hours(const murvo::SettingsFile& file, const std::string& check_time) {
  if (check_time.empty()) return;
  for (const std::string& item : murvo::split_at_commas(check_time)) {
    if (!digits_only(item, 2) || item > "23") {
      throw murvo::SettingsError(at_key(file, "check_time") + "'" + item + "' is not an hour from 00 to 23");
    }
  }
}

std::int64_t locations_left(const std::vector<std::string>& bad_nodes) {
  const std::string left = probe_locations(bad_nodes);
  return left.empty() ? 0 : static_cast<std::int64_t>(murvo::split_at_commas(left).size());
}

}  // namespace

Settings read_settings(const murvo::SettingsFile& file) {
  Settings s;
  s.chat_id = file.whole_number("main", "chat_id");
  s.num = file.whole_number("main", "num");
  if (s.num < 1) {
    throw murvo::SettingsError(at_key(file, "num") + "'" + file.text("main", "num") +
                               "' is not a whole number of at least 1");
  }
  s.http_codes = file.list("main", "http_codes");
  check_http_codes(file, s.http_codes);
  s.check_time = file.text("main", "check_time");
  check_hours(file, s.check_time);
  s.is_debug = file.text("main", "debug") == "True";
  s.bad_nodes = file.list("main", "bad_nodes");
  s.db_host = file.text("mysql", "host");
  s.db_port = file.whole_number("mysql", "port");
  murvo::check_server_settings(file, "mysql");
  s.db_user = file.text("mysql", "user");
  s.thread_num = file.number_in("main", "thread_num", 1, kMaxThreadNum);
  s.db_passwd = file.text("mysql", "passwd");
  s.db_name = file.text("mysql", "dbname");
  s.key = file.text("main", "probe_key");
  if (s.key.empty()) throw murvo::SettingsError(at_key(file, "probe_key") + "empty");
  s.bot_token = file.text("main", "bot_token");
  s.probe_api = file.base_address("main", "probe_api");
  s.telegram_api = file.base_address("main", "telegram_api", murvo::kDefaultTelegramApi);
  s.max_swap_share = file.number_in("main", "max_swap_share", 1, 100, 50);
  s.dry_run = file.flag("main", "dry_run", false);
  s.db_tls = murvo::read_database_tls(file);
  // Read by the node manager only when a swap runs: a bad value would fail every swap then.
  (void)file.flag("main", "verify_spares", true);
  // The scheduler's swaps read [redis] and work without it (they fail and are alerted), but one
  // that is there and wrong would fail every swap only when nodes fail.
  if (file.has_section("redis")) {
    murvo::check_redis_settings(file);
    (void)murvo::read_redis_options(file);
  }
  s.metrics_listen = murvo::read_metrics_listen(file);
  s.alerts_per_minute = murvo::read_alerts_per_minute(file);
  s.lease_seconds = channelnode::read_lease_seconds(file);

  const std::int64_t locations = locations_left(s.bad_nodes);
  if (s.num > locations) {
    s.warnings.push_back(at_key(file, "num") + std::to_string(s.num) + " is more than the " + std::to_string(locations) +
                         " probe locations left after bad_nodes: no node can fail in that many");
  }
  if (s.check_time.empty() && !s.is_debug) {
    s.warnings.push_back(at_key(file, "check_time") + "empty: no check run will start");
  }
  return s;
}

}  // namespace murvonode
