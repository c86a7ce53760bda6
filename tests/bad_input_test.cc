// Texts that hold quotes, backslashes, SQL, wildcards, blanks, Chinese, emoji and lengths up to the
// column widths, as node addresses, channel names, projects and domains: every operation must
// store, match and publish them exactly as written, byte for byte (but for an address with a
// blank, which publication leaves out), and no statement may change because of them. Rows with NULL or empty columns take the node manager's defined way through
// swap, provisioning and channelctl.
#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inventory/channel_node.h"
#include "inventory/unusable_rows.h"
#include "murvonode/scheduler.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using murvo::testing::run_process;

std::string text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return "";
}

// `count` characters (code points, which is what the column widths count) cycled from `pieces`.
std::string characters(std::size_t count, const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += pieces[i % pieces.size()];
  return out;
}

std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// One awkward text in every role, and a decoy that a comparison which is not exact (a LIKE
// pattern, letter case folded, characters outside the basic plane all weighed alike, an escape
// taken as syntax) would take for it. Every channel text holds `marker`, unique to the test process,
// so the domains (Redis keys) of parallel test processes never meet.
struct Case {
  const char* label;
  std::string address;  // node.ip (64 characters at most) and channel_node.node_ip
  std::string text;     // channel_name, project (255 at most) and domain
  std::string decoy_address;
  std::string decoy_text;
  // False where the address holds a blank: publication leaves such a row out.
  bool published = true;
  bool decoy_published = true;
};

std::vector<Case> awkward_cases(const std::string& marker) {
  const std::size_t fill = 255 - marker.size();
  std::vector<Case> cases = {
      {"single quote", "node'1", "it's {}", "node1", "its {}"},
      {"double quote", "node\"1\"", "say \"hi\" {}", "node\"1", "say hi {}"},
      {"backslashes", "node\\1\\'", "back\\slash \\' \\\\ {}", "node\\\\1\\\\'", "backslash {}"},
      {"statement", "'; DROP TABLE node; --", "x'); DROP TABLE channel_info; -- {}", "DROP", "x {}", false},
      {"percent", "10.0.%", "100% {}", "10.0.x9", "100 percent {}"},
      {"underscore", "10.0.0._", "c_1 {}", "10.0.0.x", "cX1 {}"},
      {"blanks", " 10.0.0.1  in ner ", "  lead {}  inner  trail  ", "10.0.0.1  in ner ", "lead {}  inner  trail  ", false, false},
      {"chinese", "节点一", "频道{}一", "节点二", "频道{}二"},
      {"emoji", "🚀节点😀", "频道{}🎉", "🛸节点🎈", "频道{}🎈"},
      {"letter case", "Node-A", "Channel-{}-A", "node-a", "channel-{}-a"},
      {"url form", "http://例子.example/p?q='1'&r=\"2\"%_ A", "url {} 频道", "http://例子.example/p?q='1'&r=\"2\"%_ a",
       "URL {} 频道", false, false},
      {"url form without blanks", "http://例子.example/p?q='1'&r=\"2\"%_A", "url2 {} 频道",
       "http://例子.example/p?q='1'&r=\"2\"%_a", "URL2 {} 频道"},
      {"widest", characters(64, {"节", "😀", "a", "'"}), marker + characters(fill, {"频", "🚀", "\"", "\\", " ", "%", "_"}),
       characters(64, {"节", "🎈", "a", "'"}), marker + characters(fill, {"频", "🛸", "\"", "\\", " ", "%", "_"})},
  };
  for (Case& c : cases) {
    for (std::string* text : {&c.text, &c.decoy_text}) {
      if (const auto at = text->find("{}"); at != std::string::npos) text->replace(at, 2, marker);
    }
  }
  return cases;
}

std::string channel_url(const std::string& ip, const std::string& port, const std::string& project,
                        const std::string& key, const std::string& name) {
  if (ip.rfind("http", 0) == 0) return ip + "/?channelCode=" + name;
  return "http://" + ip + ":" + port + "/" + project + ".html?k=" + key + "&channelCode=" + name;
}

class BadInputTest : public murvo::testing::NodeManagerTest {
 protected:
  BadInputTest() {
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    forget_logged_unusable_rows();
  }

