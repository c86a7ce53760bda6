#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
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
// Prints one line per check on `out`, "{check}: ok" or "{check}: FAILED: {reason}", such as
// "inventory database 127.0.0.1:3306: ok" or "Telegram getChat -100123: FAILED: HTTP 400: Bad
// Request: chat not found", then a "warning: " line for each settings_warnings() finding. No line
// carries a password, the bot token or the probe key. Unusable settings end the check there.
// Returns 0 when every check passed, kExitCheckFailed otherwise.
int check_config(const ConfigUse& use, std::ostream& out, TimeSource& time, const CheckOptions& options = {});

// The rights in `needed` that `grants` (the lines of SHOW GRANTS) do not give on the tables of
// `database`, one text per table that lacks any: "INSERT, UPDATE on node_event". Grants on *.*,
// on the database (its name may hold the wildcards % and _) and on the table count, as does ALL
// PRIVILEGES; rights on single columns and rights held through a role do not.
std::vector<std::string> missing_rights(const std::vector<std::string>& grants, std::string_view database,
                                        const std::vector<TableRights>& needed);

}  // namespace murvo
