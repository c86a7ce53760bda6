// --check-config of both daemons, run as an operator runs it, against the real MariaDB and Redis
// and a Telegram stand-in; and the reading of SHOW GRANTS behind its "tables and rights" line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/config_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>

#include "tests/support/http_stub.h"
#include "murvonode/command_line.h"
#include "watchdog/command_line.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::TableRights;
using murvo::testing::HttpStub;
using murvo::testing::Process;
using murvo::testing::run_process;
using murvo::testing::TempDir;
using murvo::testing::test_env;
using murvo::testing::TestDatabase;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

constexpr const char* kToken = "123456:check-secret-token";
constexpr const char* kProbeKey = "0123456789abcdef0123456789abcdef";

// Splits at newlines without inventing a last empty line: "a\n\nb\n" gives "a", "" and "b", and
// empty text gives no lines. Blank lines inside are kept, so an unexpected one in a report shows
// up in a comparison.
Lines lines_of(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A login of the test's own on the shared server. The suite's user may create users but holds
// no GRANT OPTION, so the rights on the test's database are written straight into mysql.db.
class Login {
 public:
  // Rights on the whole database, read from a text such as "SELECT, INSERT, UPDATE". The user
  // exists from here until the destructor, so the object must outlive every program that logs in
  // with it.
  Login(const TestDatabase& db, const std::string& rights) : user_(next_name()), admin_(open_admin(db)) {
    // The semicolon in the password is part of the test: a settings reader that took it for the
    // start of a comment would send "login" and be refused.
    admin_.run("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'login;pw'");
    std::string escaped;  // the column holds a LIKE pattern: its _ would match any character
    // Each _ gets a backslash, so a database called a_b is stored as a\_b and the grant covers
    // that name alone, not axb.
    for (const char c : db.name()) escaped += c == '_' ? std::string("\\_") : std::string(1, c);
    // A plain substring search: "SELECT" gives Y, N, N for the three columns, and "SELECT, INSERT,
    // UPDATE" gives Y, Y, Y.
    const auto has = [&rights](const char* right) { return std::string(rights.find(right) != std::string::npos ? "Y" : "N"); };
    admin_.run("INSERT INTO mysql.db (Host, Db, User, Select_priv, Insert_priv, Update_priv) VALUES ('127.0.0.1', ?, ?, ?, ?, ?)",
               std::vector<murvo::db::Value>{escaped, user_, has("SELECT"), has("INSERT"), has("UPDATE")});
    // The server works from a copy of the grant tables in memory. Rows inserted directly, unlike a
    // GRANT statement, have no effect until this reload.
    admin_.run("FLUSH PRIVILEGES");
  }
  // Rights granted table by table, as in "GRANT SELECT, UPDATE ON db.node TO ...".
  Login(const TestDatabase& db, const std::vector<TableRights>& tables) : user_(next_name()), admin_(open_admin(db)) {
    admin_.run("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'login;pw'");
    for (const TableRights& table : tables) {
      std::string rights;  // the column is a SET of capitalised names
      for (const std::string_view right : table.privileges) {
        // Joins the names in the column's own spelling: SELECT and UPDATE become "Select,Update",
        // with a comma before every name but the first. front() needs a right that is not empty.
        rights += (rights.empty() ? "" : ",") + std::string(1, right.front()) + lower(right.substr(1));
      }
      // The database name goes in unescaped here, unlike in mysql.db above: a table-level grant
      // names its database literally, so a backslash would keep it from matching.
      admin_.run("INSERT INTO mysql.tables_priv (Host, Db, User, Table_name, Grantor, Table_priv) "
                 "VALUES ('127.0.0.1', ?, ?, ?, '', ?)",
                 std::vector<murvo::db::Value>{db.name(), user_, std::string(table.table), rights});
    }
    admin_.run("FLUSH PRIVILEGES");
  }
  ~Login() {
    // An exception leaving a destructor would end the whole test program, so a failed clean-up is
    // swallowed. IF EXISTS covers a user that is already gone.
    try {
      admin_.run("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    } catch (const murvo::db::DbError&) {
      // The server is gone with the suite; its users go with it.
    }
  }
  // A copy would drop the same user when it went out of scope, while the other object still
  // counted on it.
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  const std::string& user() const { return user_; }
  std::string password() const { return "login;pw"; }

 private:
  static std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the step through unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  // The process id keeps test programs running at the same time on the shared server apart, and
  // the counter separates the logins within one process: chk_4711_0, then chk_4711_1.
  static std::string next_name() {
    static std::atomic<int> counter{0};
    return "chk_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  }
  static murvo::db::Connection open_admin(const TestDatabase& db) {
    murvo::db::ConnectParams p = db.params();
    // The administrative connection selects no database, so the statements above name their tables
    // in full, as in mysql.db.
    p.database.clear();
    return murvo::db::Connection::open(p);
  }

  std::string user_;
  murvo::db::Connection admin_;
};

// `probe_line` says whether the daemon's report ends with a line about the probe service; all_ok()
// adds that line for murvonode alone.
struct Daemon {
  const char* name;
  const char* binary;
  bool probe_line;
};
constexpr Daemon kMurvonode{"murvonode", MURVO_MURVONODE_BIN, true};
constexpr Daemon kChannelnode{"channelnode", MURVO_CHANNELNODE_BIN, false};
constexpr Daemon kDaemons[] = {kMurvonode, kChannelnode};

// The fixture is built anew for each test but shared by all cases within one. Stub requests, log
// text, dropped tables and a removed logging.conf therefore carry over from case to case unless
// the test undoes them.
class ConfigCheckTest : public ::testing::Test {
 protected:
  ConfigCheckTest() {
    telegram_.set_handler([](const HttpStub::Request& r) {
      HttpStub::Answer answer;
      answer.content_type = "application/json";
      const std::string bot = std::string("/bot") + kToken + "/";
      // The token is judged before the method, so with a wrong one getMe and getChat both get 401.
      // That is why the refused-token case below expects two changed lines, not one.
      if (r.path.rfind("/bot", 0) == 0 && r.path.rfind(bot, 0) != 0) {
        answer.status = 401;
        answer.body = R"({"ok":false,"error_code":401,"description":"Unauthorized"})";
      } else if (r.path == bot + "getMe") {
        answer.body = R"({"ok":true,"result":{"id":1,"is_bot":true,"first_name":"murvo"}})";
      } else if (r.path == bot + "getChat" && r.query_parameter("chat_id") == "-100123") {
        answer.body = R"({"ok":true,"result":{"id":-100123,"type":"group"}})";
      } else {
        // Everything else ends here: getChat for another chat, but also a method the check has no
        // business calling, which expect_nothing_written() then reports by its path.
        answer.status = 400;
        answer.body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
      }
      return answer;
    });
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  }

  // Every key either daemon reads, pointing at the test services.
  struct Config {
    std::string token = kToken;
    std::string mysql;  // empty: the test database as the suite's user
    std::string redis;  // empty: the test Redis
    // Each first text replaced by the second, in the finished file.
    std::vector<std::pair<std::string, std::string>> edits;

    // The comma operator stores the value and then yields *this, so calls can be chained. On a
    // temporary Config() the reference lasts no longer than the full expression, so the result has
    // to be copied within it, as the case tables and config_ do.
    Config& with_token(std::string t) { return token = std::move(t), *this; }
    Config& with_mysql(std::string m) { return mysql = std::move(m), *this; }
    Config& with_redis(std::string r) { return redis = std::move(r), *this; }
    Config& with_edit(std::string from, std::string to) { return edits.emplace_back(std::move(from), std::move(to)), *this; }
  };
  std::string config_text(const Config& c) const {
    std::string text = "[main]\nchat_id = -100123\nbot_token = " + c.token + "\ntelegram_api = " + telegram_.base_url() +
                       "\nprobe_api = " + probe_.base_url() + "\nprobe_key = " + kProbeKey +
                       "\nnum = 5\nhttp_codes = 200\ncheck_time = 08\ndebug = True\nbad_nodes =\nthread_num = 4\nnode_num = 3\n" +
                       (c.mysql.empty() ? db_.mysql_section() : c.mysql) +
                       (c.redis.empty() ? "[redis]\nhost = " + redis_host() + "\nport = " + redis_port() + "\n" : c.redis);
    // Edits run in order on the finished text, each on its first match, so a later edit sees what
    // an earlier one left. "num = 5\n" finds the key num itself, and text put after it stays in
    // [main].
    for (const auto& [from, to] : c.edits) {
      const auto at = text.find(from);
      // An edit that matches nothing fails the test; otherwise the case would quietly run on the
      // unchanged settings.
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
  }
  // The password is written as it is, semicolon included, to match the one the Login class sets.
  std::string mysql_as(const std::string& user, const std::string& password) const {
    return "[mysql]\nhost = " + db_.params().host + "\nport = " + std::to_string(db_.params().port) + "\nuser = " + user +
           "\npasswd = " + password + "\ndbname = " + db_.name() + "\n";
  }
  static std::string redis_host() { return test_env("MURVO_TEST_REDIS_HOST"); }
  static std::string redis_port() { return test_env("MURVO_TEST_REDIS_PORT"); }
  // This and redis() spell the service as the report does, host and port included, so the expected
  // lines follow wherever the test services run.
  std::string database() const { return "inventory database " + db_.params().host + ":" + std::to_string(db_.params().port); }
  std::string redis() const { return "Redis " + redis_host() + ":" + redis_port(); }

  // As an operator keeps it: readable by its owner only (else the check warns).
  std::string write_config(const Config& c) {
    const std::string path = dir_.write("config.conf", config_text(c));
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // The lines of an all-passing check, in order.
  Lines all_ok(const Daemon& d) const {
    // Tests address these lines by position: 0 logging, 1 settings, 2 database, 3 tables and
    // rights, 4 Redis, 5 getMe, 6 getChat, then 7 the probe service for murvonode. A line added in
    // between moves the indexes used in the cases below.
    Lines lines = {"logging set-up: ok", "settings: ok", database() + ": ok", "tables and rights: ok", redis() + ": ok",
                   "Telegram getMe: ok", "Telegram getChat -100123: ok"};
    if (d.probe_line) lines.push_back("probe service: not checked (each probe task costs money)");
    return lines;
  }

  // Writes the settings, runs the check and tests what must hold whether it passes or fails:
  // nothing on standard error and no secret on either stream. The exit status and the lines are
  // left to the caller. config.conf stays in place, which the start tests further down rely on.
  murvo::testing::ProcessResult check(const Daemon& d, const Config& c) {
    write_config(c);
    auto r = run_process(d.binary, {"--check-config"}, dir_.path(), seconds(60));
    // Covers the secrets of every case, not just the current one. The suite's database password
    // must not be empty, since an empty text is found at position 0 of any output and would fail
    // here.
    for (const std::string& secret : {std::string(kToken), std::string(kProbeKey), db_.params().password,
                                      std::string("login;pw"), std::string("wrong;pw")}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret in the output:\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err, "");
    return r;
  }

  // The check changes nothing: no alert, no probe task, no row, nothing logged.
  void expect_nothing_written() {
    // The stub keeps the requests of all runs so far in the test, so a call made for an earlier
    // daemon is caught here as well.
    for (const HttpStub::Request& r : telegram_.requests()) {
      EXPECT_TRUE(r.path.ends_with("/getMe") || r.path.ends_with("/getChat")) << r.path;
    }
    EXPECT_TRUE(probe_.requests().empty());
    EXPECT_TRUE(db_.run("SELECT id FROM node_event").rows.empty());
    EXPECT_EQ(dir_.read("murvo.log"), "");
  }

  void restore_schema() {
    // Runs the whole script, not just the part for one table, so its statements must tolerate
    // tables that are already there. A table dropped by a test comes back without its former rows.
    for (const std::string& statement : murvo::testing::split_sql_script(murvo::testing::read_file(murvo::testing::schema_path()))) {
      db_.run(statement);
    }
  }

  TestDatabase db_;
  TempDir dir_;
  HttpStub telegram_;
  HttpStub probe_;
};

TEST_F(ConfigCheckTest, AllChecksPassAgainstTheTestServices) {
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    const auto r = check(d, {});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    // The full list is compared, so a missing, extra or reordered line fails as much as a wrong
    // one.
    EXPECT_EQ(lines_of(r.out), all_ok(d)) << r.out;
    expect_nothing_written();
  }
  // Requests add up over the loop: two daemons times two calls. A repeated attempt or a third
  // method would change the count.
  EXPECT_EQ(telegram_.requests().size(), 4u) << "getMe and getChat, once per daemon";
}

TEST_F(ConfigCheckTest, RightsOnTheDatabaseAloneAreEnough) {
  // This user has no global rights and no table rights, so the check must accept a grant on the
  // database as covering every table in it. The login is declared outside the loop because both
  // daemons use it.
  const Login login(db_, "SELECT, INSERT, UPDATE");
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    Config c;
    c.mysql = mysql_as(login.user(), login.password());
    const auto r = check(d, c);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(lines_of(r.out), all_ok(d)) << r.out;
  }
}

TEST_F(ConfigCheckTest, MurvonodeWithoutRedisSaysWhatThatMeans) {
  Config c;
  // A blank line rather than an empty string: empty would make config_text() fill in the test
  // Redis, while this leaves the file without a [redis] section.
  c.redis = "\n";
  const auto r = check(kMurvonode, c);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  Lines expected = all_ok(kMurvonode);
  // Position 4 is the Redis line. The exit status stays 0, so a missing section is told to the
  // operator but is not a failure.
  expected[4] = "Redis: not checked (no [redis] section: every swap fails without one)";
  EXPECT_EQ(lines_of(r.out), expected) << r.out;
}

TEST_F(ConfigCheckTest, EachFailingCheckIsOneFailedLineAndExitTwo) {
  // Nobody listens on this port, so a connection is refused at once instead of running into a
  // timeout. The database and the Redis case share it.
  const std::string refused = std::to_string(murvo::testing::unused_local_port());
  const auto restore_schema = [this] { this->restore_schema(); };
  struct Case {
    const char* label;
    Config config;
    std::size_t line;    // in the all-passing list
    std::string failed;  // what that line begins with instead
    std::string next;    // the line after it, when that changes too
    // The hooks run directly around the check. `after` must undo what `before` did, since the
    // remaining cases and the second daemon use the same database.
    std::function<void()> before;
    std::function<void()> after;
  } cases[] = {
      {"wrong database password", Config().with_mysql(mysql_as(db_.params().user, "wrong;pw")), 2,
       database() + ": FAILED: connect error 1045 (28000): Access denied for user",
       "tables and rights: not checked (no inventory database)", nullptr, nullptr},
      {"database unreachable",
       Config().with_mysql("[mysql]\nhost = 127.0.0.1\nport = " + refused + "\nuser = u\npasswd = wrong;pw\ndbname = d\n"), 2,
       "inventory database 127.0.0.1:" + refused + ": FAILED: connect error 2002",
       "tables and rights: not checked (no inventory database)", nullptr, nullptr},
      {"missing table", {}, 3,
       "tables and rights: FAILED: the inventory database has no table node_event: apply schema.sql", "",
       [this] { db_.run("DROP TABLE node_event"); }, restore_schema},
      {"Redis refused", Config().with_redis("[redis]\nhost = 127.0.0.1\nport = " + refused + "\n"), 4,
       "Redis 127.0.0.1:" + refused + ": FAILED: connect failed: Connection refused", "", nullptr, nullptr},
      {"Redis port no port", Config().with_redis("[redis]\nhost = 127.0.0.1\nport = 70000\n"), 1,
       "settings: FAILED: config.conf: [redis] port: '70000' is not a port number from 1 to 65535", "", nullptr, nullptr},
      {"Telegram refuses the token", Config().with_token("123456:not-the-token"), 5,
       "Telegram getMe: FAILED: HTTP 401: Unauthorized", "Telegram getChat -100123: FAILED: HTTP 401: Unauthorized", nullptr,
       nullptr},
      {"unknown chat", Config().with_edit("chat_id = -100123", "chat_id = -100999"), 6,
       "Telegram getChat -100999: FAILED: HTTP 400: Bad Request: chat not found", "", nullptr, nullptr},
  };
  for (const Daemon& d : kDaemons) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.label);
      if (c.before) c.before();
      const auto r = check(d, c.config);
      if (c.after) c.after();
      EXPECT_EQ(r.exit_status, murvo::kExitCheckFailed) << r.out;
      Lines expected = all_ok(d);
      // A settings failure at position 1 cuts the list to 2 lines. Any other failure keeps its
      // full length, because the checks that do not depend on the failed one still run.
      if (c.failed.starts_with("settings: ")) expected.resize(c.line + 1);  // nothing is checked after it
      // One cause can change two lines: without a database the rights are "not checked", and a
      // refused token fails getChat as well as getMe. `next` replaces the line right after the
      // failed one.
      if (!c.next.empty()) expected[c.line + 1] = c.next;
      const Lines got = lines_of(r.out);
      // ASSERT, not EXPECT: the loop below indexes both lists by the same i and would read past
      // the end of the shorter one.
      ASSERT_EQ(got.size(), expected.size()) << r.out;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (i == c.line) {
          // A prefix is enough here, because messages such as "Access denied for user" go on with
          // details from the server. The other lines must match in full.
          EXPECT_EQ(got[i].rfind(c.failed, 0), 0u) << got[i];
        } else {
          EXPECT_EQ(got[i], expected[i]);
        }
      }
    }
  }
}