  murvo::testing::ProcessResult ctl(std::vector<std::string> args) {
    return run_process(MURVO_CHANNELCTL_BIN, std::move(args), dir_.path(), std::chrono::seconds(60));
  }

  struct Route {
    std::string node_ip, port, project;
  };
  std::vector<Route> routes_of(std::int64_t channel) {
    std::vector<Route> out;
    for (const auto& r : db_.run("SELECT node_ip, port, project FROM channel_node WHERE channel_id = ? ORDER BY id", {channel}).rows) {
      out.push_back({text_of(r[0]), text_of(r[1]), text_of(r[2])});
    }
    return out;
  }

  // The route hash a channel's rows make, built here from a plain read of the rows.
  Fields expected_hash(std::int64_t channel) {
    const auto info = db_.run("SELECT channel_key, channel_name FROM channel_info WHERE channel_id = ?", {channel});
    const std::string key = text_of(info.rows.at(0)[0]), name = text_of(info.rows.at(0)[1]);
    Fields fields;
    for (const Route& r : routes_of(channel)) {
      fields.emplace_back("url" + std::to_string(fields.size() + 1), channel_url(r.node_ip, r.port, r.project, key, name));
    }
    std::sort(fields.begin(), fields.end());
    return fields;
  }

  // The channel's hash and its domain's hash (the domain holds no comma) list what its rows say;
  // unless its one row's address holds a blank: then it is left out, and the hashes stay empty.
  void expect_published(std::int64_t channel, const std::string& domain_name, bool published = true) {
    if (!published) {
      EXPECT_TRUE(hash(std::to_string(channel)).empty());
      EXPECT_TRUE(hash(domain_name).empty()) << "hash named " << domain_name;
      EXPECT_EQ(count_errors_containing("channel " + std::to_string(channel) + ": channel_node row node_ip '"), 1)
          << log_.dump();
      return;
    }
    const Fields expected = expected_hash(channel);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(hash(std::to_string(channel)), expected);
    EXPECT_EQ(hash(domain_name), expected) << "hash named " << domain_name;
  }

  void expect_tables_intact(std::int64_t nodes, std::int64_t channels, std::int64_t routes) {
    const auto count = [&](const std::string& sql) { return std::get<std::int64_t>(db_.run(sql).rows.at(0).at(0)); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" + db_.name() + "'"), 5)
        << "node, channel_info, channel_node, node_event and lease, and no other";
    EXPECT_EQ(count("SELECT COUNT(*) FROM node"), nodes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_info"), channels);
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_node"), routes);
  }

  std::int64_t id(std::size_t i) const { return cid(static_cast<int>(i)); }
  std::int64_t decoy_id(std::size_t i) const { return cid(100 + static_cast<int>(i)); }

  // Every case and its decoy a channel of its own, each provisioned with the one spare there is
  // at that moment: its own address. Checks what provisioning stored and published.
  std::unique_ptr<ChannelNode> provision_cases() {
    write_config(1);
    auto node = make_node();
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      const Case& c = cases_[i];
      SCOPED_TRACE(c.label);
      EXPECT_LE(code_points(c.address), 64u);
      EXPECT_LE(code_points(c.text), 255u);
      for (const auto& name : {c.text, c.decoy_text}) redis_.del(name);
      add_channel(id(i), c.text, 1, c.text, Value{}, c.text);
      add_channel(decoy_id(i), c.decoy_text, 1, c.decoy_text, Value{}, c.decoy_text);
      add_node(c.address, 0);
      node->InitNode(id(i));
      add_node(c.decoy_address, 0);
      node->InitNode(decoy_id(i));
      const auto routes = routes_of(id(i));
      EXPECT_EQ(routes.size(), 1u);
      if (routes.size() != 1) continue;
      EXPECT_EQ(routes[0].node_ip, c.address);
      EXPECT_EQ(routes[0].project, c.text);
      EXPECT_EQ(node_status(c.address), 1);
      EXPECT_EQ(routes_of(decoy_id(i)).at(0).node_ip, c.decoy_address);
      expect_published(id(i), c.text, c.published);
      expect_published(decoy_id(i), c.decoy_text, c.decoy_published);
    }
    EXPECT_EQ(code_points(cases_.back().address), 64u) << "the widest case fills node.ip";
    EXPECT_EQ(code_points(cases_.back().text), 255u) << "the widest case fills channel_name and project";
    const auto n = static_cast<std::int64_t>(cases_.size());
    expect_tables_intact(2 * n, 2 * n, 2 * n);
    return node;
  }

  std::int64_t count_errors_containing(const std::string& part) {
    const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(part) != e.npos; });
  }

  const std::vector<Case> cases_ = awkward_cases(std::to_string(id_base_));
};

