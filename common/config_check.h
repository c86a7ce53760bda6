#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/metrics_server.h"
#include "common/mysql_client.h"
#include "common/redis_client.h"
#include "common/settings.h"
#include "common/telegram.h"
#include "common/time_source.h"

namespace murvo {

inline constexpr int kExitCheckFailed = 2;

// Where a program reaches its outside services, read from its settings as the program reads them.
struct ServiceSettings {
  struct Redis {
    std::string host;
    std::string port;  // as written
    RedisOptions options;
  };

  db::ConnectParams inventory;
  // Nothing when the program, with these settings, uses no Redis.
  std::optional<Redis> redis;
  // The chat id as the program sends it.
  TelegramTarget telegram;
  // Where the program's /metrics and /healthz listen; nothing: no listener.
  std::optional<ListenAddress> metrics_listen;
  // Whether the program, with these settings, takes the lease: then it needs its table too.
  bool takes_lease = false;
  // What the program's start warns of beyond settings_warnings().
  std::vector<std::string> warnings;
};

// A table a program uses and the rights it needs on it: "SELECT", "INSERT", "UPDATE".
struct TableRights {
  std::string_view table;
  std::vector<std::string_view> privileges;
};

// What one program uses, for its --check-config.
struct ConfigUse {
  // Reads every setting the program uses, as strictly as its start does, and says where its
  // services are. Throws SettingsError.
  std::function<ServiceSettings(const SettingsFile&)> read_settings;
  std::vector<TableRights> tables;
  // The program's own checks of its tables at start, beyond tables and rights (such as a column
  // an upgrade adds), run once those passed. Throws with the start's own line. May be empty.
  std::function<void(db::Connection&, const ServiceSettings&)> check_tables;
  // The Redis line when read_settings gives no Redis: why, and what it means.
  std::string_view without_redis;
  bool uses_probe_service = false;
};

struct CheckOptions {
  std::string logging_path = "logging.conf";
  std::string config_path = "config.conf";
  std::chrono::seconds db_connect_timeout{5};
  std::chrono::milliseconds redis_timeout{5000};
  HttpTimeouts telegram_timeouts{std::chrono::seconds(5), std::chrono::seconds(10)};
};

// A daemon's --check-config. Applies the logging set-up as the daemon would (so its log files are
// opened) but logs nothing; reads the settings; connects to the inventory database and reads
// which tables it has and SHOW GRANTS FOR CURRENT_USER(); reads a key of Redis that no channel
// uses; asks the Telegram Bot API getMe and getChat. Writes to nothing else and sends no alert;
// the probe service is never called, since each of its tasks costs money.
//
// The settings are read by the very code the program's start reads them with, and the tables
// and rights checked by the start's own checks, so what stops a start fails here with the start's
// line as its reason. The metrics address, when set, is bound and let go at once: an address in
// use is a warning only, since the running daemon holds it.
//
// Prints one line per check on `out`, "{check}: ok" or "{check}: FAILED: {reason}", such as
// "inventory database 127.0.0.1:3306: ok" or "Telegram getChat -100123: FAILED: HTTP 400: Bad
// Request: chat not found", then a "warning: " line for each settings_warnings() finding. No line
// carries a password, the bot token or the probe key. Unusable settings end the check there.
// Returns 0 when every check passed, kExitCheckFailed otherwise.
int check_config(const ConfigUse& use, std::ostream& out, TimeSource& time, const CheckOptions& options = {});

// `tables` with the lease's table when `takes_lease`.
std::vector<TableRights> with_lease_table(std::vector<TableRights> tables, bool takes_lease);

// What keeps a program from the tables it needs, as one line, in the order of `needed`: the
// rights that SHOW GRANTS does not give ("no INSERT, UPDATE on lease"), and tables this user holds
// its rights on that the database does not have ("the inventory database has no table lease:
// apply schema.sql ..."). Nothing when all is there. Throws db::DbError.
std::optional<std::string> tables_and_rights_problem(db::Connection& connection, const std::string& database,
                                                     const std::vector<TableRights>& needed);

// A start stopped by tables_and_rights_problem(); what() is its line.
class TablesAndRightsMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// tables_and_rights_problem() for a start. Throws TablesAndRightsMissing, db::DbError.
void require_tables_and_rights(db::Connection& connection, const std::string& database,
                               const std::vector<TableRights>& needed);

// The rights in `needed` that `grants` (the lines of SHOW GRANTS) do not give on the tables of
// `database`, one text per table that lacks any: "INSERT, UPDATE on node_event". Grants on *.*,
// on the database (its name may hold the wildcards % and _) and on the table count, as does ALL
// PRIVILEGES; rights on single columns and rights held through a role do not.
std::vector<std::string> missing_rights(const std::vector<std::string>& grants, std::string_view database,
                                        const std::vector<TableRights>& needed);

}  // namespace murvo