TEST_F(ConfigCheckTest, RightsEachDaemonNeedsAreNamed) {
  // With SELECT held everywhere, the report names what each daemon needs beyond it. Rights on one
  // table are joined by commas and tables by semicolons, as in "no INSERT, UPDATE on channel_node;
  // no UPDATE on channel_info".
  const Login login(db_, "SELECT");
  const std::pair<Daemon, std::string> cases[] = {
      {kMurvonode, "tables and rights: FAILED: no UPDATE on node; no UPDATE on channel_node; no INSERT on node_event"},
      {kChannelnode,
       "tables and rights: FAILED: no UPDATE on node; no INSERT, UPDATE on channel_node; no UPDATE on channel_info; "
       "no INSERT on node_event"},
  };
  for (const auto& [d, line] : cases) {
    SCOPED_TRACE(d.name);
    // The login has no rights on any other database, so the failure comes from the tables alone
    // and the remaining lines of the report stay as in a passing check.
    const auto r = check(d, Config().with_mysql(mysql_as(login.user(), login.password())));
    EXPECT_EQ(r.exit_status, murvo::kExitCheckFailed) << r.out;
    Lines expected = all_ok(d);
    expected[3] = line;
    EXPECT_EQ(lines_of(r.out), expected) << r.out;
  }
}