TEST_F(BadInputTest, ProvisioningPublicationAndLookUpsKeepEveryTextAsWritten) {
  const auto node = provision_cases();

  // Publication of every channel rebuilds the same hashes.
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    for (const auto& name : {cases_[i].text, cases_[i].decoy_text, std::to_string(id(i)), std::to_string(decoy_id(i))}) {
      redis_.del(name);
    }
  }
  node->RsyncChannel();
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    SCOPED_TRACE(cases_[i].label);
    expect_published(id(i), cases_[i].text, cases_[i].published);
    expect_published(decoy_id(i), cases_[i].decoy_text, cases_[i].decoy_published);
  }

  // Look-ups find exactly the channel named, never its decoy.
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.label);
    for (const auto& rows : {node->get_channel_info(std::nullopt, c.text), node->get_channel_info(std::nullopt, std::nullopt, c.text)}) {
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->size(), 1u);
      if (rows->size() != 1) continue;
      EXPECT_EQ(rows->front().at("channel_id"), Value{id(i)});
      EXPECT_EQ(rows->front().at("channel_name"), Value{c.text});
      EXPECT_EQ(rows->front().at("project"), Value{c.text});
      EXPECT_EQ(rows->front().at("domain"), Value{c.text});
    }
  }
  EXPECT_EQ(node->failed_statements(), 0u) << log_.dump();

  // The probe scheduler's read queues every address as stored, each distinct text once, but for
  // trailing blanks, which the database ignores when it compares (the node's own address is
  // probed), and addresses with any other blank or control character, which make no health page.
  murvonode::Settings settings;
  settings.db_host = db_.params().host;
  settings.db_port = db_.params().port;
  settings.db_user = db_.params().user;
  settings.db_passwd = db_.params().password;
  settings.db_name = db_.params().database;
  murvonode::Scheduler scheduler(settings, time_, [](const std::string&, std::int64_t) {});
  ASSERT_TRUE(scheduler.check_run());
  std::multiset<std::string> queued, stored;
  while (auto a = scheduler.queue().take(std::chrono::milliseconds(0))) queued.insert(*a);
  for (const Case& c : cases_) {
    for (std::string address : {c.address, c.decoy_address}) {
      while (!address.empty() && address.back() == ' ') address.pop_back();
      const bool probed = std::none_of(address.begin(), address.end(), [](char ch) {
        return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F;
      });
      if (probed && !address.empty()) stored.insert(address);
    }
  }
  EXPECT_EQ(queued, stored);

  // channelctl info prints every channel with its texts byte for byte, and finds one by its name.
  const auto r = ctl({"info"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::map<std::int64_t, nlohmann::json> printed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto object = nlohmann::json::parse(line);
    printed[object.at("channel_id").get<std::int64_t>()] = object;
  }
  ASSERT_EQ(printed.size(), cases_.size() * 2);
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    SCOPED_TRACE(cases_[i].label);
    for (const auto& [channel, text] : {std::pair{id(i), cases_[i].text}, std::pair{decoy_id(i), cases_[i].decoy_text}}) {
      const nlohmann::json& object = printed[channel];
      for (const char* column : {"channel_name", "project", "domain"}) EXPECT_EQ(object.value(column, ""), text) << column;
    }
    if (std::string_view(cases_[i].label) != "statement" && std::string_view(cases_[i].label) != "emoji") continue;
    const auto by_name = ctl({"info", "--name", cases_[i].text});
    ASSERT_EQ(by_name.exit_status, 0) << by_name.err;
    ASSERT_EQ(std::count(by_name.out.begin(), by_name.out.end(), '\n'), 1) << by_name.out;
    EXPECT_EQ(nlohmann::json::parse(by_name.out).at("channel_id").get<std::int64_t>(), id(i));
  }
}

