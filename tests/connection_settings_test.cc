/*
 * Checks how the TLS keys of [mysql] and the login keys of [redis] are read, from the parser
 * outward. The first tests parse short texts in memory and compare either the resulting options or
 * the whole error message, so rewording a message breaks them. The fixture tests then write one
 * config.conf for a private Redis and a private MariaDB, and follow a route from the inventory
 * tables into a Redis hash. The last test runs the node manager as a process and looks at its exit
 * status and standard error.
 */
#include "common/connection_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <variant>

#include "inventory/channel_node.h"
#include "inventory/route_repair.h"
#include "murvonode/scheduler.h"
#include "murvonode/settings.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/private_servers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace murvo {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What `read` gave, or the text of the SettingsError it threw.
template <typename T>
std::variant<T, std::string> outcome_of(const std::function<T()>& read) {
  // Only SettingsError becomes a value; another exception passes through and fails the test. T
  // cannot be std::string itself, because the variant would then hold one type twice and neither
  // return could choose an alternative.
  try {
    return read();
  } catch (const SettingsError& e) {
    return std::string(e.what());
  }
}

// The flag in db::Tls says whether ssl was written as True, not whether TLS is on. With ssl_ca
// alone the expected value is {false, "/etc/murvo/ca.pem"}, and the scheduler test below still
// finds tls.on() true for such a section.
TEST(ConnectionSettingsTest, MysqlTlsKeysAreReadStrictly) {
  using Outcome = std::variant<db::Tls, std::string>;
  struct Case {
    const char* label;
    std::string lines;  // of [mysql]
    // Variants compare by alternative first, so a value that was accepted can never equal an
    // expected message, nor the other way round.
    Outcome outcome;
  } cases[] = {
      {"neither key: plain", "", db::Tls{false, ""}},
      {"ssl False", "ssl = False\n", db::Tls{false, ""}},
      {"ssl True: the system's CA store", "ssl = True\n", db::Tls{true, ""}},
      {"ssl_ca alone turns TLS on", "ssl_ca = /etc/murvo/ca.pem\n", db::Tls{false, "/etc/murvo/ca.pem"}},
      {"ssl True and ssl_ca", "ssl = True\nssl_ca = /etc/murvo/ca.pem\n", db::Tls{true, "/etc/murvo/ca.pem"}},
      {"ssl not exactly True", "ssl = true\n", "config.conf: [mysql] ssl: 'true' is neither True nor False"},
      {"ssl a number", "ssl = 1\n", "config.conf: [mysql] ssl: '1' is neither True nor False"},
      {"ssl False beside ssl_ca", "ssl = False\nssl_ca = /etc/murvo/ca.pem\n",
       "config.conf: [mysql] ssl: False, but ssl_ca turns TLS on; set ssl = True or leave it out"},
      {"empty ssl_ca", "ssl_ca =\n",
       "config.conf: [mysql] ssl_ca: empty; give the path of a CA file or leave the key out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The host line keeps [mysql] present even when a case adds no lines. The second argument is
    // the name that the expected messages begin with.
    const SettingsFile file = SettingsFile::parse("[mysql]\nhost = h\n" + c.lines, "config.conf");
    // The type is spelled out because T cannot be deduced from a lambda passed where a
    // std::function is expected.
    EXPECT_EQ(outcome_of<db::Tls>([&] { return read_database_tls(file); }), c.outcome);
  }
}

TEST(ConnectionSettingsTest, RedisLoginKeysAreReadStrictlyAndThePasswordIsNeverShown) {
  using Outcome = std::variant<RedisOptions, std::string>;
  // The password holds ';', '#' and '%', which config formats often treat specially. The cases
  // expect it back whole, so a reader that cut the value at ';' would give "s3" and fail.
  constexpr const char* kPassword = "s3;cr#t%pw";
  struct Case {
    const char* label;
    // A whole text rather than lines of one section, since the first case needs a file without
    // [redis].
    std::string file;
    // The accepted range for db ends at the largest signed 32-bit number: 2147483647 is read as it
    // stands, while 2147483648 gives an error and does not wrap to a negative number.
    Outcome outcome;
  } cases[] = {
      {"no [redis] section", "[main]\nnum = 1\n", RedisOptions{}},
      {"none of the keys", "[redis]\nhost = h\n", RedisOptions{}},
      {"password alone", "[redis]\npassword = " + std::string(kPassword) + "\n", RedisOptions{kPassword, "", 0}},
      {"ACL user, password and db", "[redis]\nusername = alice\npassword = " + std::string(kPassword) + "\ndb = 3\n",
       RedisOptions{kPassword, "alice", 3}},
      {"the largest db", "[redis]\ndb = 2147483647\n", RedisOptions{"", "", 2147483647}},
      {"username without a password", "[redis]\nusername = alice\n",
       "config.conf: [redis] username: needs a password (AUTH takes both)"},
      {"empty password", "[redis]\npassword =\n", "config.conf: [redis] password: empty; give the password or leave the key out"},
      {"empty username", "[redis]\nusername =\npassword = " + std::string(kPassword) + "\n",
       "config.conf: [redis] username: empty; give an ACL user name or leave the key out"},
      {"negative db", "[redis]\ndb = -1\n", "config.conf: [redis] db: '-1' is not a whole number from 0 to 2147483647"},
      {"db beyond 32 bits", "[redis]\ndb = 2147483648\n",
       "config.conf: [redis] db: '2147483648' is not a whole number from 0 to 2147483647"},
      {"db not a number", "[redis]\ndb = three\n", "config.conf: [redis] db: 'three' is not a whole number from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SettingsFile file = SettingsFile::parse(c.file, "config.conf");
    EXPECT_EQ(outcome_of<RedisOptions>([&] { return read_redis_options(file); }), c.outcome);
  }

  // Read as what it is not, the password is still left out of the message.
  const SettingsFile file = SettingsFile::parse("[redis]\npassword = " + std::string(kPassword) + "\n", "config.conf");
  // Bad db values are quoted in their messages, as in 'three'. For the password the expected text
  // says only "value", so the secret stays out of whatever prints the error.
  EXPECT_EQ(outcome_of<std::int64_t>([&] { return file.whole_number("redis", "password"); }),
            (std::variant<std::int64_t, std::string>("config.conf: [redis] password: value is not a whole number")));
}

// A config.conf that serves the scheduler and the node manager at once, as in production.
std::string main_section() {
  // Ends in a newline so that callers can append their [mysql] and [redis] sections directly. Both
  // API addresses are on loopback, so a request to them would stay on this machine.
  return "[main]\nchat_id = -100123\nnum = 5\nhttp_codes = 200\ncheck_time = 08\ndebug = False\nbad_nodes =\n"
         "thread_num = 2\nprobe_key = 0123456789abcdef0123456789abcdef\nbot_token = 1:token\n"
         "probe_api = http://127.0.0.1:9\ntelegram_api = http://127.0.0.1:9\nnode_num = 3\n";
}

TEST(ConnectionSettingsTest, SchedulerCarriesTheTlsKeysAndChecksTheRedisLoginAtStart) {
  const std::string mysql = "[mysql]\nhost = 127.0.0.1\nport = 3306\nuser = u\npasswd = p\ndbname = inv\n";
  const murvonode::Settings s = murvonode::read_settings(
      SettingsFile::parse(main_section() + mysql + "ssl_ca = /etc/murvo/ca.pem\n", "config.conf"));
  // The parameters are only inspected, not opened, so this test needs no server at port 3306.
  const db::ConnectParams params = murvonode::inventory_params(s);
  EXPECT_TRUE(params.tls.on());
  EXPECT_EQ(params.tls.ssl_ca, "/etc/murvo/ca.pem");

  // The scheduler's swaps log in to Redis: a [redis] section that would refuse them stops the start.
  const std::string redis = "[redis]\nhost = 127.0.0.1\nport = 6379\nusername = alice\n";
  // The [mysql] part is the same valid text as above without ssl_ca, which leaves the lone
  // username as the reason for the error.
  const auto bad = outcome_of<murvonode::Settings>(
      [&] { return murvonode::read_settings(SettingsFile::parse(main_section() + mysql + redis, "config.conf")); });
  // This must be an ASSERT: std::get in the next check would throw if the settings had been
  // accepted.
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "config.conf: [redis] username: needs a password (AUTH takes both)");
}

// A Redis that asks for a password and has an ACL user, a MariaDB that offers TLS with a login
// that takes TLS only, and one config.conf for the scheduler and the node manager pointing at
// both, as an operator with hardened servers writes it.
class HardenedServersTest : public ::testing::Test {
 protected:
  static constexpr const char* kRedisPassword = "re;dis#pw%";
  // Also pasted between single quotes into CREATE USER, so it must not contain a quote or a
  // backslash.
  static constexpr const char* kTlsPassword = "tls;pw#1";

  // The default user has a password of its own. A client that dropped the username would log in as
  // that user with watchdog's password and be refused, so a successful login shows that both keys
  // were sent.
  HardenedServersTest()
      : redis_({"--requirepass", "default-pw", "--user", "watchdog", "on", std::string(">") + kRedisPassword, "~*",
                "+@all"}),
        db_(certificates_.mariadb_args()) {
    db::Connection admin = db::Connection::open(db_.admin_params());
    // REQUIRE SSL makes the server turn this account away on a plain connection, so being logged
    // in as murvo_tls is itself proof of TLS.
    admin.run("CREATE USER 'murvo_tls'@'127.0.0.1' IDENTIFIED BY '" + std::string(kTlsPassword) + "' REQUIRE SSL");
    // The grant covers the database murvo alone, so the dbname that write_config() takes from
    // db_.params() has to be that one.
    admin.run("GRANT ALL PRIVILEGES ON murvo.* TO 'murvo_tls'@'127.0.0.1'");
  }

  // Call this before make_node(), which passes on the path of the file. The username, password and
  // db lines directly follow redis_section(), so that text has to end inside [redis] and with a
  // newline.
  std::string write_config(const std::string& redis_password) {
    const db::ConnectParams& p = db_.params();
    return dir_.write("config.conf", main_section() + "[mysql]\nhost = " + p.host + "\nport = " + std::to_string(p.port) +
                                         "\nuser = murvo_tls\npasswd = " + kTlsPassword + "\ndbname = " + p.database +
                                         "\nssl_ca = " + certificates_.ca() + "\n" + redis_.redis_section() +
                                         "username = watchdog\npassword = " + redis_password + "\ndb = 3\n");
  }

  std::unique_ptr<channelnode::ChannelNode> make_node() {
    channelnode::Options options;
    options.config_path = dir_.file("config.conf");
    return std::make_unique<channelnode::ChannelNode>(time_, options);
  }

  // A raw look at database 3, as the front ends that read the route hashes have it.
  Fields hash_in_db3(const std::string& key) {
    // Logs in with literal values instead of those in config.conf, so a wrongly read setting
    // cannot hide itself. The fields are sorted because Redis promises no order for HGETALL.
    RedisClient client = redis_.client({kRedisPassword, "watchdog", 3});
    Fields fields = client.hgetall(key);
    std::sort(fields.begin(), fields.end());
    return fields;
  }

  // Members are built in the order of declaration, whatever the constructor's list says. The
  // certificates must stay above db_, whose server arguments come from them.
  testing::TestCertificates certificates_;
  testing::PrivateRedis redis_;
  testing::PrivateMariadb db_;
  testing::TempDir dir_;
  testing::FakeTimeSource time_;
};

TEST_F(HardenedServersTest, NodeManagerAndSchedulerReachBothServersAsTheSettingsSay) {
  write_config(kRedisPassword);
  db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
          "VALUES (7, 'c7', 'proj', 1, 0, 'KEY', '')");
  db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (7, '203.0.113.7', '12345', 'proj')");

  auto node = make_node();
  // SESSION status describes the connection that runs the query, so this looks at the node's own
  // connection and not at one the test opened.
  const std::optional<db::Rows> cipher = node->select_table("SHOW SESSION STATUS LIKE 'Ssl_version'");
  ASSERT_TRUE(cipher && cipher->size() == 1);
  EXPECT_NE(cipher->at(0).at("Value"), db::Value{std::string()}) << "the pooled connection uses TLS";

  node->RsyncChannel(7);
  // The link joins both rows: address and port come from channel_node, while proj, KEY and c7 are
  // the project, key and name of channel 7. A single route gives the single field url1.
  EXPECT_EQ(hash_in_db3("7"), (Fields{{"url1", "http://203.0.113.7:12345/proj.html?k=KEY&channelCode=c7"}}));
  // Had the db setting been ignored, the hash would have landed here, since 0 is the database used
  // when none is given.
  EXPECT_TRUE(redis_.client({kRedisPassword, "watchdog", 0}).hkeys("7").empty()) << "database 0 untouched";
  EXPECT_TRUE(node->route_repair().compare().differing.empty()) << "the repair reads database 3 too";

  // The scheduler's single-query connections go by the same [mysql] section.
  const murvonode::Settings s = murvonode::read_settings(SettingsFile::load(dir_.file("config.conf")));
  db::Connection scheduler = db::Connection::open(murvonode::inventory_params(s));
  // CURRENT_USER() names the account the server matched, here the one that requires TLS.
  EXPECT_EQ(scheduler.run("SELECT CURRENT_USER()").rows.at(0).at(0), db::Value{std::string("murvo_tls@127.0.0.1")});
}

