// channelctl as an operator runs it: the real binary in a folder holding config.conf and
// logging.conf, against the real MariaDB and Redis servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <sstream>

#include "inventory/audit_trail.h"
#include "common/text_render.h"
#include "murvo_version.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"

namespace channelnode {
namespace {

using murvo::testing::run_process;

class ChannelctlTest : public murvo::testing::NodeManagerTest {
 protected:
  ChannelctlTest() { dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log")); }
  murvo::testing::ProcessResult ctl(std::vector<std::string> args) {
    return run_process(MURVO_CHANNELCTL_BIN, std::move(args), dir_.path(), std::chrono::seconds(60));
  }
  // Every event, oldest first, as "actor|host|event|node_ip|spare_ip|channels|reason".
  std::vector<std::string> events() {
    // The id and the time are left out since they differ from run to run. NULL is spelled out to
    // keep it apart from an empty text. The columns read here must be text: std::get throws on a
    // number.
    std::vector<std::string> out;
    for (const auto& r : db_.run("SELECT actor, host, event, node_ip, spare_ip, channels, reason FROM node_event ORDER BY id").rows) {
      std::string line;
      for (const Value& v : r) line += (line.empty() ? "" : "|") + (murvo::db::is_null(v) ? "NULL" : std::get<std::string>(v));
      out.push_back(line);
    }
    return out;
  }
  void add_event(const std::string& at, const std::string& actor, const std::string& event, Value node_ip, Value spare_ip,
                 Value channels, const std::string& reason) {
    // The time is a parameter, so a test can make the order by time differ from the order of
    // insertion.
    db_.run("INSERT INTO node_event (at, actor, host, event, node_ip, spare_ip, channels, reason) VALUES (?, ?, 'h', ?, ?, ?, ?, ?)",
            {at, actor, event, node_ip, spare_ip, channels, reason});
  }
  // The ids of history's output, in its order; every line must be one JSON object.
  std::vector<std::int64_t> history_ids(const std::string& out) {
    std::vector<std::int64_t> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that does not parse gives a discarded value, for which
      // is_object() is false. It is reported with its text, and the loop goes on to the following
      // lines.
      const auto object = nlohmann::json::parse(line, nullptr, false);
      if (!object.is_object() || !object.contains("id")) {
        ADD_FAILURE() << "not a JSON object with an id: " << line;
        continue;
      }
      ids.push_back(object["id"].get<std::int64_t>());
    }
    return ids;
  }
  // The child process runs as the same user and on the same host as the test, so the expected
  // audit texts are worked out here instead of being fixed.
  std::string user_reason() const { return "channelctl " + effective_user(); }
  std::string host() const { return AuditTrail("channelctl").host(); }