TEST_F(BadInputTest, WatchdogReadsAndSwapsTreatEveryTextAsData) {
  const auto node = provision_cases();
  const auto n = static_cast<std::int64_t>(cases_.size());

  // The watchdog reads every address and probes none of them: none is a dotted IPv4 address.
  std::ostringstream up;
  Options watchdog;
  watchdog.watchdog.up_output = &up;
  auto dog = make_node(watchdog);
  dog->Checknode();
  db_.run("UPDATE node SET status = 2");
  dog->checkbadip();
  EXPECT_EQ(up.str(), "");
  EXPECT_EQ(dog->failed_statements(), 0u);
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.label);
    for (const auto& address : {c.address, c.decoy_address}) {
      EXPECT_EQ(node_status(address), 2);
      EXPECT_EQ(count_errors_containing("Checknode: '" + address + "' is not an IPv4 address"), 1);
      EXPECT_EQ(count_errors_containing("http://" + address + ":12000/check.html: '" + address + "' is not an IPv4 address"), 1);
    }
  }
  db_.run("UPDATE node SET status = 1");

  // Swaps move exactly the rows of the address named, to a spare, on the same port; the decoy
  // stays where it is. One goes through channelctl, with the address as its argument.
  for (std::int64_t i = 1; i <= n; ++i) add_node("198.51.100." + std::to_string(i), 0);
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.label);
    const auto port = routes_of(id(i)).at(0).port;
    if (std::string_view(c.label) == "statement") {
      const auto r = ctl({"swap", c.address});
      EXPECT_EQ(r.exit_status, 0) << r.err;
    } else {
      node->UpdateUrl(c.address);
    }
    const auto routes = routes_of(id(i));
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].node_ip.rfind("198.51.100.", 0), 0u) << routes[0].node_ip;
    EXPECT_EQ(routes[0].port, port);
    EXPECT_EQ(node_status(c.address), 6);
    EXPECT_EQ(routes_of(decoy_id(i)).at(0).node_ip, c.decoy_address);
    EXPECT_EQ(node_status(c.decoy_address), 1);
    expect_published(id(i), c.text);  // now on the spare
    expect_published(decoy_id(i), c.decoy_text, c.decoy_published);
  }
  expect_tables_intact(3 * n, 2 * n, 2 * n);
  EXPECT_EQ(node->failed_statements(), 0u) << log_.dump();
}

TEST_F(BadInputTest, TextsLongerThanTheirColumnWriteNothingAndMatchNothing) {
  add_node("10.0.0.1", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(1), "c1", 1);
  const std::string beyond_address(100, 'a');  // wider than node.ip, within channel_node.node_ip
  add_route(cid(1), std::string("10.0.0.1"), std::string("12001"));
  add_route(cid(1), beyond_address, std::string("12002"));
  auto node = make_node();

  // A statement of the caller's that would store a name one character too wide fails whole:
  // logged with the server's reason, and neither of its rows is written.
  const std::string too_wide = characters(256, {"长"});
  node->update_table("INSERT INTO channel_info (channel_id, channel_name, status) VALUES (" + std::to_string(cid(2)) +
                     ", 'fits', 1), (" + std::to_string(cid(3)) + ", '" + too_wide + "', 1)");
  EXPECT_EQ(node->failed_statements(), 1u);
  EXPECT_EQ(count_errors_containing("Data too long for column 'channel_name'"), 1) << log_.dump();
  EXPECT_EQ(std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM channel_info").rows.at(0).at(0)), 1);

  // Values wider than the column they are compared with find nothing; the spare a swap claimed
  // for such an address goes back, and nothing is retired.
  const std::string beyond_everything(300, 'a');
  auto rows = node->get_channel_info(std::nullopt, beyond_everything);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  node->UpdateUrl(beyond_everything);
  EXPECT_EQ(node_status("198.51.100.1"), 0);
  const auto r = ctl({"swap", beyond_everything});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.err, beyond_everything + " is not in the inventory; nothing changed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(node_status("198.51.100.1"), 0);
  const auto info = ctl({"info", "--project", beyond_everything});
  EXPECT_EQ(info.exit_status, 0) << info.err;
  EXPECT_EQ(info.out, "");

  // An address that fits channel_node but no node row is still swapped out of its channel.
  node->UpdateUrl(beyond_address);
  const auto routes = db_.run("SELECT node_ip FROM channel_node WHERE port = '12002'").rows;
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0][0], Value{std::string("198.51.100.1")});
  EXPECT_EQ(node_status("198.51.100.1"), 1);
  EXPECT_EQ(node->failed_statements(), 1u);
}

