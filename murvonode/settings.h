#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/alert_sender.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/mysql_client.h"
#include "common/settings.h"
#include "common/telegram.h"

namespace murvonode {

// The probe scheduler's values, read once at start and only read afterwards, by every thread,
// without a lock.
struct Settings {
  std::int64_t chat_id = 0;
  std::int64_t num = 0;
  std::vector<std::string> http_codes;
  std::string check_time;
  bool is_debug = false;  // setting `debug` is exactly "True"
  std::vector<std::string> bad_nodes;
  std::string db_host;
  std::int64_t db_port = 0;
  std::string db_user;
  std::int64_t thread_num = 0;
  std::string db_passwd;
  std::string db_name;
  murvo::db::Tls db_tls;  // optional [mysql] ssl and ssl_ca
  std::string key;  // setting `probe_key`
  std::string bot_token;
  std::string probe_api;     // base address of the probe service, scheme://host[:port]
  std::string telegram_api;  // base address of the Telegram Bot API
  // Optional, strict: percent of a check run's addresses it may swap (1 to 100, 100: no cap).
  std::int64_t max_swap_share = 50;
  // Optional, strict: probe, judge, log and alert, but write nothing to the inventory or Redis.
  bool dry_run = false;
  // Optional, strict: where /metrics and /healthz listen (none when absent), how many alerts a
  // minute, and the lease shared with other copies (none when absent).
  std::optional<murvo::ListenAddress> metrics_listen;
  int alerts_per_minute = 0;
  std::optional<std::int64_t> lease_seconds;
  // What the program can run with but an operator should hear of: a num no node can reach, a
  // check_time that starts no run.
  std::vector<std::string> warnings;
  // Not read from the file: how long one alert may take, so that tests can shorten it.
  murvo::HttpTimeouts telegram_timeouts = murvo::kTelegramTimeouts;
  // Not read from the file: the process's one alert sender, set by the program at start. Null
  // makes each alert one request that is never retried.
  std::shared_ptr<murvo::AlertSender> alerts;
  // Not read from the file: the process's metrics, set by the program at start; null counts
  // nothing. Read by every thread; the registry itself is thread-safe.
  murvo::Metrics* metrics = nullptr;
};

// Reads the scheduler's keys in a fixed order, so the first missing key is the one reported; the
// optional ones come last. Refuses values that would fail healthy nodes or run nothing: num below
// 1, http_codes empty or with an item that is no status code from 100 to 599 (a leading blank,
// warned of elsewhere, aside), thread_num outside 1 to 1000, a check_time item that is no hour
// 00 to 23, an empty probe_key, a [mysql] host or port that reaches no server. Throws
// murvo::SettingsError with one line naming the key and the value. The node manager's
// `node_num` is not read; its `verify_spares`, and a [redis] section when there is one, are checked.
Settings read_settings(const murvo::SettingsFile& file);

inline constexpr std::int64_t kMaxThreadNum = 1000;

}  // namespace murvonode
