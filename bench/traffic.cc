/*
 * Measures database and Redis traffic as the difference between two readings of the servers' own
 * counters. TrafficMeter::start stores one snapshot; stop takes another and turns the differences
 * into a Traffic, so start has to come first. The counters are server-wide: what other clients
 * send in between is counted as well. Separate helpers read the kernel's count of listen queue
 * overflows and empty Redis.
 */
#include "bench/traffic.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "bench/bench_env.h"

namespace murvo::bench {
namespace {

struct ReplyFreer {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// hiredis returns null when it runs out of memory and otherwise a context that may carry an error.
// The reason is copied before redisFree because errstr lives inside the context. The caller owns
// what is returned.
redisContext* connect_redis(const std::string& host, const std::string& port) {
  redisContext* c = redisConnect(host.c_str(), std::stoi(port));
  if (c == nullptr || c->err != 0) {
    const std::string reason = c != nullptr ? c->errstr : "out of memory";
    redisFree(c);
    throw BenchError("redis " + host + ":" + port + ": " + reason);
  }
  return c;
}

// The command goes to hiredis as a format string, so a percent sign in it would be read as a
// placeholder. A reply that carries no string gives an empty result.
std::string simple_command(redisContext* c, const char* command) {
  std::unique_ptr<redisReply, ReplyFreer> reply(static_cast<redisReply*>(redisCommand(c, command)));
  if (!reply) throw BenchError(std::string("redis ") + command + ": " + c->errstr);
  if (reply->type == REDIS_REPLY_ERROR) throw BenchError(std::string("redis ") + command + ": " + reply->str);
  return reply->str != nullptr ? std::string(reply->str, reply->len) : std::string();
}

// The label has to include its colon: parsing starts right behind it and stops at the first
// non-digit, so total_connections_received:42 gives 42.
std::int64_t number_after(const std::string& text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string::npos) throw BenchError("redis INFO has no " + std::string(label));
  std::int64_t value = 0;
  const char* first = text.data() + at + label.size();
  std::from_chars(first, text.data() + text.size(), value);
  return value;
}

// A counter missing from a snapshot counts as 0, so one absent before and at 3 after gives 3.
std::int64_t delta(const std::map<std::string, std::int64_t>& after, const std::map<std::string, std::int64_t>& before,
                   const std::string& name) {
  const auto a = after.find(name);
  const auto b = before.find(name);
  return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

}  // namespace

// The line cmdstat_hset:calls=12,usec=40 becomes hset with 12. Lines of another shape, such as
// section headings, are passed over.
std::map<std::string, std::int64_t> parse_command_stats(const std::string& info) {
  std::map<std::string, std::int64_t> calls;
  std::istringstream lines(info);
  std::string line;
  constexpr std::string_view kPrefix = "cmdstat_";
  constexpr std::string_view kCalls = ":calls=";
  while (std::getline(lines, line)) {
    if (!line.starts_with(kPrefix)) continue;
    const auto colon = line.find(kCalls);
    if (colon == std::string::npos) continue;
    std::int64_t value = 0;
    const char* first = line.data() + colon + kCalls.size();
    const auto [end, error] = std::from_chars(first, line.data() + line.size(), value);
    if (error != std::errc() || end == first) continue;
    calls[line.substr(kPrefix.size(), colon - kPrefix.size())] = value;
  }
  return calls;
}

void TrafficMeter::ContextFreer::operator()(redisContext* c) const { redisFree(c); }

// Both connections are opened here, ahead of start, so neither shows up in the connection counts.
TrafficMeter::TrafficMeter(const db::ConnectParams& mysql, const std::string& redis_host, const std::string& redis_port)
    : mysql_(db::Connection::open(mysql)), redis_(connect_redis(redis_host, redis_port)) {}

TrafficMeter::~TrafficMeter() = default;

TrafficMeter::Snapshot TrafficMeter::snapshot() {
  Snapshot s;
  for (const auto& row : mysql_.run("SHOW GLOBAL STATUS").rows) {
    const auto* name = std::get_if<std::string>(&row[0]);
    const auto* value = std::get_if<std::string>(&row[1]);
    if (name == nullptr || value == nullptr) continue;
    std::int64_t number = 0;
    // Values are parsed from text; one that does not begin with a number, such as ON, is left out.
    if (std::from_chars(value->data(), value->data() + value->size(), number).ec == std::errc()) s.db[*name] = number;
  }
  s.redis_calls = parse_command_stats(simple_command(redis_.get(), "INFO commandstats"));
  s.redis_connections = number_after(simple_command(redis_.get(), "INFO stats"), "total_connections_received:");
  return s;
}

void TrafficMeter::start() { before_ = snapshot(); }

Traffic TrafficMeter::stop() {
  const Snapshot after = snapshot();
  Traffic t;
  const auto db = [&](const char* name) { return delta(after.db, before_.db, name); };
  t.db_connects = db("Connections");
  t.db_prepares = db("Com_stmt_prepare");
  t.db_executes = db("Com_stmt_execute");
  t.db_pings = db("Com_admin_commands");
  t.db_selects = db("Com_select");
  t.db_do = db("Com_do");
  // Questions counts every statement a client sent, prepared ones at each execute; the meter's
  // own SHOW is one of them.
  t.db_text_queries = db("Questions") - t.db_executes - 1;

  std::int64_t queued = 0;
  for (const auto& [command, calls] : after.redis_calls) {
    // The snapshots send INFO themselves, so it is kept out of the figures.
    if (command == "info") continue;
    const auto earlier = before_.redis_calls.find(command);
    const std::int64_t n = calls - (earlier == before_.redis_calls.end() ? 0 : earlier->second);
    t.redis_commands += n;
    // MULTI, DEL, HSET and EXEC make four commands, three of them queued, so one round trip. This
    // relies on hset and del being sent inside a transaction.
    if (command == "hset" || command == "del" || command == "multi") queued += n;
  }
  // Inside MULTI ... EXEC only EXEC waits for its answer: the queued commands ride along.
  t.redis_round_trips = t.redis_commands - queued;
  t.redis_connects = after.redis_connections - before_.redis_connections;
  return t;
}

// The count is cumulative, so what a run added is the difference between a reading before it and
// one after.
std::int64_t listen_overflows() {
  // Two "TcpExt:" lines: the field names, then their values in the same order.
  std::ifstream netstat("/proc/net/netstat");
  std::vector<std::string> names;
  for (std::string line; std::getline(netstat, line);) {
    if (!line.starts_with("TcpExt:")) continue;
    std::istringstream words(line.substr(7));
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (names.empty()) {
      names = std::move(fields);
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
      if (names[i] == "ListenOverflows") return std::stoll(fields[i]);
    }
  }
  throw BenchError("/proc/net/netstat has no ListenOverflows");
}

// The unique_ptr frees the connection even when the command throws. FLUSHDB empties just the
// database the connection has selected, 0 by default.
void flush_redis(const std::string& host, const std::string& port) {
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(connect_redis(host, port), redisFree);
  simple_command(c.get(), "FLUSHDB");
}

}  // namespace murvo::bench
