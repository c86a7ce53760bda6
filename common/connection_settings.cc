/*
 * Turns the [mysql] and [redis] sections of a settings file into the parameters that the database
 * and Redis clients take. Optional names and passwords are read only when has() finds the key, so
 * an absent one keeps the struct's default, while an empty one is refused by not_empty.
 * read_database_settings fills in the whole database set and leaves its TLS part to
 * read_database_tls. writer_session_limits reads no file.
 */
#include "common/connection_settings.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

namespace murvo {
namespace {

// An empty value of a key that names something is more likely a slip than a wish for none; the
// key left out says none.
std::string not_empty(const SettingsFile& file, std::string_view section, std::string_view key, std::string_view what) {
  std::string value = file.text(section, key);
  if (value.empty()) {
    throw SettingsError(file.name() + ": [" + std::string(section) + "] " + std::string(key) + ": empty; give " +
                        std::string(what) + " or leave the key out");
  }
  return value;
}

}  // namespace

db::Tls read_database_tls(const SettingsFile& file) {
  db::Tls tls;
  tls.ssl = file.flag("mysql", "ssl", false);
  if (file.has("mysql", "ssl_ca")) {
    tls.ssl_ca = not_empty(file, "mysql", "ssl_ca", "the path of a CA file");
    // tls.ssl is false both for a written False and for a key left out; has() tells them apart, as
    // only the first contradicts ssl_ca.
    if (file.has("mysql", "ssl") && !tls.ssl) {
      throw SettingsError(file.name() + ": [mysql] ssl: False, but ssl_ca turns TLS on; set ssl = True or leave it out");
    }
  }
  return tls;
}

RedisOptions read_redis_options(const SettingsFile& file) {
  RedisOptions options;
  if (!file.has_section("redis")) return options;
  if (file.has("redis", "password")) options.password = not_empty(file, "redis", "password", "the password");
  if (file.has("redis", "username")) {
    options.username = not_empty(file, "redis", "username", "an ACL user name");
    // Works only because the password was read first.
    if (options.password.empty()) {
      throw SettingsError(file.name() + ": [redis] username: needs a password (AUTH takes both)");
    }
  }
  options.db = file.number_in("redis", "db", 0, std::numeric_limits<std::int32_t>::max(), 0);
  return options;
}

db::ConnectParams read_database_settings(const SettingsFile& file, std::chrono::seconds connect_timeout) {
  db::ConnectParams params;
  params.host = file.text("mysql", "host");
  params.port = file.whole_number("mysql", "port");
  check_server_settings(file, "mysql");
  params.user = file.text("mysql", "user");
  params.password = file.text("mysql", "passwd");
  params.database = file.text("mysql", "dbname");
  params.connect_timeout = connect_timeout;
  params.tls = read_database_tls(file);
  return params;
}

db::SessionLimits writer_session_limits(std::optional<std::chrono::seconds> lease) {
  db::SessionLimits limits;
  limits.lock_wait = std::chrono::seconds(5);
  // Whole seconds: a lease of 15 s gives 7 s, and one of 1 s would give 0, which max raises to 1
  // s.
  limits.idle_transaction = lease ? std::max(std::chrono::seconds(1), *lease / 2) : std::chrono::seconds(30);
  return limits;
}

}  // namespace murvo