TEST_F(BadInputTest, RowsWithNullOrEmptyColumnsThroughSwapProvisioningAndChannelctl) {
  db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
          "VALUES (?, NULL, NULL, 1, NULL, NULL, NULL)",
          {cid(1)});
  add_node("10.0.0.1", 1);
  add_node("198.51.100.1", 0);
  add_route(cid(1), std::string("10.0.0.1"), Value{}, Value{});
  add_route(cid(1), Value{}, std::string("12002"));
  add_route(cid(1), std::string(""), std::string("12003"));
  add_route(cid(1), std::string("10.0.0.1"), std::string("12004"), std::string(""));

  const auto info = ctl({"info", "--id", std::to_string(cid(1))});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_EQ(info.out, "{\"channel_id\":" + std::to_string(cid(1)) +
                          ",\"channel_name\":null,\"project\":null,\"status\":1,\"is_baolu\":null,\"domain\":null}\n");

  // The swap moves the rows of the address, NULL port and all, and leaves the rows without one;
  // the publication leaves out those and the one with no port, and writes the channel's NULL
  // texts as empty ones.
  auto r = ctl({"swap", "10.0.0.1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto rows = db_.run("SELECT node_ip, port, project FROM channel_node WHERE channel_id = ? ORDER BY id", {cid(1)}).rows;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<Value>{std::string("198.51.100.1"), Value{}, Value{}}));
  EXPECT_EQ(rows[1], (std::vector<Value>{Value{}, std::string("12002"), std::string("proj")}));
  EXPECT_EQ(rows[2], (std::vector<Value>{std::string(""), std::string("12003"), std::string("proj")}));
  EXPECT_EQ(rows[3], (std::vector<Value>{std::string("198.51.100.1"), std::string("12004"), std::string("")}));
  EXPECT_EQ(node_status("10.0.0.1"), 6);
  const Fields published = {{"url1", "http://198.51.100.1:12004/.html?k=&channelCode="}};
  EXPECT_EQ(hash(std::to_string(cid(1))), published);
  const std::string log = dir_.read("murvo.log");
  const auto lines_with = [&](const std::string& part) {
    std::int64_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  // The address served the channel on two rows, so the channel was published twice; each row
  // left out is logged once.
  const std::string row = "ERROR channel " + std::to_string(cid(1)) + ": channel_node row ";
  EXPECT_EQ(lines_with(row + "node_ip NULL port '12002' left out: empty or NULL node_ip"), 1) << log;
  EXPECT_EQ(lines_with(row + "node_ip '' port '12003' left out: empty or NULL node_ip"), 1) << log;
  EXPECT_EQ(lines_with(row + "node_ip '198.51.100.1' port NULL left out: port is not a whole number from 1 to 65535"), 1)
      << log;
  EXPECT_EQ(lines_with("ERROR channel " + std::to_string(cid(1)) + ": channel_key or channel_name is NULL"), 2) << log;

  r = ctl({"publish", std::to_string(cid(1))});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(hash(std::to_string(cid(1))), published);

  // Provisioning a channel whose project and flag are NULL: a row with a NULL project, a long key.
  db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
          "VALUES (?, 'c2', NULL, 1, NULL, NULL, '')",
          {cid(2)});
  add_node("198.51.100.2", 0);
  r = ctl({"provision", std::to_string(cid(2))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto provisioned = db_.run("SELECT node_ip, port, project FROM channel_node WHERE channel_id = ?", {cid(2)}).rows;
  ASSERT_EQ(provisioned.size(), 1u);
  EXPECT_EQ(provisioned[0][0], Value{std::string("198.51.100.2")});
  EXPECT_EQ(provisioned[0][2], Value{});
  const std::string key = text_of(db_.run("SELECT channel_key FROM channel_info WHERE channel_id = ?", {cid(2)}).rows.at(0).at(0));
  EXPECT_EQ(key.size(), 220u);
  EXPECT_EQ(hash(std::to_string(cid(2))),
            (Fields{{"url1", "http://198.51.100.2:" + text_of(provisioned[0][1]) + "/.html?k=" + key + "&channelCode=c2"}}));
}

}  // namespace
}  // namespace channelnode