  std::string c(int n) const { return std::to_string(cid(n)); }
  // Empties the inventory, and the route hashes that cases of a table write, for the next case.
  void reset(std::int64_t node_num = 3, const std::string& redis_port = "") {
    db_.run("DROP TRIGGER IF EXISTS refuse");
    for (const char* table : {"node_event", "channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
    for (int n = 1; n <= 9; ++n) redis_.del(c(n));
    for (const char* name : {"a.example", "b.example"}) redis_.del(domain(name));
    write_config(node_num, redis_port);
  }
  void refuse(const std::string& when) {
    db_.run("CREATE TRIGGER refuse " + when + " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
  }
  // Adds a setting to [main] of config.conf.
  void add_to_main(const std::string& line) {
    std::string conf = dir_.read("config.conf");
    conf.replace(conf.find("[main]\n"), 7, "[main]\n" + line + "\n");
    dir_.write("config.conf", conf);
  }
  // The inventory (the audit trail only `with_events`) and the route hashes named, as text.
  std::string snapshot(const std::vector<std::string>& hashes, bool with_events = true) {
    std::string out;
    for (const char* sql : {"SELECT * FROM node ORDER BY ip", "SELECT * FROM channel_node ORDER BY id",
                            "SELECT * FROM channel_info ORDER BY channel_id", "SELECT * FROM node_event ORDER BY id"}) {
      if (with_events || std::string_view(sql).find("node_event") == std::string_view::npos) {
        out += murvo::render(murvo::db::to_rows(db_.run(sql))) + "\n";
      }
    }
    for (const auto& h : hashes) out += h + ": " + ::testing::PrintToString(hash(h)) + "\n";
    return out;
  }
  // What separates standard output from standard error in both(): a failure's line goes there.
  static constexpr const char* kErr = "--- stderr\n";
  // Standard output, then standard error after kErr; for regular expressions of both at once.
  static std::string both(const murvo::testing::ProcessResult& r) { return r.out + kErr + r.err; }
  static std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.()\[\]+*?^$|\\])"), "\\$&"); }
};

TEST_F(ChannelctlTest, HelpDocumentsEverySubcommand) {
  const auto r = ctl({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* usage : {"channelctl provision [CHANNEL_ID]", "channelctl publish [CHANNEL_ID]", "channelctl swap NODE_ADDRESS",
                            "channelctl info [--id N] [--name NAME] [--project P]", "channelctl key [--baolu 0|1]",
                            "channelctl history [--node ADDR] [--channel ID] [--limit N]", "--dry-run", "max_swap_share",
                            "node_event", "never held", "channelctl status [--json] [--check]", "nothing to provision",
                            "published N channels (M route hashes)", "ADDR swapped for SPARE in channels 12,15",
                            "ADDR retired; it served no channel", "no spare left: ADDR retired but still serves channels 12,15",
                            "ADDR not swapped: REASON; nothing changed", "ADDR is not in the inventory; nothing changed",
                            "ADDR is already retired; nothing changed",
                            "ADDR serves no channel and is a spare (or awaiting recheck);\n          nothing changed; add --retire to retire it",
                            "channelctl swap NODE_ADDRESS [--retire]", "channelctl --version", "only the result lines",
                            "3 from status --check", "2 on an error in\nconfig.conf or logging.conf"}) {
    EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
  }
}

// As the daemons print theirs; it reads no file.
TEST_F(ChannelctlTest, VersionPrintsTheVersion) {
  std::filesystem::remove(dir_.file("logging.conf"));
  const auto r = ctl({"--version"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("channelctl ") + murvo::kVersion + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ctl({"--version", "extra"}).exit_status, 64);
}

TEST_F(ChannelctlTest, UsageErrorsExitWith64) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"provision", "twelve"}, {"publish", "1", "2"}, {"swap"}, {"swap", "a", "b"},
      {"info", "--id"}, {"info", "--colour", "red"}, {"key", "--baolu", "2"},
      {"history", "--limit", "0"}, {"history", "--limit", "ten"}, {"history", "--channel", "x"}, {"history", "--node"},
      {"history", "--node", ""}, {"history", "--colour", "red"}, {"info", "--dry-run"}, {"key", "--dry-run"},
      {"history", "--dry-run"}, {"swap", "--dry-run"}, {"status", "--verbose"}, {"status", "--dry-run"}, {"status", "json"},
      {"swap", "--retire"}, {"history", "--retire"}, {"swap", " 203.0.113.7"}, {"swap", "203.0.113.7 "}, {"swap", "203.0.113.7\t"}, {"history", "--node", "203.0.113.7 "},
  };
  for (const auto& args : cases) {
    std::string label;
    for (const auto& a : args) label += (label.empty() ? "" : " ") + a;
    SCOPED_TRACE(args.empty() ? "(none)" : label);
    const auto r = ctl(args);
    EXPECT_EQ(r.exit_status, 64);
    EXPECT_NE(r.err.find("\nusage: channelctl "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ChannelctlTest, ProvisionThenPublishThenSwap) {
  write_config(1);
  add_node("198.51.100.1", 0);
  add_node("198.51.100.2", 0);
  add_channel(cid(1), "c1", 1);

  auto r = ctl({"provision", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto rows = db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {cid(1)}).rows;
  ASSERT_EQ(rows.size(), 1u);
  const std::string first = std::get<std::string>(rows[0][0]);
  const std::string second = first == "198.51.100.1" ? "198.51.100.2" : "198.51.100.1";
  ASSERT_EQ(hash(std::to_string(cid(1))).size(), 1u);
  const std::string channels = "|[" + std::to_string(cid(1)) + "]|";
  EXPECT_EQ(events(), (std::vector<std::string>{"channelctl|" + host() + "|key_replaced|NULL|NULL" + channels + user_reason(),
                                                "channelctl|" + host() + "|provisioned|" + first + "|NULL" + channels +
                                                    user_reason()}));

  redis_.del(std::to_string(cid(1)));
  r = ctl({"publish", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(hash(std::to_string(cid(1))).size(), 1u);

  r = ctl({"swap", first});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, first + " swapped for " + second + " in channels " + c(1) + "\n");
  EXPECT_EQ(node_status(first), 6);
  const auto now = hash(std::to_string(cid(1)));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].second.find(first), std::string::npos) << "the route no longer names the failed node";
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2], "channelctl|" + host() + "|swapped|" + first + "|" + second + channels + user_reason());
}

// Newest first by the database's clock (insertion order within one millisecond), one JSON
// object per line, keys in column order, the channels as an array.
TEST_F(ChannelctlTest, HistoryFiltersByNodeAndChannelNewestFirst) {
  // The fifth event is inserted last but has the earliest time, and the third and fourth share a
  // millisecond. Newest first is therefore 4, 3, 2, 1, 5: sorting by id alone would put 5 first,
  // and the tie goes to the higher id.
  add_event("2025-03-01 10:00:00.000", "channelnode", "swapped", std::string("203.0.113.7"), std::string("198.51.100.1"),
            std::string("[12,15]"), "watchdog: 500");                                                           // 1
  add_event("2025-03-01 10:00:01.000", "murvonode", "retired_no_spare", std::string("203.0.113.8"), Value{},
            std::string("[120]"), "probe");                                                                    // 2
  add_event("2025-03-01 10:00:02.000", "channelnode", "guard_held", Value{}, Value{}, Value{}, "9 of 10");     // 3
  add_event("2025-03-01 10:00:02.000", "channelctl", "provisioned", std::string("203.0.113.7"), Value{},
            std::string("[15]"), "channelctl alice");                                                          // 4
  add_event("2025-03-01 09:59:59.500", "channelnode", "swap_failed", std::string("203.0.113.7"), Value{}, Value{},
            "x");                                                                                              // 5

  struct Case {
    std::vector<std::string> args;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {{}, {4, 3, 2, 1, 5}},
      {{"--node", "203.0.113.7"}, {4, 1, 5}},
      {{"--channel", "12"}, {1}},
      {{"--channel", "15"}, {4, 1}},
      {{"--channel", "120"}, {2}},
      {{"--channel", "99"}, {}},
      {{"--node", "203.0.113.7", "--channel", "12"}, {1}},
      {{"--limit", "2"}, {4, 3}},
      {{"--node", "203.0.113.7", "--limit", "1"}, {4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"history"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = ctl(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(history_ids(r.out), c.ids) << r.out;
  }

  const auto r = ctl({"history", "--limit", "3"});
  // The whole text is compared because a parsed object would hide the order of the keys. It also
  // shows that `channels` is printed as an array and not as the text stored in the column.
  EXPECT_EQ(r.out,
            "{\"id\":4,\"at\":\"2025-03-01 10:00:02.000\",\"actor\":\"channelctl\",\"host\":\"h\",\"event\":\"provisioned\","
            "\"node_ip\":\"203.0.113.7\",\"spare_ip\":null,\"channels\":[15],\"reason\":\"channelctl alice\"}\n"
            "{\"id\":3,\"at\":\"2025-03-01 10:00:02.000\",\"actor\":\"channelnode\",\"host\":\"h\",\"event\":\"guard_held\","
            "\"node_ip\":null,\"spare_ip\":null,\"channels\":null,\"reason\":\"9 of 10\"}\n"
            "{\"id\":2,\"at\":\"2025-03-01 10:00:01.000\",\"actor\":\"murvonode\",\"host\":\"h\",\"event\":\"retired_no_spare\","
            "\"node_ip\":\"203.0.113.8\",\"spare_ip\":null,\"channels\":[120],\"reason\":\"probe\"}\n");

  // With the five above, the table now holds 55 events, more than the default limit lets through.
  for (int i = 0; i < 50; ++i) add_event("2025-03-02 00:00:00.000", "channelnode", "guard_held", Value{}, Value{}, Value{}, "");
  const auto all = ctl({"history"});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  EXPECT_EQ(history_ids(all.out).size(), 50u) << "50 by default";
}

TEST_F(ChannelctlTest, WithoutTheAuditTableStopsWithExit2UntilSchemaSqlIsApplied) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(1), "c1", 1);
  add_route(cid(1), std::string("203.0.113.7"));
  db_.run("DROP TABLE node_event");
  // The table is required at start, whatever the command: `info` and a dry run stop too, although
  // neither would record an event.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"swap", "203.0.113.7"}, {"history"}, {"info"}, {"provision", "--dry-run"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = ctl(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              "channelctl: the inventory database has no table node_event: apply schema.sql (CREATE TABLE IF NOT EXISTS "
              "is safe to re-run)\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(node_status("203.0.113.7"), 1) << "nothing swapped";

  // The other tables still exist and hold the rows seeded above. The script must leave them alone,
  // and the swap that follows works on those same rows.
  for (const std::string& statement : murvo::testing::split_sql_script(murvo::testing::read_file(murvo::testing::schema_path()))) {
    db_.run(statement);
  }
  const auto r = ctl({"swap", "203.0.113.7"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(events().size(), 1u);
}

// A dry run prints its plan and leaves the inventory, the audit trail and every route hash as
// they were, whatever levels logging.conf sets.
TEST_F(ChannelctlTest, DryRunsPrintTheirPlanAndChangeNothing) {
  write_config(2);
  const std::string failed = "203.0.113.7";
  add_node(failed, 1);
  for (int i = 1; i <= 3; ++i) add_node("198.51.100." + std::to_string(i), 0);
  const std::string d1 = domain("one.example");
  add_channel(cid(1), "c1", 1, d1);
  add_channel(cid(2), "c2", 1);
  add_channel(cid(3), "c3", 1);  // without nodes
  add_channel(cid(4), "c4", 0);
  add_route(cid(2), failed);
  add_route(cid(1), failed);
  const std::vector<std::string> hashes = {d1, std::to_string(cid(1)), std::to_string(cid(2)), std::to_string(cid(3))};
  for (const auto& h : hashes) set_hash(h, {{"url1", "stale"}});
  const std::string before = snapshot(hashes);
  const std::string c1 = std::to_string(cid(1)), c2 = std::to_string(cid(2)), c3 = std::to_string(cid(3));
  const std::string quiet_logging = [] {
    std::string conf = murvo::testing::logging_conf_to_file("murvo.log");
    conf.replace(conf.find("main=DEBUG"), 10, "main=WARN");
    return conf;
  }();

  // The plan, then the outcome the real run would print; a provisioning's outcome names the ports
  // of its plan.
  const std::string spare = "for 198\\.51\\.100\\.1 in channels " + c1 + "," + c2 + "\n";
  const std::string swap_plan = "dry run: would swap 203\\.0\\.113\\.7 " + spare + "203\\.0\\.113\\.7 swapped " + spare;
  const auto provisioned = [](const std::string& channel) {
    return "dry run: would give channel " + channel +
           " nodes 198\\.51\\.100\\.1,198\\.51\\.100\\.2 on ports (1[23]\\d{3}),(1[23]\\d{3})\nprovisioned channel " + channel +
           " with 2 nodes: 198\\.51\\.100\\.1:\\1,198\\.51\\.100\\.2:\\2\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string plan;  // a regular expression of both()
    bool quiet;        // logging.conf leaves info records out
    int exit_status;
  } cases[] = {
      {{"swap", failed, "--dry-run"}, swap_plan, false, 0},
      {{"swap", "--dry-run", failed}, swap_plan, true, 0},
      {{"provision", "--dry-run"}, provisioned(c3), false, 0},
      {{"provision", c1, "--dry-run"}, provisioned(c1), true, 0},
      {{"publish", "--dry-run"},
       "dry run: would publish channel " + c1 + " to hashes " + quoted(d1) + "," + c1 + "\ndry run: would publish channel " + c2 +
           " to hashes " + c2 + "\ndry run: would leave the route hashes of channel " + c3 +
           " as they are \\(no node to publish\\)\npublished 2 channels \\(3 route hashes\\)\n",
       false, 0},
      {{"publish", std::to_string(cid(4)), "--dry-run"},
       kErr + ("channel " + std::to_string(cid(4)) + " is not active \\(status 0\\); nothing published\n"), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    dir_.write("logging.conf", c.quiet ? quiet_logging : murvo::testing::logging_conf_to_file("murvo.log"));
    dir_.write("murvo.log", "");
    const auto r = ctl(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_TRUE(std::regex_match(both(r), std::regex(c.exit_status == 0 ? c.plan + kErr : c.plan))) << both(r);
    EXPECT_EQ(snapshot(hashes), before);
    const std::string log = dir_.read("murvo.log");
    if (c.quiet) {
      EXPECT_EQ(log.find("INFO"), std::string::npos) << "the log keeps its level:\n" << log;
    } else if (c.exit_status == 0) {
      EXPECT_NE(log.find("INFO  dry run: "), std::string::npos) << log;
    }
  }
}

TEST_F(ChannelctlTest, InfoPrintsOneJsonObjectPerRow) {
  add_channel(cid(1), "频道一", 1, "a.example,b.example", std::string("K"), "p", Value{});
  const auto r = ctl({"info", "--id", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"channel_id\":" + std::to_string(cid(1)) +
                       ",\"channel_name\":\"频道一\",\"project\":\"p\",\"status\":1,\"is_baolu\":null,"
                       "\"domain\":\"a.example,b.example\"}\n");
}

TEST_F(ChannelctlTest, KeyPrintsANewKey) {
  for (auto [flag, length] : {std::pair{"0", 220u}, std::pair{"1", 211u}}) {
    const auto r = ctl({"key", "--baolu", flag});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // One more than the key's length, for the newline that ends the line.
    EXPECT_EQ(r.out.size(), length + 1);
  }
}

// A failure to do the work at all is one line on standard error, and exit 1.
TEST_F(ChannelctlTest, FailuresExitWithOneAndOneLine) {
  add_channel(cid(1), "c1", 1);
  add_route(cid(1), std::string("203.0.113.7"));
  // Nothing listens on this port, so the database work succeeds and the command fails when it
  // turns to Redis. Both commands below need it: one to write route hashes, the other to compare
  // them.
  write_config(1, std::to_string(murvo::testing::unused_local_port()));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"publish", c(1)}, {"status", "--check"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = ctl(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("channelctl: " + args[0] + ": Redis ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // Redis is reachable again, so the missing table is the one fault left. It is channel_info and
  // not node_event because the command checks for node_event at start and would exit 2.
  write_config(1);
  db_.run("DROP TABLE channel_info");
  const auto r = ctl({"info"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "channelctl: info: 1 statement(s) failed; see the log\n");
}

// Errors in config.conf or logging.conf exit 2, as they do for the daemons, whatever the command.
TEST_F(ChannelctlTest, SettingsAndLoggingErrorsExitWith2) {
  add_node("203.0.113.7", 1);
  add_channel(cid(1), "c1", 1);
  const std::string good_logging = murvo::testing::logging_conf_to_file("murvo.log");
  // `spoil` brings in one fault. The first case removes config.conf, and each later one begins
  // with write_config(), so no fault in that file carries over; a new case must do the same.
  // logging.conf is restored at the end of the loop body instead.
  struct Case {
    const char* label;
    std::function<void()> spoil;
    std::string err;  // its start
  } cases[] = {
      {"no config.conf", [&] { std::filesystem::remove(dir_.file("config.conf")); },
       "config.conf: cannot open: No such file or directory"},
      {"a Redis port that is no port", [&] { write_config(1, "not-a-port"); },
       "config.conf: [redis] port: 'not-a-port' is not a port number from 1 to 65535"},
      {"node_num not a number", [&] {
         write_config(1);
         std::string conf = dir_.read("config.conf");
         // 12 is the length of `node_num = 1`, the text that write_config(1) has just put there.
         conf.replace(conf.find("node_num = 1"), 12, "node_num = three");
         dir_.write("config.conf", conf);
       },
       "config.conf"},
      {"repair_routes neither True nor False", [&] { write_config(1); add_to_main("repair_routes = maybe"); },
       "config.conf: [main] repair_routes: 'maybe' is neither True nor False"},
      {"no logging.conf", [&] { write_config(1); std::filesystem::remove(dir_.file("logging.conf")); }, "logging.conf"},
  };
  for (const auto& c : cases) {
    c.spoil();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"publish"}, {"swap", "203.0.113.7"}, {"status", "--check"}}) {
      // repair_routes is read by status alone.
      if (std::string_view(c.label).find("repair_routes") != std::string_view::npos && args[0] != "status") continue;
      SCOPED_TRACE(std::string(c.label) + ", " + args[0]);
      const auto r = ctl(args);
      EXPECT_EQ(r.exit_status, 2);
      // The expected text is a prefix. Where a case gives just the name of the file, the message
      // after it is left open.
      EXPECT_EQ(r.err.rfind("channelctl: " + args[0] + ": " + c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.out, "");
    }
    dir_.write("logging.conf", good_logging);
  }
  EXPECT_EQ(node_status("203.0.113.7"), 1) << "nothing swapped";
}

// Each way a swap can end is one line on standard output, with an exit status that tells success
// from failure. Its dry run prints its plan, then the line the real run would print (unless the
// fault is one that only a real run meets).
TEST_F(ChannelctlTest, SwapPrintsWhatItDidInOneLine) {
  const std::string failed = "203.0.113.7", spare = "198.51.100.1", url = "http://203.0.113.7:8080";
  const std::string channels = c(1) + "," + c(2);
  const std::string swapped = "203\\.0\\.113\\.7 swapped for 198\\.51\\.100\\.1 in channels " + channels;
  const std::string plan = "dry run: would swap 203\\.0\\.113\\.7 for 198\\.51\\.100\\.1 in channels " + channels + "\n";
  const std::string E = kErr;
  struct Case {
    const char* label;
    std::string address;
    bool in_node;       // `failed` has a node row, in use
    bool serves;        // `failed` serves channels 2, 1 and 2 again
    bool with_spare;
    const char* refuse;  // a trigger's timing that refuses the statements of the swap; "" for none
    bool redis_gone;
    int exit_status;
    std::string outcome;  // regular expressions of both()
    std::string dry_run;  // "" where a dry run meets no fault
    int dry_exit_status;
    bool changes;  // the inventory changes (else it stays as it was, but for a swap_failed event)
  } cases[] = {
      {"swapped", failed, true, true, true, "", false, 0, swapped + "\n" + E, plan + swapped + "\n" + E, 0, true},
      {"an address in channel_node only", failed, false, true, true, "", false, 0, swapped + "\n" + E,
       plan + swapped + "\n" + E, 0, true},
      {"served no channel", failed, true, false, true, "", false, 0, "203\\.0\\.113\\.7 retired; it served no channel\n" + E,
       "dry run: would retire 203\\.0\\.113\\.7\n203\\.0\\.113\\.7 retired; it served no channel\n" + E, 0, true},
      {"no spare left", failed, true, true, false, "", false, 1,
       E + "no spare left: 203\\.0\\.113\\.7 retired but still serves channels " + channels + "\n",
       "dry run: would retire 203\\.0\\.113\\.7 \\(no spare left\\)\n" + E +
           "no spare left: 203\\.0\\.113\\.7 retired but still serves channels " + channels + "\n",
       1, true},
      {"rolled back", failed, true, true, true, "BEFORE UPDATE ON channel_node", false, 1,
       E + "203\\.0\\.113\\.7 not swapped: [^\n]*refused by the test[^\n]*; nothing changed\n", plan + swapped + "\n" + E, 0,
       false},
      {"not republished", failed, true, true, true, "", true, 1,
       E + swapped + ", but the route hashes of channels " + channels + " were not updated: Redis [^\n]+\n",
       plan + swapped + "\n" + E, 0, true},
      {"not in the inventory", "192.0.2.99", true, true, true, "", false, 1,
       E + "192\\.0\\.2\\.99 is not in the inventory; nothing changed\n",
       E + "192\\.0\\.2\\.99 is not in the inventory; nothing changed\n", 1, false},
      {"URL form", url, true, true, true, "", false, 1,
       E + "http://203\\.0\\.113\\.7:8080 is in URL form, which is never swapped; nothing changed\n",
       E + "http://203\\.0\\.113\\.7:8080 is in URL form, which is never swapped; nothing changed\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset(3, c.redis_gone ? std::to_string(murvo::testing::unused_local_port()) : "");
    if (c.in_node) add_node(failed, 1);
    if (c.with_spare) add_node(spare, 0);
    add_channel(cid(1), "c1", 1);
    add_channel(cid(2), "c2", 1);
    add_route(cid(2), url);
    if (c.serves) {
      add_route(cid(2), failed, std::string("12001"));
      add_route(cid(1), failed, std::string("12002"));
      add_route(cid(2), failed, std::string("12003"));
    }
    if (*c.refuse != '\0') refuse(c.refuse);
    const std::vector<std::string> hashes = {this->c(1), this->c(2)};
    const std::string before = snapshot(hashes), inventory_before = snapshot(hashes, false);

    if (!c.dry_run.empty()) {
      const auto dry = ctl({"swap", c.address, "--dry-run"});
      EXPECT_EQ(dry.exit_status, c.dry_exit_status) << dry.err;
      EXPECT_TRUE(std::regex_match(both(dry), std::regex(c.dry_run))) << both(dry);
      EXPECT_EQ(snapshot(hashes), before) << "a dry run writes nothing";
    }

    const auto r = ctl({"swap", c.address});
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_TRUE(std::regex_match(both(r), std::regex(c.outcome))) << both(r);
    if (c.changes) {
      EXPECT_NE(snapshot(hashes, false), inventory_before);
      if (c.in_node) {
        EXPECT_EQ(node_status(failed), 6);
      }
    } else {
      EXPECT_EQ(snapshot(hashes, false), inventory_before);
      const auto recorded = events();
      if (*c.refuse == '\0') {
        EXPECT_TRUE(recorded.empty()) << ::testing::PrintToString(recorded);
      } else {
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_NE(recorded[0].find("|swap_failed|" + failed + "|"), std::string::npos) << recorded[0];
      }
    }
  }
}

// With the shipped logging.conf, whose console appender the daemons use for standard output,
// standard output holds the result lines alone (a dry run's plan once), and the log records go
// to standard error.
TEST_F(ChannelctlTest, ShippedLoggingKeepsStandardOutputForResults) {
  dir_.write("logging.conf", murvo::testing::read_file(std::string(MURVO_SOURCE_DIR) + "/logging.conf"));
  write_config(2);
  const std::string failed = "203.0.113.7";
  add_node(failed, 1);
  for (int i = 1; i <= 3; ++i) add_node("198.51.100." + std::to_string(i), 0);
  add_channel(cid(1), "c1", 1);
  add_channel(cid(2), "c2", 1);  // without nodes, for provision
  add_route(cid(1), failed);
  add_node("198.51.100.9", 2);  // awaiting recheck
  const std::string port = "1[23]\\d{3}";
  const std::string json = "JSON lines";  // every line of standard output one JSON document
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string out;     // a regular expression, or `json`
    std::string in_err;  // a text standard error holds; "" for none asked
  } cases[] = {
      {{"swap", failed, "--dry-run"}, 0,
       "dry run: would swap 203\\.0\\.113\\.7 for 198\\.51\\.100\\.1 in channels " + c(1) +
           "\n203\\.0\\.113\\.7 swapped for 198\\.51\\.100\\.1 in channels " + c(1) + "\n",
       "INFO  ["},
      {{"swap", failed}, 0, "203\\.0\\.113\\.7 swapped for 198\\.51\\.100\\.1 in channels " + c(1) + "\n", "更换节点渠道："},
      {{"provision", "--dry-run"}, 0,
       "dry run: would give channel " + c(2) + " nodes 198\\.51\\.100\\.2,198\\.51\\.100\\.3 on ports " + port + "," + port +
           "\nprovisioned channel " + c(2) + " with 2 nodes: 198\\.51\\.100\\.2:" + port + ",198\\.51\\.100\\.3:" + port + "\n",
       ""},
      {{"provision"}, 0, "provisioned channel " + c(2) + " with 2 nodes: 198\\.51\\.100\\.2:" + port + ",198\\.51\\.100\\.3:" + port + "\n",
       ""},
      {{"publish", "--dry-run"}, 0,
       "dry run: would publish channel " + c(1) + " to hashes " + c(1) + "\ndry run: would publish channel " + c(2) +
           " to hashes " + c(2) + "\npublished 2 channels \\(2 route hashes\\)\n",
       ""},
      {{"publish"}, 0, "published 2 channels \\(2 route hashes\\)\n", ""},
      {{"status"}, 0, "nodes: [^\n]*\n([^\n]*\n)*(all well|needs an operator: [^\n]*)\n", ""},
      {{"status", "--json"}, 0, json, ""},
      {{"info"}, 0, json, ""},
      {{"history"}, 0, json, ""},
      {{"key"}, 0, "[^\n]{211}\n", ""},
      {{"swap", "192.0.2.99"}, 1, "", "192.0.2.99 is not in the inventory; nothing changed\n"},
      {{"publish", c(9)}, 1, "", "channel " + c(9) + " is not in the inventory; nothing published\n"},
      {{"swap", "198.51.100.9", "--dry-run"}, 1, "", "198.51.100.9 serves no channel"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    const auto r = ctl(k.args);
    EXPECT_EQ(r.exit_status, k.exit_status) << r.err;
    if (k.out == json) {
      std::istringstream lines(r.out);
      int count = 0;
      for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
      }
      EXPECT_GT(count, 0);
    } else {
      EXPECT_TRUE(std::regex_match(r.out, std::regex(k.out))) << r.out;
    }
    EXPECT_NE(r.err.find(k.in_err), std::string::npos) << r.err;
  }
}

// A spare or a node awaiting recheck given to swap serves no channel: most likely a mistake, so
// nothing changes unless --retire says to retire it (event retired).
TEST_F(ChannelctlTest, SwapOfAnIdleNodeRetiresItOnlyWithRetire) {
  const std::string idle = "198.51.100.9";
  const std::string refused = "channelctl: swap: ";
  struct Case {
    const char* label;
    std::int64_t status;
    std::vector<std::string> args;  // after "swap ADDR"
    const char* refuse;             // a trigger's timing; "" for none
    int exit_status;
    std::string out;
    std::string err;  // its start
    bool retired;
  } cases[] = {
      {"a spare", 0, {}, "", 1, "",
       idle + " serves no channel and is a spare (or awaiting recheck); nothing changed; add --retire to retire it\n", false},
      {"awaiting recheck", 2, {}, "", 1, "",
       idle + " serves no channel and is a spare (or awaiting recheck); nothing changed; add --retire to retire it\n", false},
      {"a spare, dry run", 0, {"--dry-run"}, "", 1, "",
       idle + " serves no channel and is a spare (or awaiting recheck); nothing changed; add --retire to retire it\n", false},
      {"a spare, --retire", 0, {"--retire"}, "", 0, idle + " retired; it served no channel\n", "", true},
      {"awaiting recheck, --retire first", 2, {"--retire"}, "", 0, idle + " retired; it served no channel\n", "", true},
      {"a spare, --retire, dry run", 0, {"--retire", "--dry-run"}, "", 0,
       "dry run: would retire " + idle + "\n" + idle + " retired; it served no channel\n", "", false},
      {"a spare, --retire, the write refused", 0, {"--retire"}, "BEFORE UPDATE ON node", 1, "", refused, false},
      {"the event refused", 0, {"--retire"}, "BEFORE INSERT ON node_event", 1, "", refused, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    reset();
    add_node("198.51.100.1", 0);
    add_node(idle, k.status);
    add_channel(cid(1), "c1", 1);
    add_route(cid(1), std::string("203.0.113.7"));
    if (*k.refuse != '\0') refuse(k.refuse);
    const std::string before = snapshot({c(1)});
    std::vector<std::string> args = {"swap"};
    if (std::string_view(k.label).find("first") != std::string_view::npos) {
      args.insert(args.end(), k.args.begin(), k.args.end());
      args.push_back(idle);
    } else {
      args.push_back(idle);
      args.insert(args.end(), k.args.begin(), k.args.end());
    }
    const auto r = ctl(args);
    EXPECT_EQ(r.exit_status, k.exit_status) << r.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << r.err;
    if (k.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    if (k.retired) {
      EXPECT_EQ(node_status(idle), 6);
      EXPECT_EQ(events(), std::vector<std::string>{"channelctl|" + host() + "|retired|" + idle + "|NULL|NULL|" + user_reason() +
                                                   "; it served no channel"});
    } else {
      EXPECT_EQ(snapshot({c(1)}), before) << "nothing changed";
    }
  }

  // --retire changes nothing in the swap of a node that serves channels, nor of one in use.
  reset();
  add_node("203.0.113.7", 1);
  add_node("203.0.113.8", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(1), "c1", 1);
  add_route(cid(1), std::string("203.0.113.7"));
  auto r = ctl({"swap", "203.0.113.7", "--retire"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "203.0.113.7 swapped for 198.51.100.1 in channels " + c(1) + "\n");
  r = ctl({"swap", "203.0.113.8", "--retire"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "203.0.113.8 retired; it served no channel\n");
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(recorded[0].find("|swapped|203.0.113.7|"), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[1].find("|retired_no_spare|203.0.113.8|"), std::string::npos) << recorded[1];
}

// One line per channel provisioned, with its nodes and ports; a channel that got fewer nodes than
// node_num says how many and why, and one that got none fails the run. A dry run prints its plan,
// then the same lines with the ports of its plan.
TEST_F(ChannelctlTest, ProvisionPrintsWhatEachChannelGot) {
  const std::string port = "(1[23]\\d{3})";
  const auto plan = [](const std::string& channel, const std::string& nodes, const std::string& ports) {
    return "dry run: would give channel " + channel + " nodes " + quoted(nodes) + " on ports " + ports + "\n";
  };
  const std::string E = kErr;
  struct Case {
    const char* label;
    std::int64_t node_num;
    int spares;
    std::function<void()> seed;
    std::vector<std::string> args;
    const char* refuse;
    bool redis_gone;
    int exit_status;
    std::string outcome;  // regular expressions
    std::string dry_run;  // "" where a dry run meets no fault
  } cases[] = {
      {"nothing to provision", 2, 2,
       [&] {
         add_channel(cid(1), "c1", 1);
         add_route(cid(1), std::string("203.0.113.7"));
         add_channel(cid(2), "c2", 0);
       },
       {}, "", false, 0, "nothing to provision\n" + E, "dry run: would provision no channel\nnothing to provision\n" + E},
      {"each channel its share, in turn", 2, 3, [&] { add_channel(cid(1), "c1", 1); add_channel(cid(2), "c2", 1); }, {}, "",
       false, 0,
       "provisioned channel " + c(1) + " with 2 nodes: 198\\.51\\.100\\.1:" + port + ",198\\.51\\.100\\.2:" + port +
           "\nprovisioned channel " + c(2) + " with 1 of 2 nodes \\(no spare left\\): 198\\.51\\.100\\.3:" + port + "\n" + E,
       plan(c(1), "198.51.100.1,198.51.100.2", port + "," + port) + plan(c(2), "198.51.100.3", port) + "provisioned channel " +
           c(1) + " with 2 nodes: 198\\.51\\.100\\.1:\\1,198\\.51\\.100\\.2:\\2\nprovisioned channel " + c(2) +
           " with 1 of 2 nodes \\(no spare left\\): 198\\.51\\.100\\.3:\\3\n" + E},
      {"one channel by id, though it has nodes", 1, 1,
       [&] {
         add_channel(cid(1), "c1", 1);
         add_route(cid(1), std::string("203.0.113.7"));
       },
       {c(1)}, "", false, 0, "provisioned channel " + c(1) + " with 1 node: 198\\.51\\.100\\.1:" + port + "\n" + E,
       plan(c(1), "198.51.100.1", port) + "provisioned channel " + c(1) + " with 1 node: 198\\.51\\.100\\.1:\\1\n" + E},
      {"no spare left", 2, 0, [&] { add_channel(cid(1), "c1", 1); }, {}, "", false, 1,
       E + "provisioned channel " + c(1) + " with 0 of 2 nodes \\(no spare left\\)\n",
       "dry run: would give channel " + c(1) + " a new key and no nodes\n" + E + "provisioned channel " + c(1) +
           " with 0 of 2 nodes \\(no spare left\\)\n"},
      {"a channel not in the inventory", 2, 2, [&] { add_channel(cid(1), "c1", 1); }, {c(9)}, "", false, 1,
       E + "channel " + c(9) + " is not in the inventory; nothing provisioned\n",
       E + "channel " + c(9) + " is not in the inventory; nothing provisioned\n"},
      {"an inactive channel", 2, 2, [&] { add_channel(cid(1), "c1", 0); }, {c(1)}, "", false, 1,
       E + "channel " + c(1) + " is not active \\(status 0\\); nothing provisioned\n",
       E + "channel " + c(1) + " is not active \\(status 0\\); nothing provisioned\n"},
      {"a grant refused", 2, 2, [&] { add_channel(cid(1), "c1", 1); }, {}, "BEFORE INSERT ON channel_node", false, 1,
       E + "provisioned channel " + c(1) + " with 0 of 2 nodes \\(a statement failed; see the log\\)\n", ""},
      {"the publication fails", 1, 1, [&] { add_channel(cid(1), "c1", 1); }, {}, "", true, 1,
       "provisioned channel " + c(1) + " with 1 node: 198\\.51\\.100\\.1:" + port + "\n" + E + "the route hashes of channels " +
           c(1) + " were not published: Redis [^\n]+\n",
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    reset(k.node_num, k.redis_gone ? std::to_string(murvo::testing::unused_local_port()) : "");
    for (int i = 1; i <= k.spares; ++i) add_node("198.51.100." + std::to_string(i), 0);
    k.seed();
    if (*k.refuse != '\0') refuse(k.refuse);
    const std::vector<std::string> hashes = {c(1), c(2)};
    const std::string before = snapshot(hashes);
    std::vector<std::string> args = {"provision"};
    args.insert(args.end(), k.args.begin(), k.args.end());

    if (!k.dry_run.empty()) {
      std::vector<std::string> dry_args = args;
      dry_args.push_back("--dry-run");
      const auto dry = ctl(dry_args);
      EXPECT_EQ(dry.exit_status, k.exit_status) << dry.err;
      EXPECT_TRUE(std::regex_match(both(dry), std::regex(k.dry_run))) << both(dry);
      EXPECT_EQ(snapshot(hashes), before) << "a dry run writes nothing";
    }

    const auto r = ctl(args);
    EXPECT_EQ(r.exit_status, k.exit_status) << r.err;
    EXPECT_TRUE(std::regex_match(both(r), std::regex(k.outcome))) << both(r);
    // The ports printed are those written.
    std::smatch printed;
    std::string out = r.out;
    while (std::regex_search(out, printed, std::regex("(198\\.51\\.100\\.\\d):(\\d+)"))) {
      const auto rows = db_.run("SELECT port FROM channel_node WHERE node_ip = ?", {printed[1].str()}).rows;
      ASSERT_EQ(rows.size(), 1u) << printed[1];
      EXPECT_EQ(rows[0][0], Value{printed[2].str()});
      out = printed.suffix();
    }
  }
}

// `published N channels (M route hashes)`: the active channels with a node, and the route hashes
// they write, each name once. A channel with no node keeps its hashes and is not counted.
TEST_F(ChannelctlTest, PublishCountsTheChannelsAndHashesItWrites) {
  const std::string a = domain("a.example"), b = domain("b.example");
  const std::string E = kErr;
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* before;  // a statement run on the seeded inventory; "" for none
    int exit_status;
    std::string outcome;  // regular expressions
    std::string dry_run;
    std::vector<std::string> written;  // the hashes that hold URLs afterwards
  } cases[] = {
      {"every active channel", {}, "", 0, "published 2 channels \\(4 route hashes\\)\n",
       "dry run: would publish channel " + c(1) + " to hashes " + quoted(a) + "," + quoted(b) + "," + c(1) +
           "\ndry run: would publish channel " + c(2) + " to hashes " + quoted(b) + "," + c(2) +
           "\ndry run: would leave the route hashes of channel " + c(3) +
           " as they are \\(no node to publish\\)\npublished 2 channels \\(4 route hashes\\)\n",
       {a, b, c(1), c(2)}},
      {"one channel", {c(1)}, "", 0, "published 1 channels \\(3 route hashes\\)\n",
       "dry run: would publish channel " + c(1) + " to hashes " + quoted(a) + "," + quoted(b) + "," + c(1) +
           "\npublished 1 channels \\(3 route hashes\\)\n",
       {a, b, c(1)}},
      {"one channel with no node", {c(3)}, "", 0, "published 0 channels \\(0 route hashes\\)\n",
       "dry run: would leave the route hashes of channel " + c(3) +
           " as they are \\(no node to publish\\)\npublished 0 channels \\(0 route hashes\\)\n",
       {}},
      {"no active channel", {}, "UPDATE channel_info SET status = 0", 0, "published 0 channels \\(0 route hashes\\)\n",
       "dry run: would publish no channel \\(none active\\)\npublished 0 channels \\(0 route hashes\\)\n", {}},
      {"a channel not in the inventory", {c(9)}, "", 1,
       E + "channel " + c(9) + " is not in the inventory; nothing published\n",
       E + "channel " + c(9) + " is not in the inventory; nothing published\n", {}},
      {"an inactive channel", {c(4)}, "", 1, E + "channel " + c(4) + " is not active \\(status 0\\); nothing published\n",
       E + "channel " + c(4) + " is not active \\(status 0\\); nothing published\n", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    reset();
    add_channel(cid(1), "c1", 1, a + "," + b);
    add_channel(cid(2), "c2", 1, b);
    add_channel(cid(3), "c3", 1);
    add_channel(cid(4), "c4", 0);
    for (int n : {1, 2, 4}) add_route(cid(n), std::string("203.0.113." + std::to_string(n)));
    if (*k.before != '\0') db_.run(k.before);
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    std::vector<std::string> dry_args = args;
    dry_args.push_back("--dry-run");

    for (const auto& [run, expected] : {std::pair{dry_args, k.dry_run}, std::pair{args, k.outcome}}) {
      SCOPED_TRACE(::testing::PrintToString(run));
      const auto r = ctl(run);
      EXPECT_EQ(r.exit_status, k.exit_status) << r.err;
      EXPECT_TRUE(std::regex_match(both(r), std::regex(k.exit_status == 0 ? expected + E : expected))) << both(r);
    }
    for (const std::string& h : {a, b, c(1), c(2), c(3), c(4)}) {
      const bool written = std::find(k.written.begin(), k.written.end(), h) != k.written.end();
      EXPECT_EQ(hash(h).size(), written ? 1u : 0u) << h;
    }
  }
}

// Starts from a small fleet in which nothing needs an operator as long as it has 6 spares, one
// more than the threshold of 5. A case can then spoil one thing and expect exactly one concern.
class ChannelctlStatusTest : public ChannelctlTest {
 protected:
  static constexpr const char* kInUse = "203.0.113.7";
  static constexpr const char* kRetired = "203.0.113.9";
  // `spares` spares, a node in use serving active channel 1, and inactive channel 2 without a
  // node (which nothing calls for), published.
  void seed(int spares) {
    reset();
    for (int i = 1; i <= spares; ++i) add_node("198.51.100." + std::to_string(i), 0);
    add_node(kInUse, 1);
    add_channel(cid(1), "c1", 1, domain("a.example"));
    add_route(cid(1), std::string(kInUse));
    add_channel(cid(2), "c2", 0);
    // Publishes from within the test process, so that the route hashes agree with the inventory
    // before a case changes either. Without it, missing hashes would count as a difference of
    // their own.
    make_node()->RsyncChannel();
  }
  nlohmann::json status_json(int expected_exit_status) {
    // Uses --check as well, so the exit status and the JSON come from the same run and can be held
    // against each other.
    const auto r = ctl({"status", "--json", "--check"});
    EXPECT_EQ(r.exit_status, expected_exit_status) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one JSON object:\n" << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
};

// --check: 0 when all is well, 3 when something needs an operator; without it, 0 either way.
TEST_F(ChannelctlStatusTest, CheckExitsWith3WhenSomethingNeedsAnOperator) {
  struct Case {
    const char* label;
    int spares;
    std::function<void()> after;  // after the publication
    std::vector<std::string> concerns;
  } cases[] = {
      {"all well", 6, [] {}, {}},
      {"5 spares", 5, [] {}, {"5 spares left, at or below 5"}},
      {"an active channel with no node", 6, [&] { add_channel(cid(3), "c3", 1); }, {"active channels with no node: " + c(3)}},
      {"a retired node in use", 6,
       [&] {
         add_node(kRetired, 6);
         add_route(cid(1), std::string(kRetired));
         make_node()->RsyncChannel();
       },
       {"retired node 203.0.113.9 still serves channels " + c(1)}},
      {"a retired node serving an inactive channel only", 6,
       [&] {
         add_node(kRetired, 6);
         add_route(cid(2), std::string(kRetired));
       },
       {}},
      {"a differing route hash", 6, [&] { set_hash(domain("a.example"), {{"url1", "stale"}}); },
       {"route hashes of channels " + c(1) + " differ from the inventory"}},
      {"a differing route hash, repair_routes = False", 6,
       [&] {
         set_hash(domain("a.example"), {{"url1", "stale"}});
         add_to_main("repair_routes = False");
       },
       {}},
      {"a row publication leaves out, repair_routes = False", 6,
       [&] {
         add_route(cid(1), std::string(kInUse), std::string("99999x"));
         add_to_main("repair_routes = False");
       },
       {"channel_node rows left out of the route hashes of channels " + c(1)}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    seed(k.spares);
    k.after();
    const int expected = k.concerns.empty() ? 0 : 3;

    const auto plain = ctl({"status"});
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    const auto checked = ctl({"status", "--check"});
    EXPECT_EQ(checked.exit_status, expected) << checked.err;
    EXPECT_EQ(plain.out, checked.out);
    std::string last = "all well";
    if (!k.concerns.empty()) {
      last = "needs an operator: ";
      for (std::size_t i = 0; i < k.concerns.size(); ++i) last += (i == 0 ? "" : "; ") + k.concerns[i];
    }
    EXPECT_NE(plain.out.find("\n" + last + "\n"), std::string::npos) << plain.out;
    EXPECT_EQ(status_json(expected)["needs_operator"], nlohmann::json(k.concerns));
  }
}

// Without Redis, status cannot compare the route hashes: it fails (exit 1), whatever
// repair_routes says.
TEST_F(ChannelctlStatusTest, WithoutRedisCannotFindOut) {
  seed(6);
  write_config(3, std::to_string(murvo::testing::unused_local_port()));
  for (const bool repaired : {true, false}) {
    SCOPED_TRACE(repaired ? "repair_routes = True" : "repair_routes = False");
    if (!repaired) add_to_main("repair_routes = False");
    const auto r = ctl({"status", "--check"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
  }
}

// With the repair off the hashes are still compared, and those that differ listed: the operator
// sees what the front end left, though it calls for no one.
TEST_F(ChannelctlStatusTest, ComparesTheRouteHashesWhenTheRepairIsOff) {
  seed(6);
  set_hash(domain("a.example"), {{"url1", "stale"}});
  add_to_main("repair_routes = False");
  const auto r = ctl({"status", "--check"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nroute hashes: 2 compared, 1 differs: channel " + c(1) + ": hash " + domain("a.example") +
                       ": url1 differs (repair_routes = False: the front end writes them)\n"),
            std::string::npos)
      << r.out;
  const nlohmann::json status = status_json(0);
  EXPECT_EQ(status["route_hashes"]["differing"].size(), 1u) << status.dump();
  EXPECT_EQ(status["route_hashes"]["repaired_by_watchdog"], false);
}

// The rows publication leaves out are listed, each with why.
TEST_F(ChannelctlStatusTest, ListsTheRowsPublicationLeavesOut) {
  seed(6);
  add_route(cid(1), std::string("203.0.113.8 "), std::string("12001"));
  add_route(cid(1), std::string(kInUse), std::string(""));
  const auto r = ctl({"status"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nchannel_node rows left out of the route hashes: channel " + c(1) +
                       " node_ip '203.0.113.8 ' port '12001': an address with a blank or a control character; channel " +
                       c(1) + " node_ip '203.0.113.7' port '': port is not a whole number from 1 to 65535\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nroute hashes: 2 compared, none differs\n"), std::string::npos) << r.out;
  const nlohmann::json left_out = status_json(3)["rows_left_out"];
  ASSERT_EQ(left_out.size(), 2u) << left_out.dump();
  EXPECT_EQ(left_out[0], nlohmann::json({{"channel_id", cid(1)},
                                         {"row", "node_ip '203.0.113.8 ' port '12001'"},
                                         {"why", "an address with a blank or a control character"}}));
}

TEST_F(ChannelctlStatusTest, ShowsTheFleetAtAGlance) {
  seed(2);
  add_node("203.0.113.8", 1);
  add_node("203.0.113.6", 2);
  add_node(kRetired, 6);
  add_channel(cid(3), "c3", 1);  // with no node
  add_channel(cid(4), "c4", 1);
  add_route(cid(4), std::string(kRetired));
  add_route(cid(4), std::string("203.0.113.8"));
  make_node()->RsyncChannel(cid(4));
  set_hash(c(1), {{"url1", "stale"}, {"extra", "x"}});
  add_event("2025-03-01 10:00:00.000", "channelnode", "guard_held", Value{}, Value{}, Value{}, "the oldest, not shown");
  for (int i = 1; i <= 4; ++i) {
    add_event("2025-03-01 10:00:0" + std::to_string(i) + ".000", "channelnode", "guard_held", Value{}, Value{}, Value{},
              "9 of 10");
  }
  add_event("2025-03-01 10:00:05.000", "channelctl", "swapped", std::string(kRetired), std::string("203.0.113.8"),
            std::string("[" + c(4) + "," + c(1) + "]"), "channelctl alice");

  const auto r = ctl({"status"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "nodes: 2 spare, 2 in use, 1 awaiting recheck, 1 retired\n"
                   "spares left: 2 (low at 5 or fewer)\n"
                   "active channels: 3\n"
                   "active channels with no node: " + c(3) + "\n"
                   "active channels served by a retired node: " + c(4) + " by 203.0.113.9\n"
                   "route hashes: 3 compared, 1 differs: channel " + c(1) + ": hash " + c(1) +
                       ": url1 differs, extra field extra\n"
                   "channel_node rows left out of the route hashes: none\n"
                   "last events:\n"
                   "  2025-03-01 10:00:05.000 channelctl@h swapped 203.0.113.9 -> 203.0.113.8 channels " + c(1) + "," + c(4) +
                       ": channelctl alice\n"
                   "  2025-03-01 10:00:04.000 channelnode@h guard_held: 9 of 10\n"
                   "  2025-03-01 10:00:03.000 channelnode@h guard_held: 9 of 10\n"
                   "  2025-03-01 10:00:02.000 channelnode@h guard_held: 9 of 10\n"
                   "  2025-03-01 10:00:01.000 channelnode@h guard_held: 9 of 10\n"
                   "needs an operator: 2 spares left, at or below 5; active channels with no node: " + c(3) +
                       "; retired node 203.0.113.9 still serves channels " + c(4) + "; route hashes of channels " + c(1) +
                       " differ from the inventory\n");

  const nlohmann::json status = status_json(3);
  nlohmann::json expected = {
      {"nodes", {{"spare", 2}, {"in_use", 2}, {"awaiting_recheck", 1}, {"retired", 1}}},
      {"spares_left", 2},
      {"low_spare_threshold", 5},
      {"active_channels", 3},
      {"channels_without_node", {cid(3)}},
      {"channels_served_by_retired_nodes", {{{"node_ip", kRetired}, {"channels", {cid(4)}}}}},
      {"route_hashes",
       {{"channels_compared", 2},
        {"hashes_compared", 3},
        {"differing",
         {{{"channel_id", cid(1)},
           {"hashes", {{{"hash", c(1)}, {"kind", "fields"}, {"fields", "url1 differs, extra field extra"}}}}}}},
        {"repaired_by_watchdog", true}}},
      {"rows_left_out", nlohmann::json::array()},
      {"needs_operator", status.value("needs_operator", nlohmann::json())},
  };
  nlohmann::json events = status.value("last_events", nlohmann::json());
  ASSERT_EQ(events.size(), 5u) << status.dump();
  EXPECT_EQ(events[0]["channels"], nlohmann::json({cid(4), cid(1)})) << "the channels as the event holds them";
  EXPECT_EQ(events[0]["reason"], "channelctl alice");
  nlohmann::json rest = status;
  rest.erase("last_events");
  EXPECT_EQ(rest, expected) << rest.dump(2);
  EXPECT_EQ(status["needs_operator"].size(), 4u);

  // The nodes a status has never seen are counted under their code.
  db_.run("UPDATE node SET status = 7 WHERE ip = '203.0.113.6'");
  EXPECT_EQ(status_json(3)["nodes"], nlohmann::json({{"spare", 2}, {"in_use", 2}, {"awaiting_recheck", 0}, {"retired", 1},
                                                     {"status_7", 1}}));
  const auto text = ctl({"status"});
  EXPECT_EQ(text.out.rfind("nodes: 2 spare, 2 in use, 1 retired, 1 with status 7\n", 0), 0u) << text.out;
}

}  // namespace
}  // namespace channelnode
