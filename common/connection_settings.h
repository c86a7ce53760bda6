#pragma once

#include <chrono>
#include <optional>

#include "common/mysql_client.h"
#include "common/redis_client.h"
#include "common/settings.h"

namespace murvo {

// The optional keys that say how to reach the servers, read strictly, so that a typo stops a
// program at start. Each throws SettingsError naming the file, section and key, never a value of
// a password.

// [mysql] `ssl` (exactly True or False; absent: False) and `ssl_ca` (a path; it turns TLS on).
// An empty `ssl_ca`, and `ssl = False` beside an `ssl_ca`, are errors. Whether the CA file can be
// read is found out when connecting.
[[nodiscard]] db::Tls read_database_tls(const SettingsFile& file);

// The whole [mysql] section (host, port, user, passwd, dbname and TLS) as connection parameters.
// Throws SettingsError.
[[nodiscard]] db::ConnectParams read_database_settings(const SettingsFile& file, std::chrono::seconds connect_timeout);

// The limits of every session of a daemon that writes to the inventory: lock waits of at most
// 5 s, and an open transaction left idle rolled back after half of `lease` (30 s without a lease),
// so a copy that was paused or cut off inside a unit holds no row for long, and none by the time
// a standby takes its run-out lease.
[[nodiscard]] db::SessionLimits writer_session_limits(std::optional<std::chrono::seconds> lease);

// [redis] `password`, `username` (only with a password) and `db` (0 to 2147483647; absent: 0).
// An empty password or username is an error. A missing [redis] section gives the defaults.
[[nodiscard]] RedisOptions read_redis_options(const SettingsFile& file);

}  // namespace murvo
