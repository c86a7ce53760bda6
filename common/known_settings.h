#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace murvo {

// Every key that some program of the system reads, by section. One settings file serves
// murvonode, channelnode and channelctl, so a key is known when any of them reads it; a program
// that adds a key adds it here, or every start warns of it.
inline constexpr std::string_view kKnownMainKeys[] = {
    // alerts
    "chat_id", "bot_token", "telegram_api", "alerts_per_minute",
    // the probe scheduler
    "probe_api", "probe_key", "num", "http_codes", "check_time", "debug", "bad_nodes", "thread_num",
    // provisioning
    "node_num",
    // the watchdog
    "repair_routes", "watch_concurrency", "reference_urls", "print_up_nodes",
    // every swap and provisioning, and the watchdog's pool check
    "verify_spares",
    // safety rails, metrics, the watchdog's lease
    "max_swap_share", "dry_run", "metrics_listen", "lease_seconds",
};
inline constexpr std::string_view kKnownMysqlKeys[] = {"host", "port", "user", "passwd", "dbname", "ssl", "ssl_ca"};
inline constexpr std::string_view kKnownRedisKeys[] = {"host", "port", "password", "username", "db"};

struct KnownSection {
  std::string_view name;
  std::span<const std::string_view> keys;
};
inline constexpr KnownSection kKnownSections[] = {
    {"main", kKnownMainKeys},
    {"mysql", kKnownMysqlKeys},
    {"redis", kKnownRedisKeys},
};

// [main] node_num, the nodes provisioning gives each new channel: a whole number from 1 to
// kMaxNodeNum (0 would give channels a new key and no node). Throws SettingsError.
inline constexpr std::int64_t kMaxNodeNum = 1000;
std::int64_t read_node_num(const SettingsFile& file);

// The keys read as lists (split at every comma, items untrimmed), all in [main].
inline constexpr std::string_view kListKeys[] = {"http_codes", "check_time", "bad_nodes", "reference_urls"};

// What a program says at start about a settings file that it can still run with, one line per
// finding, in the order of the file:
//   "config.conf:4: unknown key 'nun' in [main]; did you mean 'num'?"
//   "config.conf:9: unknown section [redsi]; did you mean [redis]?"
//   "config.conf:5: [main] http_codes: item ' 301' begins with a blank; list items are taken as written"
// The "did you mean" part names the closest known name within two edits (a letter added, left out,
// changed, or two neighbours swapped), and is left out when there is none. The keys of an unknown
// section are not listed one by one. No line carries a value other than a list item.
std::vector<std::string> settings_warnings(const SettingsFile& file);

// The number of edits (a letter added, left out or changed, or two neighbouring letters swapped)
// that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace murvo
