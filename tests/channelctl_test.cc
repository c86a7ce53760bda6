// channelctl as an operator runs it: the real binary in a folder holding config.conf and
// logging.conf, against the real MariaDB and Redis servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include "channelnode/audit_trail.h"
#include "common/text_render.h"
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
    db_.run("INSERT INTO node_event (at, actor, host, event, node_ip, spare_ip, channels, reason) VALUES (?, ?, 'h', ?, ?, ?, ?, ?)",
            {at, actor, event, node_ip, spare_ip, channels, reason});
  }
  // The ids of history's output, in its order; every line must be one JSON object.
  std::vector<std::int64_t> history_ids(const std::string& out) {
    std::vector<std::int64_t> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto object = nlohmann::json::parse(line, nullptr, false);
      if (!object.is_object() || !object.contains("id")) {
        ADD_FAILURE() << "not a JSON object with an id: " << line;
        continue;
      }
      ids.push_back(object["id"].get<std::int64_t>());
    }
    return ids;
  }
  std::string user_reason() const { return "channelctl " + effective_user(); }
  std::string host() const { return AuditTrail("channelctl").host(); }
};

TEST_F(ChannelctlTest, HelpDocumentsEverySubcommand) {
  const auto r = ctl({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* usage : {"channelctl provision [CHANNEL_ID]", "channelctl publish [CHANNEL_ID]", "channelctl swap NODE_ADDRESS",
                            "channelctl info [--id N] [--name NAME] [--project P]", "channelctl key [--baolu 0|1]",
                            "channelctl history [--node ADDR] [--channel ID] [--limit N]", "--dry-run", "max_swap_share",
                            "node_event", "never held"}) {
    EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
  }
}

TEST_F(ChannelctlTest, UsageErrorsExitWith64) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"provision", "twelve"}, {"publish", "1", "2"}, {"swap"}, {"swap", "http://node.example"},
      {"info", "--id"}, {"info", "--colour", "red"}, {"key", "--baolu", "2"},
      {"history", "--limit", "0"}, {"history", "--limit", "ten"}, {"history", "--channel", "x"}, {"history", "--node"},
      {"history", "--node", ""}, {"history", "--colour", "red"}, {"info", "--dry-run"}, {"key", "--dry-run"},
      {"history", "--dry-run"}, {"swap", "--dry-run"},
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
  EXPECT_EQ(events(), std::vector<std::string>{"channelctl|" + host() + "|provisioned|" + first + "|NULL" + channels + user_reason()});

  redis_.del(std::to_string(cid(1)));
  r = ctl({"publish", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(hash(std::to_string(cid(1))).size(), 1u);

  r = ctl({"swap", first});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(node_status(first), 6);
  const auto now = hash(std::to_string(cid(1)));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].second.find(first), std::string::npos) << "the route no longer names the failed node";
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1], "channelctl|" + host() + "|swapped|" + first + "|" + second + channels + user_reason());
}