TEST_F(HardenedServersTest, WrongRedisPasswordIsAClearErrorNamingRedis) {
  write_config("not-the-password");
  db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
          "VALUES (7, 'c7', 'proj', 1, 0, 'KEY', '')");
  auto node = make_node();
  // make_node() stands outside the try, so building the node must succeed even with the wrong
  // password; the error is expected from the first publish. A catch is used because the message is
  // checked as well as the type.
  try {
    node->RsyncChannel(7);
    FAIL() << "published with a wrong password";
  } catch (const RedisError& e) {
    // The part after "AUTH failed: " is the server's own reply, so this check also depends on the
    // wording of the Redis under test.
    EXPECT_EQ(std::string(e.what()), "Redis 127.0.0.1:" + redis_.port() +
                                         ": AUTH failed: WRONGPASS invalid username-password pair or user is disabled.");
  }
}

TEST(ConnectionSettingsProgramTest, BadLoginSettingsStopTheWatchdogWithExit2AndOneLine) {
  struct Case {
    const char* mysql_lines;
    const char* redis_lines;
    const char* shown;
  } cases[] = {
      {"ssl = yes\n", "", "config.conf: [mysql] ssl: 'yes' is neither True nor False"},
      {"ssl_ca =\n", "", "config.conf: [mysql] ssl_ca: empty; give the path of a CA file or leave the key out"},
      {"", "db = 3x\n", "config.conf: [redis] db: '3x' is not a whole number from 0 to 2147483647"},
      {"", "username = alice\n", "config.conf: [redis] username: needs a password (AUTH takes both)"},
  };
  testing::TestDatabase db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    testing::TempDir dir;
    // The log goes to a file, which keeps ordinary records out of standard error and lets the line
    // count below be exact.
    dir.write("logging.conf", testing::logging_conf_to_file("murvo.log"));
    // Each case's lines land at the end of their own section, and one of the two is empty, so
    // every run has a single bad setting to report.
    dir.write("config.conf", "[main]\nchat_id = 1\nbot_token = t\nnode_num = 1\n" + db.mysql_section() + c.mysql_lines +
                                 "[redis]\nhost = 127.0.0.1\nport = 1\n" + c.redis_lines);
    const auto r = testing::run_process(MURVO_CHANNELNODE_BIN, {}, dir.path(), std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    // The message may stand anywhere in the output, so the newline count is what proves that
    // nothing else, such as a second error, was printed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace murvo
