#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/mysql_client.h"

struct redisContext;

namespace murvo::bench {

// What an operation sent to the two servers, from their own counters. A prepared statement
// costs two round trips (prepare, execute) and a close that gets no answer; a MULTI ... EXEC
// pipeline costs one.
struct Traffic {
  std::int64_t db_connects = 0;
  std::int64_t db_prepares = 0;
  std::int64_t db_executes = 0;
  std::int64_t db_text_queries = 0;
  std::int64_t db_pings = 0;
  std::int64_t db_selects = 0;  // SELECT statements, prepared or not (GET_LOCK included)
  std::int64_t db_do = 0;       // DO statements (the lock's release)
  std::int64_t redis_connects = 0;
  std::int64_t redis_commands = 0;  // every command, the queued ones inside a transaction too
  std::int64_t redis_round_trips = 0;

  std::int64_t db_round_trips() const { return db_prepares + db_executes + db_text_queries + db_pings; }
};

// Reads the servers' counters (MariaDB SHOW GLOBAL STATUS, Redis INFO) before and after an
// operation. The servers count every client, so nothing else may talk to them meanwhile; the
// meter's own queries are taken out of the figures. Throws BenchError when a server cannot be
// read.
class TrafficMeter {
 public:
  TrafficMeter(const db::ConnectParams& mysql, const std::string& redis_host, const std::string& redis_port);
  ~TrafficMeter();
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  void start();
  [[nodiscard]] Traffic stop();

 private:
  struct Snapshot {
    std::map<std::string, std::int64_t> db;
    std::map<std::string, std::int64_t> redis_calls;  // by command name
    std::int64_t redis_connections = 0;
  };
  Snapshot snapshot();

  db::Connection mysql_;
  struct ContextFreer {
    void operator()(redisContext* c) const;
  };
  std::unique_ptr<redisContext, ContextFreer> redis_;
  Snapshot before_;
};

// Parses the "cmdstat_<name>:calls=N,..." lines of Redis INFO commandstats into calls by name.
std::map<std::string, std::int64_t> parse_command_stats(const std::string& info);

// Connections this machine's kernel dropped because a listening socket's queue was full
// (TcpExt ListenOverflows), so far: each costs its client a SYN retry after a second or more.
std::int64_t listen_overflows();

// Empties Redis database 0 of the throwaway server.
void flush_redis(const std::string& host, const std::string& port);

}  // namespace murvo::bench
