/*
 * Sets up what a benchmark case runs against: it reads the test servers' addresses from the
 * environment, builds a private MySQL database, fills it with rows and writes the settings files
 * for the programs under test. The usual path is services_from_environment(), then a BenchDatabase
 * made from its result, then the seed functions, which go through BenchDatabase::insert(). The
 * database's params() are what config_text() expects, so that a program started with that text
 * meets the seeded rows.
 */
#include "bench/bench_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace murvo::bench {
namespace {

// An empty variable counts as unset, so a blank export stops the run here instead of reaching a
// connection attempt as an empty host or name.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw BenchError(std::string(name) + " is not set: run the benchmarks through scripts/bench");
  }
  return value;
}

// Placeholders stay well under the server's limit of 65535 per statement.
constexpr std::size_t kMaxValuesPerInsert = 8000;

std::string joined(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// Variables are read in order and the first missing one throws, so the error names just that one.
// The MySQL port becomes a number here, while the Redis port stays text.
Services services_from_environment() {
  Services s;
  s.dir = environment("MURVO_TEST_SERVICES_DIR");
  s.mysql.host = environment("MURVO_TEST_MYSQL_HOST");
  s.mysql.port = std::stoll(environment("MURVO_TEST_MYSQL_PORT"));
  s.mysql.user = environment("MURVO_TEST_MYSQL_USER");
  s.mysql.password = environment("MURVO_TEST_MYSQL_PASSWORD");
  s.mysql.database = environment("MURVO_TEST_MYSQL_DB");
  s.redis_host = environment("MURVO_TEST_REDIS_HOST");
  s.redis_port = environment("MURVO_TEST_REDIS_PORT");
  return s;
}

namespace {

// Every table schema.sql makes: the operations write their audit events and read the lease too.
constexpr const char* kInventoryTables[] = {"node", "channel_info", "channel_node", "node_event", "lease"};

}  // namespace

// The connection opens on the schema database, because the case's own does not exist yet. params_
// starts as a copy of the same settings and has only its database name replaced.
BenchDatabase::BenchDatabase(const Services& services, std::string_view label)
    : params_(services.mysql), schema_db_(services.mysql.database), admin_(db::Connection::open(services.mysql)) {
  // Names are made here from a fixed label and the process id, never from outside input.
  params_.database = "bench_" + std::string(label) + "_" + std::to_string(::getpid());
  // Process ids come round again, so a database left by an earlier process with the same label and
  // id would make the CREATE fail.
  admin_.run("DROP DATABASE IF EXISTS " + params_.database);
  admin_.run("CREATE DATABASE " + params_.database + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  for (const char* table : kInventoryTables) {
    // LIKE copies columns and indexes but no rows, so the tables start empty.
    admin_.run("CREATE TABLE " + params_.database + "." + table + " LIKE " + schema_db_ + "." + table);
  }
  // From here on unqualified table names mean the copies. clear() and insert() name tables without
  // a database and would otherwise change the schema database.
  admin_.run("USE " + params_.database);
}

// The error is swallowed because an exception leaving a destructor ends the process.
BenchDatabase::~BenchDatabase() {
  try {
    admin_.run("DROP DATABASE IF EXISTS " + params_.database);
  } catch (const db::DbError&) {
    // The services script throws the whole server away afterwards.
  }
}

// Covers the whole of kInventoryTables, node_event and lease included. TRUNCATE also resets
// AUTO_INCREMENT counters.
void BenchDatabase::clear() {
  for (const char* table : kInventoryTables) admin_.run(std::string("TRUNCATE TABLE ") + table);
}

// `columns` must not be empty, since its size is a divisor, and each row must hold one value per
// column in the same order. Only values are bound: table and column names go into the SQL as they
// are. With no rows, no statement is sent.
void BenchDatabase::insert(std::string_view table, const std::vector<std::string_view>& columns,
                           const std::vector<std::vector<db::Value>>& rows) {
  // Seven columns give 8000 / 7 = 1142 rows, or 7994 placeholders, per statement. The minimum of 1
  // keeps the loop below advancing even if the columns outnumber the limit.
  const std::size_t per_statement = std::max<std::size_t>(1, kMaxValuesPerInsert / columns.size());
  std::string row_marks = "(";
  row_marks += joined(std::vector<std::string_view>(columns.size(), "?"), ", ");
  row_marks += ")";
  for (std::size_t first = 0; first < rows.size(); first += per_statement) {
    const std::size_t last = std::min(rows.size(), first + per_statement);
    std::string sql = "INSERT INTO " + std::string(table) + " (" + joined(columns, ", ") + ") VALUES ";
    std::vector<db::Value> values;
    for (std::size_t r = first; r < last; ++r) {
      if (r > first) sql += ", ";
      sql += row_marks;
      values.insert(values.end(), rows[r].begin(), rows[r].end());
    }
    admin_.run(sql, values);
  }
}

std::vector<std::string> loopback_addresses(int second_octet, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t n = 0; out.size() < count; ++n) {
    // Each third octet takes 254 addresses: n = 0 gives .0.1, n = 253 gives .0.254 and n = 254
    // gives .1.1.
    const std::size_t third = n / 254;
    const std::size_t fourth = 1 + n % 254;
    // First true at n = 256 * 254 = 65024, so a count of exactly 65024 still succeeds.
    if (third > 255) {
      throw BenchError("more node addresses asked for than 127." + std::to_string(second_octet) + "/16 holds");
    }
    out.push_back("127." + std::to_string(second_octet) + "." + std::to_string(third) + "." + std::to_string(fourth));
  }
  return out;
}

std::string config_text(const Services& services, const db::ConnectParams& db, const ConfigValues& values) {
  std::string text;
  text += "[main]\n";
  text += std::string("verify_spares = ") + (values.verify_spares ? "True" : "False") + "\n";
  text += "chat_id = -1001234567890\n";
  text += "bot_token = 123456789:bench-token\n";
  text += "telegram_api = " + values.telegram_api + "\n";
  text += "probe_api = " + values.probe_api + "\n";
  text += "probe_key = " + values.probe_key + "\n";
  text += "num = 5\n";
  text += "http_codes = 200,301,302\n";
  text += "check_time =\n";
  text += std::string("debug = ") + (values.debug ? "True" : "False") + "\n";
  text += "bad_nodes =\n";
  text += "thread_num = " + std::to_string(values.thread_num) + "\n";
  text += "node_num = 3\n";
  text += "\n[mysql]\n";
  // These come from `db`, not from services.mysql, which names the schema database.
  text += "host = " + db.host + "\n";
  text += "port = " + std::to_string(db.port) + "\n";
  text += "user = " + db.user + "\n";
  text += "passwd = " + db.password + "\n";
  text += "dbname = " + db.database + "\n";
  text += "\n[redis]\n";
  text += "host = " + services.redis_host + "\n";
  text += "port = " + services.redis_port + "\n";
  return text;
}

// Resolved from the running executable, not the working directory, because cases run in
// directories of their own.
std::string program_path(std::string_view name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a failure that shows only then, such as a full disk, is caught
  // by the check below.
  out.close();
  if (!out) throw BenchError("cannot write " + path);
  // Settings files hold the database password.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A folder that already exists is not an error.
void make_folder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw BenchError("cannot make " + path + ": " + error.message());
}

std::string file_logging_text() {
  // The additivity line keeps records of "main" from going on to the root logger, whose appender
  // is the same FILE, and being written twice. The log path is relative, so it follows the
  // program's working directory.
  return "log4cplus.rootLogger=INFO, FILE\n"
         "log4cplus.logger.main=DEBUG, FILE\n"
         "log4cplus.additivity.main=false\n"
         "log4cplus.appender.FILE=log4cplus::RollingFileAppender\n"
         "log4cplus.appender.FILE.File=logs/murvo.log\n"
         "log4cplus.appender.FILE.CreateDirs=true\n"
         "log4cplus.appender.FILE.MaxFileSize=10MB\n"
         "log4cplus.appender.FILE.MaxBackupIndex=5\n"
         "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
         "log4cplus.appender.FILE.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%T] %m%n\n";
}

std::string shipped_logging_path() { return std::string(MURVO_SOURCE_DIR) + "/logging.conf"; }

// Rows are added to what the tables hold, so callers clear first when they need a fresh start. The
// values in each row must stay in the order of the column lists passed to insert() at the end.
void seed_channels(BenchDatabase& db, const ChannelSeed& seed,
                   const std::function<std::string(std::size_t c, std::size_t k)>& node_of) {
  // A production-sized key: the landing URLs, and so the hashes, are as long as the real ones.
  const std::string key(211, 'k');
  std::vector<std::vector<db::Value>> channels;
  std::vector<std::vector<db::Value>> routes;
  for (std::size_t c = 0; c < seed.channels; ++c) {
    const std::int64_t id = seed.first_id + static_cast<std::int64_t>(c);
    const std::string n = std::to_string(id);
    channels.push_back({id, "ch" + n, std::string("landing"), std::int64_t{1}, std::int64_t{1}, key,
                        "a" + n + ".bench.test,b" + n + ".bench.test"});
    for (std::size_t k = 0; k < seed.nodes_per_channel; ++k) {
      // Ports follow the row index: five nodes per channel get 12001 to 12005, the same in each
      // channel.
      routes.push_back({id, node_of(c, k), std::to_string(12001 + k), std::string("landing")});
    }
  }
  db.insert("channel_info", {"channel_id", "channel_name", "project", "status", "is_baolu", "channel_key", "domain"},
            channels);
  db.insert("channel_node", {"channel_id", "node_ip", "port", "project"}, routes);
}

// Adds without clearing, so a case can call it once per status to build a mixed fleet.
void seed_nodes(BenchDatabase& db, const std::vector<std::string>& addresses, std::int64_t status) {
  std::vector<std::vector<db::Value>> rows;
  rows.reserve(addresses.size());
  for (const std::string& ip : addresses) rows.push_back({ip, status});
  db.insert("node", {"ip", "status"}, rows);
}

}  // namespace murvo::bench
