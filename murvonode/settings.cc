#include "murvonode/settings.h"

#include "common/connection_settings.h"

namespace murvonode {

Settings read_settings(const murvo::SettingsFile& file) {
  Settings s;
  s.chat_id = file.whole_number("main", "chat_id");
  s.num = file.whole_number("main", "num");
  s.http_codes = file.list("main", "http_codes");
  s.check_time = file.text("main", "check_time");
  s.is_debug = file.text("main", "debug") == "True";
  s.bad_nodes = file.list("main", "bad_nodes");
  s.db_host = file.text("mysql", "host");
  s.db_port = file.whole_number("mysql", "port");
  s.db_user = file.text("mysql", "user");
  s.thread_num = file.whole_number("main", "thread_num");
  s.db_passwd = file.text("mysql", "passwd");
  s.db_name = file.text("mysql", "dbname");
  s.key = file.text("main", "probe_key");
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
  return s;
}

}  // namespace murvonode
