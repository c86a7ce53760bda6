#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_client.h"

// What every benchmark case shares: the throwaway servers that scripts/with-test-services
// started, a database of the case's own, the settings files the programs read, and the node
// addresses on loopback.
namespace murvo::bench {

// A benchmark cannot go on (a server missing, a seed that failed, a result that is wrong).
// what() is one line for the operator.
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The servers' addresses from the environment. Throws BenchError when the bench runs without
// scripts/with-test-services: it empties the Redis database and must never meet real data.
struct Services {
  db::ConnectParams mysql;  // database: the one scripts/with-test-services made from schema.sql
  std::string redis_host;
  std::string redis_port;
  std::string dir;  // the services' scratch folder
};
Services services_from_environment();

// A database of the inventory's schema for one case process, dropped when the object goes.
// Its tables are copied from the schema database the services script made.
class BenchDatabase {
 public:
  BenchDatabase(const Services& services, std::string_view label);
  ~BenchDatabase();
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  const db::ConnectParams& params() const { return params_; }
  db::Connection& admin() { return admin_; }

  // Empties the three inventory tables.
  void clear();
  // Adds rows to `table` in batches, every value bound. Throws db::DbError.
  void insert(std::string_view table, const std::vector<std::string_view>& columns,
              const std::vector<std::vector<db::Value>>& rows);

 private:
  db::ConnectParams params_;
  std::string schema_db_;
  db::Connection admin_;
};

// `count` node addresses 127.<second>.X.Y, X.Y counting up from 0.1 and leaving out .0 and .255.
std::vector<std::string> loopback_addresses(int second_octet, std::size_t count);

// The [mysql] and [redis] sections and the keys of [main] that the programs read. The Telegram
// API points at `telegram_api` (a local sink), never at the real one; the probe service at
// `probe_api`.
struct ConfigValues {
  std::string telegram_api;
  std::string probe_api = "http://127.0.0.1:9";
  std::string probe_key = "0123456789abcdef0123456789abcdef";
  std::int64_t thread_num = 16;
  bool debug = false;
  bool verify_spares = false;  // the spares of a case that turns it on answer on loopback
};
std::string config_text(const Services& services, const db::ConnectParams& db, const ConfigValues& values);

// The program `name` in the build folder this benchmark was built in.
std::string program_path(std::string_view name);

// Writes `content` to `path`, replacing it. Throws BenchError.
void write_file(const std::string& path, std::string_view content);
// Makes the folder and its parents. Throws BenchError.
void make_folder(const std::string& path);

// A logging set-up like the shipped logging.conf without its console: every record of logger
// "main", DEBUG included, to logs/murvo.log under `folder`, so the daemons' own logging costs
// what it costs in production.
std::string file_logging_text();

// The project's shipped logging.conf, for the programs started as they are installed.
std::string shipped_logging_path();

// The channel rows the publication and swap cases seed: `channels` active channels with ids
// from `first_id`, each served by `nodes_per_channel` node rows and named in two route hashes
// besides its own, so publishing a channel rewrites three hashes. `node_of(c, k)` is the address
// of the k-th row of the c-th channel.
struct ChannelSeed {
  std::int64_t first_id = 1;
  std::size_t channels = 0;
  std::size_t nodes_per_channel = 5;
};
void seed_channels(BenchDatabase& db, const ChannelSeed& seed,
                   const std::function<std::string(std::size_t c, std::size_t k)>& node_of);

// Node rows with one status each.
void seed_nodes(BenchDatabase& db, const std::vector<std::string>& addresses, std::int64_t status);

}  // namespace murvo::bench