TEST_F(ConfigCheckTest, LoggingAndSettingsProblemsAndWarnings) {
  struct Case {
    const char* label;
    const Daemon& daemon;
    Config config;
    // False removes logging.conf before the run. The check goes on after that failure, so the
    // settings and services are still reported.
    bool logging_conf;
    int exit_status;
    Lines head;  // the first lines; empty: the all-passing ones
    bool rest_ok;  // the all-passing lines follow the head
  } cases[] = {
      {"no logging.conf", kMurvonode, {}, false, 2, {"logging set-up: FAILED: logging.conf: cannot open the logging set-up"}, true},
      {"murvonode: bad whole number", kMurvonode, Config().with_edit("thread_num = 4", "thread_num = four"), true, 2,
       {"logging set-up: ok", "settings: FAILED: config.conf: [main] thread_num: 'four' is not a whole number from 1 to 1000"}, false},
      {"channelnode does not read thread_num", kChannelnode, Config().with_edit("thread_num = 4", "thread_num = four"), true, 0, {},
       true},
      {"channelnode: bad whole number", kChannelnode, Config().with_edit("node_num = 3", "node_num = three"), true, 2,
       {"logging set-up: ok", "settings: FAILED: config.conf: [main] node_num: 'three' is not a whole number from 1 to 1000"}, false},
      {"a typo explains a missing key", kMurvonode, Config().with_edit("thread_num = 4", "thread_nun = 4"), true, 2,
       {"logging set-up: ok", "settings: FAILED: config.conf: [main] thread_num: missing key",
        "warning: config.conf:12: unknown key 'thread_nun' in [main]; did you mean 'thread_num'?"},
       false},
      {"a typo beside good settings passes", kChannelnode, Config().with_edit("num = 5\n", "num = 5\nnun = 5\n"), true, 0,
       {"logging set-up: ok", "settings: ok", "warning: config.conf:8: unknown key 'nun' in [main]; did you mean 'num'?"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both branches are needed because the folder is shared: after the case without logging.conf,
    // the next one has to get the file back.
    if (c.logging_conf) {
      dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    } else {
      std::filesystem::remove(dir_.file("logging.conf"));
    }
    const auto r = check(c.daemon, c.config);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.out;
    Lines expected = c.head;
    if (c.rest_ok) {
      const Lines ok = all_ok(c.daemon);
      // The head stands for as many passing lines as it has, apart from its warnings.
      std::size_t covered = 0;
      // Warnings are extra lines and cover none of the passing ones. A head of "logging set-up:
      // ok", "settings: ok" and one warning gives covered = 2, so the expected list goes on with
      // the database line. An empty head gives 0 and so the whole passing list.
      for (const std::string& line : c.head) covered += line.starts_with("warning: ") ? 0 : 1;
      expected.insert(expected.end(), ok.begin() + static_cast<long>(covered), ok.end());
    }
    EXPECT_EQ(lines_of(r.out), expected) << r.out;
  }
}

// SHOW GRANTS lines as MariaDB writes them; the password hash is part of them.
TEST(MissingRightsTest, ReadsGrantsOnEveryLevel) {
  const std::string to = " TO `murvo`@`127.0.0.1`";
  // USAGE stands for no rights, so this line must add nothing, and the password clause after the
  // account must not confuse the reading.
  const std::string usage = "GRANT USAGE ON *.*" + to + " IDENTIFIED BY PASSWORD '*71735053983DFF4FB5CF81A890A93BA0'";
  // The result follows this order, one entry per table with something missing, such as "INSERT on
  // node_event". A table whose rights are all held gets no entry.
  const std::vector<TableRights> needed = {{"node", {"SELECT", "UPDATE"}}, {"node_event", {"SELECT", "INSERT"}}};
  // Rights add up over all lines of a case, which stands for the whole answer of the server to one
  // user. Column lists hold commas of their own: in "UPDATE (`ip`, `status`)" the comma does not
  // start a new right, and the UPDATE does not count for the table.
  struct Case {
    const char* label;
    Lines grants;
    Lines missing;
  } cases[] = {
      {"everything on every database", {"GRANT ALL PRIVILEGES ON *.*" + to}, {}},
      {"the word ALL", {"GRANT ALL ON `inv`.*" + to}, {}},
      {"listed rights on every database", {"GRANT SELECT, INSERT, UPDATE ON *.*" + to}, {}},
      {"no rights at all", {usage}, {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"rights on the database", {usage, "GRANT SELECT, UPDATE ON `inv`.*" + to}, {"INSERT on node_event"}},
      {"rights on another database", {usage, "GRANT ALL PRIVILEGES ON `inv2`.*" + to},
       {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"a database pattern that matches", {"GRANT ALL PRIVILEGES ON `i%`.*" + to}, {}},
      {"an escaped _ is no wildcard", {"GRANT ALL PRIVILEGES ON `i\\_v`.*" + to},
       {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"_ matches one character", {"GRANT ALL PRIVILEGES ON `i_v`.*" + to}, {}},
      {"rights on tables", {"GRANT SELECT, UPDATE ON `inv`.`node`" + to, "GRANT SELECT ON `inv`.`node_event`" + to},
       {"INSERT on node_event"}},
      {"rights on a table of another database", {"GRANT ALL PRIVILEGES ON `other`.`node`" + to},
       {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"rights on some columns do not count",
       {"GRANT SELECT, INSERT, UPDATE (`ip`, `status`) ON `inv`.`node`" + to, "GRANT SELECT, INSERT ON `inv`.`node_event`" + to},
       {"UPDATE on node"}},
      {"a role granted gives nothing here", {"GRANT `inventory_role`" + to, usage},
       {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"grant option beside", {"GRANT SELECT, INSERT, UPDATE ON `inv`.*" + to + " WITH GRANT OPTION"}, {}},
      {"rights on a routine", {"GRANT EXECUTE ON PROCEDURE `inv`.`p`" + to},
       {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"a quoted backquote in a name", {"GRANT ALL ON `in``v`.*" + to}, {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
      {"garbage", {"", "GRANT", "GRANT SELECT ON", "REVOKE ALL ON *.*" + to},
       {"SELECT, UPDATE on node", "SELECT, INSERT on node_event"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Here the text alone decides, with no server involved. The database is "inv": the pattern i_v
    // matches it because _ stands for the n, while i\_v means the literal name i_v and does not.
    EXPECT_EQ(murvo::missing_rights(c.grants, "inv", needed), c.missing);
  }
  // The counterpart of the quoted backquote case: a doubled backquote inside a quoted name stands
  // for one, so this grant belongs to the database in`v and covers it in full.
  EXPECT_EQ(murvo::missing_rights({"GRANT ALL ON `in``v`.*" + to}, "in`v", needed), Lines{});
}

}  // namespace

namespace {

// The line a start stopped on: the last of its standard error.
std::string last_line(const std::string& text) {
  // A start may print other lines before the one it stops on, so the tests look at the last.
  // back() needs at least one line, hence the test for empty output.
  const Lines lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

}  // namespace

// What stops a start fails --check-config with the same line, for both daemons: the check reads
// the settings and the rights with the start's own code.
class StartAndCheckTest : public ConfigCheckTest {
 protected:
  // A start of `d` that stops by itself (the scheduler's debug run ends after its one run).
  murvo::testing::ProcessResult start(const Daemon& d) { return run_process(d.binary, {}, dir_.path(), seconds(60)); }
  // A start of the watchdog that runs: stopped once its first cycle is done.
  murvo::testing::ProcessResult start_running_watchdog() {
    Process p(kChannelnode.binary, {}, dir_.path());
    // The log is not emptied here, so the text left by an earlier watchdog run in the same test
    // would end the wait at once.
    EXPECT_TRUE(p.wait_for_text(dir_.file("murvo.log"), "检查完毕", seconds(30))) << dir_.read("murvo.log");
    p.send_signal(SIGTERM);
    return p.wait(seconds(30));
  }
  murvo::testing::ProcessResult start_running(const Daemon& d) {
    // With debug = True, as config_text() writes it, murvonode ends after one run; the watchdog
    // would keep start() waiting until its timeout.
    return std::string(d.name) == "murvonode" ? start(d) : start_running_watchdog();
  }

  // The check has to come first: check() writes config.conf, and start() runs on whatever file is
  // there. The caller sets config_ beforehand. `line` is the bare message, without the name of the
  // check that fails.
  void expect_both_fail_with(const Daemon& d, const std::string& line) {
    const auto checked = check(d, config_);
    EXPECT_EQ(checked.exit_status, murvo::kExitCheckFailed) << checked.out;
    const auto started = start(d);
    EXPECT_EQ(started.exit_status, 2) << started.err;
    EXPECT_EQ(last_line(started.err), line);
    bool found = false;
    // The check puts its own name in front, such as "settings: FAILED: " or "tables and rights:
    // FAILED: ". Comparing the end of the line accepts either while holding the message itself to
    // the start's exact words.
    for (const std::string& l : lines_of(checked.out)) found = found || l.ends_with(": FAILED: " + line);
    EXPECT_TRUE(found) << "the check does not say \"" << line << "\":\n" << checked.out;
  }

  // The argument adds the lease table, which the watchdog needs when lease_seconds is set.
  static std::vector<TableRights> channelnode_tables_with_lease() { return channelnode::watchdog_tables(true); }
  // `all` with the rights on `table` cut down to `kept` (none: the table left out).
  static std::vector<TableRights> without(std::vector<TableRights> all, std::string_view table,
                                          std::vector<std::string_view> kept) {
    // Other tables pass through unchanged. Cutting node_event down to {"SELECT"} keeps its entry
    // with that one right, while {} leaves no entry, and so no row in mysql.tables_priv. `all` is
    // taken by value, so its entries can be moved out without touching the caller's list.
    std::vector<TableRights> out;
    for (TableRights& t : all) {
      if (t.table == table) t.privileges = kept;
      if (!t.privileges.empty()) out.push_back(std::move(t));
    }
    return out;
  }

  // Every test sets this before expect_both_fail_with(), which has no settings argument of its
  // own.
  Config config_;
};

TEST_F(StartAndCheckTest, EachBadSettingStopsBothWithTheSameLine) {
  // Some keys are read by one daemon alone; the other ignores a bad value there and would start
  // normally.
  enum Who { kBoth, kScheduler, kWatchdog };
  // `from` and `to` form one edit, and `line` is the message shared by start and check. A `from`
  // ending in a newline inserts a new key after num. In "200, 301,99" the message names 99: the
  // blank before 301 is no reason to stop.
  struct Case {
    const char* label;
    Who who;
    std::string from;
    std::string to;
    std::string line;
  } cases[] = {
      {"lease_seconds not a number", kBoth, "num = 5\n", "num = 5\nlease_seconds = abc\n",
       "config.conf: [main] lease_seconds: 'abc' is not a whole number from 10 to 3600"},
      {"lease_seconds too short", kBoth, "num = 5\n", "num = 5\nlease_seconds = 5\n",
       "config.conf: [main] lease_seconds: '5' is not a whole number from 10 to 3600"},
      {"metrics_listen no address", kBoth, "num = 5\n", "num = 5\nmetrics_listen = bogus\n",
       "config.conf: [main] metrics_listen: 'bogus' is not HOST:PORT (a port from 0 to 65535)"},
      {"alerts_per_minute 0", kBoth, "num = 5\n", "num = 5\nalerts_per_minute = 0\n",
       "config.conf: [main] alerts_per_minute: '0' is not a whole number from 1 to 60"},
      {"mysql port 0", kBoth, "port = " + std::to_string(db_.params().port), "port = 0",
       "config.conf: [mysql] port: '0' is not a port number from 1 to 65535"},
      {"mysql host empty", kBoth, "host = " + db_.params().host + "\nport = " + std::to_string(db_.params().port),
       "host =\nport = " + std::to_string(db_.params().port), "config.conf: [mysql] host: empty"},
      {"num 0", kScheduler, "num = 5", "num = 0", "config.conf: [main] num: '0' is not a whole number of at least 1"},
      {"num -1", kScheduler, "num = 5", "num = -1", "config.conf: [main] num: '-1' is not a whole number of at least 1"},
      {"http_codes empty", kScheduler, "http_codes = 200", "http_codes =",
       "config.conf: [main] http_codes: empty; every location would fail"},
      {"http_codes 99", kScheduler, "http_codes = 200", "http_codes = 200, 301,99",
       "config.conf: [main] http_codes: '99' is not a status code from 100 to 599"},
      {"http_codes 600", kScheduler, "http_codes = 200", "http_codes = 600",
       "config.conf: [main] http_codes: '600' is not a status code from 100 to 599"},
      {"thread_num 0", kScheduler, "thread_num = 4", "thread_num = 0",
       "config.conf: [main] thread_num: '0' is not a whole number from 1 to 1000"},
      {"thread_num 1001", kScheduler, "thread_num = 4", "thread_num = 1001",
       "config.conf: [main] thread_num: '1001' is not a whole number from 1 to 1000"},
      {"check_time 8", kScheduler, "check_time = 08", "check_time = 8",
       "config.conf: [main] check_time: '8' is not an hour from 00 to 23"},
      {"check_time 25", kScheduler, "check_time = 08", "check_time = 08,25",
       "config.conf: [main] check_time: '25' is not an hour from 00 to 23"},
      {"check_time ab", kScheduler, "check_time = 08", "check_time = ab",
       "config.conf: [main] check_time: 'ab' is not an hour from 00 to 23"},
      {"probe_key empty", kScheduler, std::string("probe_key = ") + kProbeKey, "probe_key =",
       "config.conf: [main] probe_key: empty"},
      {"node_num 0", kWatchdog, "node_num = 3", "node_num = 0",
       "config.conf: [main] node_num: '0' is not a whole number from 1 to 1000"},
      {"node_num -3", kWatchdog, "node_num = 3", "node_num = -3",
       "config.conf: [main] node_num: '-3' is not a whole number from 1 to 1000"},
      {"node_num 1001", kWatchdog, "node_num = 3", "node_num = 1001",
       "config.conf: [main] node_num: '1001' is not a whole number from 1 to 1000"},
  };
  for (const Case& c : cases) {
    for (const Daemon& d : kDaemons) {
      const bool scheduler = std::string(d.name) == "murvonode";
      // A daemon that does not read the key must be left out: its check would pass, and a healthy
      // watchdog would not end by itself within start().
      if ((c.who == kScheduler && !scheduler) || (c.who == kWatchdog && scheduler)) continue;
      SCOPED_TRACE(std::string(d.name) + ": " + c.label);
      // A fresh Config each time, so the edit of one case does not remain in the next.
      config_ = Config().with_edit(c.from, c.to);
      expect_both_fail_with(d, c.line);
    }
  }
}

TEST_F(StartAndCheckTest, ASettingsFolderIsNoFileToEither) {
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    // remove_all takes away a file as well as a folder and does not mind when nothing is there, so
    // the creation below succeeds for each daemon.
    std::filesystem::remove_all(dir_.file("config.conf"));
    std::filesystem::create_directory(dir_.file("config.conf"));
    // Run directly instead of through check(), which would first try to write a settings file
    // where the folder stands.
    auto checked = run_process(d.binary, {"--check-config"}, dir_.path(), seconds(60));
    const auto started = start(d);
    std::filesystem::remove_all(dir_.file("config.conf"));
    EXPECT_EQ(checked.exit_status, 2);
    EXPECT_EQ(started.exit_status, 2);
    // Opening a folder for reading can succeed on Linux, with the error coming at the first read.
    // The message therefore speaks of reading, and both programs must give it in the same words.
    EXPECT_EQ(last_line(started.err), "config.conf: cannot read: Is a directory");
    EXPECT_NE(checked.out.find("settings: FAILED: config.conf: cannot read: Is a directory\n"), std::string::npos)
        << checked.out;
    // A folder's usual mode (0755) is no settings file others can read.
    EXPECT_EQ(checked.out.find("readable by other users"), std::string::npos) << checked.out;
  }
  EXPECT_EQ(dir_.read("murvo.log").find("readable by other users"), std::string::npos) << dir_.read("murvo.log");
}

// Rights granted table by table, the lease's included, are enough; each one taken away is named
// with its table, and a table that is not there is told apart from a right that is not held.
TEST_F(StartAndCheckTest, WatchdogRightsTableByTable) {
  const std::vector<TableRights> all = channelnode_tables_with_lease();
  // `granted` becomes the table-level rights of a fresh login. `before` is set for the one case
  // that changes the database itself, where the rights are complete and the table is not there.
  struct Case {
    const char* label;
    std::vector<TableRights> granted;
    std::function<void()> before;
    std::string line;  // empty: both pass
  } cases[] = {
      {"every right", all, nullptr, ""},
      {"none on lease", without(all, "lease", {}), nullptr, "no SELECT, INSERT, UPDATE on lease"},
      {"no UPDATE on lease", without(all, "lease", {"SELECT", "INSERT"}), nullptr, "no UPDATE on lease"},
      {"no INSERT on node_event", without(all, "node_event", {"SELECT"}), nullptr, "no INSERT on node_event"},
      {"lease table missing", all, [this] { db_.run("DROP TABLE lease"); },
       "the inventory database has no table lease: apply schema.sql (CREATE TABLE IF NOT EXISTS is safe to re-run)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new login per iteration, dropped at the end of it, so rights granted for one case cannot
    // help the next.
    const Login login(db_, c.granted);
    if (c.before) c.before();
    // lease_seconds brings the lease table into the needed rights; without it, the missing rights
    // on lease would go unnoticed and those cases would not fail.
    config_ = Config().with_mysql(mysql_as(login.user(), login.password())).with_edit("num = 5\n", "num = 5\nlease_seconds = 30\n");
    // The passing case needs a start that is stopped by a signal, the failing ones a start that
    // stops by itself, so the two take different helpers.
    if (c.line.empty()) {
      const auto checked = check(kChannelnode, config_);
      EXPECT_EQ(checked.exit_status, 0) << checked.out;
      const auto started = start_running_watchdog();
      EXPECT_EQ(started.exit_status, 0) << started.err << dir_.read("murvo.log");
    } else {
      expect_both_fail_with(kChannelnode, c.line);
    }
    // Brings the lease table back, so that a case added after this one finds the full schema.
    if (c.before) restore_schema();
  }
}

// The scheduler's start checks the rights its check runs and swaps need, as its check does.
TEST_F(StartAndCheckTest, SchedulerRightsTableByTable) {
  const std::vector<TableRights> all = murvonode::scheduler_tables();
  // The login keeps all the scheduler's other rights, so the one missing INSERT has to be the
  // whole message.
  const Login login(db_, without(all, "node_event", {"SELECT"}));
  config_ = Config().with_mysql(mysql_as(login.user(), login.password()));
  expect_both_fail_with(kMurvonode, "no INSERT on node_event");
}

TEST_F(StartAndCheckTest, AGoodConfigurationPassesBoth) {
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    const auto checked = check(d, {});
    EXPECT_EQ(checked.exit_status, 0) << checked.out;
    // check() has just written config.conf, and this start runs on the same file, so both judge
    // identical settings.
    const auto started = start_running(d);
    EXPECT_EQ(started.exit_status, 0) << started.err << dir_.read("murvo.log");
  }
}

// The metrics address is bound and let go: one the running daemon holds is only a warning, one
// this host cannot bind stops both. The start's other warnings are the check's too.
TEST_F(StartAndCheckTest, MetricsAddressAndWarnings) {
  const int held_port = murvo::testing::unused_local_port();
  // This socket plays the running daemon. It stays open through the whole loop, so the address is
  // in use for every check and start in it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(held_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The helper gives a port number but does not keep it, so the test has to bind it itself; ASSERT
  // stops here if that fails, since the rest would prove nothing.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    config_ = Config().with_edit("num = 5\n", "num = 5\nmetrics_listen = 127.0.0.1:" + std::to_string(held_port) + "\n");
    const auto checked = check(d, config_);
    EXPECT_EQ(checked.exit_status, 0) << checked.out;
    EXPECT_NE(checked.out.find("warning: metrics listener 127.0.0.1:" + std::to_string(held_port) +
                               ": in use (by the running daemon?): "),
              std::string::npos)
        << checked.out;
    // The one place where the two differ: the check passes with a warning, because the holder may
    // be the daemon already running, while a second start on the same address has to fail.
    EXPECT_EQ(start(d).exit_status, 2);

    // TEST-NET-1 is no address of this host.
    config_ = Config().with_edit("num = 5\n", "num = 5\nmetrics_listen = 192.0.2.1:9100\n");
    const auto checked_foreign = check(d, config_);
    EXPECT_EQ(checked_foreign.exit_status, 2) << checked_foreign.out;
    const auto started = start(d);
    EXPECT_EQ(started.exit_status, 2);
    // The text after "FAILED: " is taken from the start's own last line, so the system's wording
    // of the bind error need not be spelled out here.
    EXPECT_NE(checked_foreign.out.find("metrics listener 192.0.2.1:9100: FAILED: " + last_line(started.err) + "\n"),
              std::string::npos)
        << checked_foreign.out << started.err;
  }

  // Written without write_config(), which would set mode 0600 and so remove the cause of the first
  // warning. The three edits are independent, and all the warnings must appear in a single run.
  const std::string path = dir_.write("config.conf", config_text(Config()
                                                                     .with_edit("num = 5", "num = 500")
                                                                     .with_edit("check_time = 08", "check_time =")
                                                                     .with_edit("debug = True", "debug = False")));
  // Set explicitly, because the umask could otherwise leave the file closed to other users.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const auto r = run_process(kMurvonode.binary, {"--check-config"}, dir_.path(), seconds(60));
  // Warnings alone leave the exit status at 0.
  EXPECT_EQ(r.exit_status, 0) << r.out;
  // A braced list in a range-for needs one common element type. The first entry is a std::string,
  // so the two literals are wrapped to match it.
  for (const std::string& warning :
       {path + " is readable by other users (mode 0644) but holds the database password and the bot token; run: chmod 600 " + path,
        std::string("config.conf: [main] num: 500 is more than the 81 probe locations left after bad_nodes: no node can fail "
                    "in that many"),
        std::string("config.conf: [main] check_time: empty: no check run will start")}) {
    EXPECT_NE(r.out.find("warning: " + warning + "\n"), std::string::npos) << warning << "\n" << r.out;
  }
  ::close(holder);
}