// Newest first by the database's clock (insertion order within one millisecond), one JSON
// object per line, keys in column order, the channels as an array.
TEST_F(ChannelctlTest, HistoryFiltersByNodeAndChannelNewestFirst) {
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
  EXPECT_EQ(r.out,
            "{\"id\":4,\"at\":\"2025-03-01 10:00:02.000\",\"actor\":\"channelctl\",\"host\":\"h\",\"event\":\"provisioned\","
            "\"node_ip\":\"203.0.113.7\",\"spare_ip\":null,\"channels\":[15],\"reason\":\"channelctl alice\"}\n"
            "{\"id\":3,\"at\":\"2025-03-01 10:00:02.000\",\"actor\":\"channelnode\",\"host\":\"h\",\"event\":\"guard_held\","
            "\"node_ip\":null,\"spare_ip\":null,\"channels\":null,\"reason\":\"9 of 10\"}\n"
            "{\"id\":2,\"at\":\"2025-03-01 10:00:01.000\",\"actor\":\"murvonode\",\"host\":\"h\",\"event\":\"retired_no_spare\","
            "\"node_ip\":\"203.0.113.8\",\"spare_ip\":null,\"channels\":[120],\"reason\":\"probe\"}\n");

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
  const auto snapshot = [&] {
    std::string out;
    for (const char* sql : {"SELECT * FROM node ORDER BY ip", "SELECT * FROM channel_node ORDER BY id",
                            "SELECT * FROM channel_info ORDER BY channel_id", "SELECT * FROM node_event ORDER BY id"}) {
      out += murvo::render(murvo::db::to_rows(db_.run(sql))) + "\n";
    }
    for (const auto& h : hashes) out += h + ": " + ::testing::PrintToString(hash(h)) + "\n";
    return out;
  };
  const std::string before = snapshot();
  const std::string c1 = std::to_string(cid(1)), c2 = std::to_string(cid(2)), c3 = std::to_string(cid(3));
  const std::string quiet_logging = [] {
    std::string conf = murvo::testing::logging_conf_to_file("murvo.log");
    conf.replace(conf.find("main=DEBUG"), 10, "main=WARN");
    return conf;
  }();

  struct Case {
    std::vector<std::string> args;
    std::string plan;  // a regular expression for standard output
    bool quiet;        // logging.conf leaves info records out
  } cases[] = {
      {{"swap", failed, "--dry-run"}, "dry run: would swap 203\\.0\\.113\\.7 for 198\\.51\\.100\\.1 in channels " + c1 + "," + c2 + "\n",
       false},
      {{"swap", "--dry-run", failed}, "dry run: would swap 203\\.0\\.113\\.7 for 198\\.51\\.100\\.1 in channels " + c1 + "," + c2 + "\n",
       true},
      {{"provision", "--dry-run"},
       "dry run: would give channel " + c3 + " nodes 198\\.51\\.100\\.1,198\\.51\\.100\\.2 on ports 1[23]\\d{3},1[23]\\d{3}\n", false},
      {{"provision", c1, "--dry-run"},
       "dry run: would give channel " + c1 + " nodes 198\\.51\\.100\\.1,198\\.51\\.100\\.2 on ports 1[23]\\d{3},1[23]\\d{3}\n", true},
      {{"publish", "--dry-run"},
       "dry run: would publish channel " + c1 + " to hashes " + std::regex_replace(d1, std::regex("\\."), "\\.") + "," + c1 +
           "\ndry run: would publish channel " + c2 + " to hashes " + c2 + "\ndry run: would publish channel " + c3 +
           " to hashes " + c3 + "\n",
       false},
      {{"publish", std::to_string(cid(4)), "--dry-run"}, "dry run: would publish no channel \\(none active\\)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    dir_.write("logging.conf", c.quiet ? quiet_logging : murvo::testing::logging_conf_to_file("murvo.log"));
    dir_.write("murvo.log", "");
    const auto r = ctl(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.plan))) << r.out;
    EXPECT_EQ(snapshot(), before);
    const std::string log = dir_.read("murvo.log");
    if (c.quiet) EXPECT_EQ(log.find("INFO"), std::string::npos) << "the log keeps its level:\n" << log;
    else EXPECT_NE(log.find("INFO  dry run: "), std::string::npos) << log;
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
    EXPECT_EQ(r.out.size(), length + 1);
  }
}

TEST_F(ChannelctlTest, FailuresExitWithOneAndOneLine) {
  add_channel(cid(1), "c1", 1);
  write_config(1, "not-a-port");
  auto r = ctl({"publish", std::to_string(cid(1))});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("channelctl: publish: ", 0), 0u) << r.err;

  write_config(1);
  db_.run("DROP TABLE channel_info");
  r = ctl({"info"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "channelctl: info: 1 statement(s) failed; see the log\n");
}

}  // namespace
}  // namespace channelnode
