// The three programs as an operator runs them, each in a folder of its own that logs to a file
// and to the console, driven down every failure path with a bot token, a probe key and a
// database password that appear nowhere else. None of the three may show anywhere the operator
// or a chat can read: a log, standard output or error, an alert.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>

#include "common/redis_client.h"
#include "common/telegram.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::testing::HealthPage;
using murvo::testing::HttpStub;
using murvo::testing::Process;
using murvo::testing::TempDir;
using murvo::testing::TestDatabase;
using murvo::testing::test_env;
using murvo::testing::unique_loopback_address;
using murvo::testing::unused_local_port;
using std::chrono::seconds;

// The colon lets the token differ from its percent-encoded form, so the final search can look for
// two spellings of it.
constexpr const char* kToken = "7000000001:AAsecretBOTtoken_Zq9";
// Must stay the exact tail of kToken, after the colon. It is searched for separately, so an output
// that drops the leading digits or writes the colon another way still counts as showing the token.
constexpr const char* kTokenSecretPart = "AAsecretBOTtoken_Zq9";
// Letters and digits only, which percent-encoding leaves alone, so the key is searched for in one
// spelling.
constexpr const char* kKey = "c4f1e9a27b3d58e06a9f2c71d4b8e35a";
// The semicolon and hash often start comments in settings files, and the percent sign changes
// under percent-encoding. SecretLogins pastes this value into a quoted SQL string, so it must hold
// no single quote or backslash.
constexpr const char* kPassword = "Pw-s3cret;#%";

// Only the logger named main writes anything, to both the console and the file; the root logger
// discards the rest. ImmediateFlush matters because the test reads the log while a program is
// still running, and CreateDirs because each run's folder starts without logs/. The file path is
// relative, so each run logs into its own folder.
constexpr const char* kLoggingConf =
    "log4cplus.rootLogger=ERROR, NULL\n"
    "log4cplus.appender.NULL=log4cplus::NullAppender\n"
    "log4cplus.logger.main=DEBUG, CONSOLE, FILE\n"
    "log4cplus.additivity.main=false\n"
    "log4cplus.appender.CONSOLE=log4cplus::ConsoleAppender\n"
    "log4cplus.appender.CONSOLE.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.CONSOLE.layout.ConversionPattern=%-5p %m%n\n"
    "log4cplus.appender.FILE=log4cplus::RollingFileAppender\n"
    "log4cplus.appender.FILE.File=logs/murvo.log\n"
    "log4cplus.appender.FILE.CreateDirs=true\n"
    "log4cplus.appender.FILE.ImmediateFlush=true\n"
    "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.FILE.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%T] %m%n\n";

// Answers with status 200 unless told otherwise. The body goes out as given, without a check that
// it parses, which lets the probe stubs send broken JSON under a JSON content type.
HttpStub::Answer json(std::string body, int status = 200) {
  HttpStub::Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = "application/json";
  return answer;
}

// Tells the call that creates a probe task from the later ones that ask for its result. The stubs
// treat every other path as a request for the result.
bool is_creation(const HttpStub::Request& request) { return request.path == "/v3/task/create/curl"; }

// Two logins of this test's own: one that the distinctive password opens, and one for which it
// is wrong. The suite's user may create users but holds no GRANT OPTION, so their rights on this
// process's test databases are written straight into mysql.db.
class SecretLogins {
 public:
  // The process id in both names keeps test processes running at the same time from dropping each
  // other's users.
  SecretLogins()
      : ok_user_("sec_ok_" + std::to_string(::getpid())),
        wrong_user_("sec_wrong_" + std::to_string(::getpid())),
        admin_(open_admin()) {
    // Clears users left by an earlier process that had the same id and did not clean up; CREATE
    // USER fails on a name that exists.
    drop();
    admin_.run("CREATE USER '" + ok_user_ + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'");
    // The settings written below give kPassword for either user, so this login is refused with
    // error 1045 while the other succeeds.
    admin_.run("CREATE USER '" + wrong_user_ + "'@'127.0.0.1' IDENTIFIED BY 'not-the-secret'");
    // In mysql.db an underscore matches any one character, so the underscores are escaped. For
    // process 42 the pattern is t\_42\_%, which covers t_42_a. Unescaped, t_42_% would also cover
    // t_421_a, a database of process 421.
    const std::string databases = "t\\_" + std::to_string(::getpid()) + "\\_%";
    for (const std::string& user : {ok_user_, wrong_user_}) {
      // Rights come from the table row alone; columns not listed here keep their default of no.
      // The host must equal the one in CREATE USER, or the row would not apply to the login.
      admin_.run("INSERT INTO mysql.db (Host, Db, User, Select_priv, Insert_priv, Update_priv) "
                 "VALUES ('127.0.0.1', ?, ?, 'Y', 'Y', 'Y')",
                 std::vector<murvo::db::Value>{databases, user});
    }
    // The server holds grants in memory and does not notice rows inserted straight into mysql.db
    // until this statement makes it reload them.
    admin_.run("FLUSH PRIVILEGES");
  }
  ~SecretLogins() {
    // A destructor that lets an exception out ends the whole process, so a database error during
    // clean-up is swallowed here.
    try {
      drop();
    } catch (const murvo::db::DbError&) {
      // The server is gone with the suite; its users go with it.
    }
  }
  // A copy would drop both users on its own destruction while the original still relied on them.
  SecretLogins(const SecretLogins&) = delete;
  SecretLogins& operator=(const SecretLogins&) = delete;

  const std::string& ok_user() const { return ok_user_; }
  const std::string& wrong_user() const { return wrong_user_; }

 private:
  // Static because it runs in the constructor's initializer list, before the object is complete.
  // No database is selected, which is why the insert above names mysql.db in full.
  static murvo::db::Connection open_admin() {
    murvo::db::ConnectParams p;
    p.host = test_env("MURVO_TEST_MYSQL_HOST");
    p.port = std::stoll(test_env("MURVO_TEST_MYSQL_PORT"));
    p.user = test_env("MURVO_TEST_MYSQL_USER");
    p.password = test_env("MURVO_TEST_MYSQL_PASSWORD");
    return murvo::db::Connection::open(p);
  }
  // DROP USER also removes the user's rows from mysql.db, so the rights inserted by hand need no
  // clean-up of their own. IF EXISTS lets it run before the users have been created.
  void drop() {
    for (const std::string& user : {ok_user_, wrong_user_}) admin_.run("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  }

  const std::string ok_user_;
  const std::string wrong_user_;
  murvo::db::Connection admin_;
};

// Selects the binary to start and, for kChannelnode, whether the run has to be stopped by a
// signal.
enum class Program { kMurvonode, kChannelnode, kChannelctl };

// One run and what it must show. The expected texts prove that the failure really happened and was
// reported; without them a program that printed nothing would pass the search for secrets.
struct Path {
  std::string label;
  Program program;
  std::vector<std::string> args;
  std::string config;
  // In the table, 2 goes with settings that are refused and with channelnode failing to reach its
  // database, 1 with other runs that fail, and 0 with runs that finish despite a failed alert or
  // node. For kChannelnode, 0 also means that the test must stop the run itself.
  int exit_status;
  // Fragments holding <redacted> show that the text around a secret did reach the log and that
  // only the secret was replaced. An empty list checks nothing, as for the channelctl runs that
  // report on standard error alone.
  std::vector<std::string> logged;     // each in the log file and, through the console, on standard output
  std::vector<std::string> on_stderr;  // each on standard error
};

// A text to search, with a name that appears only in the failure message.
struct Haystack {
  std::string where;
  std::string text;
};

// What an operator or a chat gets to read from one run: every file the program left in its
// folder (logs, standard output and error), but not the settings, which hold the secrets.
std::vector<Haystack> outputs_of(const std::string& label, const TempDir& dir) {
  std::vector<Haystack> found;
  // Recursive, so that logs/ is covered along with any further log file a program creates. Call it
  // after the program has exited, or the files may still be growing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // The settings are skipped by bare file name at any depth, so a program's output must not use
    // either of these names.
    if (!entry.is_regular_file() || name == "config.conf" || name == "logging.conf") continue;
    found.push_back({label + ": " + std::filesystem::relative(entry.path(), dir.path()).string(),
                     murvo::testing::read_file(entry.path().string())});
  }
  return found;
}

// Returns the whole line around a match. In "ab\ncd\nef" with at = 3, the newlines found are at 2
// and 5, giving two characters from 3: "cd". On the first line start is npos, and start + 1 wraps
// to 0, so the length is simply end. The position must be a real match, not npos.
std::string line_holding(const std::string& text, std::size_t at) {
  const auto start = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? std::string::npos
                                                                                         : end - (start + 1));
}

TEST(SecretsTest, NoFailurePathShowsASecret) {
  // Declared first and so destroyed last, after the programs that log in with these users have
  // been destroyed.
  SecretLogins logins;
  // Redis is shared, so channel ids must differ between test processes. Process 4321 starts at
  // 4321700 and can number 300 channels before reaching the next process's thousand. The cast
  // comes before the multiplication because a large process id times 1000 overflows an int.
  const std::int64_t id_base = static_cast<std::int64_t>(::getpid()) * 1000 + 700;
  const std::string redis_host = test_env("MURVO_TEST_REDIS_HOST");
  const std::string redis_port = test_env("MURVO_TEST_REDIS_PORT");

  HttpStub telegram;
  telegram.set_handler([](const HttpStub::Request&) { return json(R"({"ok":true,"result":{"message_id":1}})"); });
  // An API that refuses the token and quotes the call back, as received and as re-encoded.
  HttpStub echoing_telegram;
  // Both spellings of the token come back in one answer, and the matching murvonode path expects
  // each to be logged with <redacted> in its place.
  echoing_telegram.set_handler([](const HttpStub::Request& request) {
    return json(R"({"ok":false,"error_code":401,"description":"Unauthorized: )" + request.target +
                    R"(","path":"/bot)" + murvo::percent_encode(kToken) + R"(/sendmessage"})",
                401);
  });

  // The node's code 502 is not the 200 that http_codes accepts, so this finished result reports a
  // failing node and leads to a swap.
  const std::string done_failing = R"({"done":true,"list":[{"node_name":"北京","http_code":502}]})";
  const std::string accepted = R"({"error_code":0,"data":{"id":7}})";
  struct ProbeService {
    const char* name;
    HttpStub::Handler handler;
  };
  // The first three services give one answer to every call, so they fail at task creation. The
  // last three accept the task first and then answer the request for its result, which drives the
  // later steps.
  const ProbeService probe_services[] = {
      // An unterminated string: the parser's complaint quotes what it read, the key included.
      {"non-JSON", [](const HttpStub::Request& r) { return json("\"" + r.target, 502); }},
      {"URL echo", [](const HttpStub::Request& r) {
         return json(R"({"error_code":403,"message":"forbidden","request":")" + r.target + "\"}", 403);
       }},
      {"key echo", [](const HttpStub::Request&) {
         return json(std::string(R"({"error_code":10001,"msg":"key )") + kKey + R"( has no balance","key":")" + kKey +
                     "\"}");
       }},
      {"result non-JSON", [accepted](const HttpStub::Request& r) {
         return is_creation(r) ? json(accepted) : json("\"" + r.target);
       }},
      {"names echo key", [accepted](const HttpStub::Request& r) {
         return is_creation(r) ? json(accepted)
                               : json(std::string(R"({"done":true,"list":[{"node_name":"key=)") + kKey +
                                      R"(","http_code":500}]})");
       }},
      {"failing node", [accepted, done_failing](const HttpStub::Request& r) {
         return json(is_creation(r) ? accepted : done_failing);
       }},
  };
  // The table of paths looks these up by name with operator[], which inserts a null pointer for an
  // unknown name, so the names there must match these exactly.
  std::map<std::string, std::unique_ptr<HttpStub>> probes;
  for (const auto& service : probe_services) {
    probes[service.name] = std::make_unique<HttpStub>();
    probes[service.name]->set_handler(service.handler);
  }

  // Each path that reaches the inventory gets a database of its own: a node in use serving one
  // active channel, and one spare, so a swap has something to move and publish.
  std::vector<std::unique_ptr<TestDatabase>> databases;
  std::vector<std::int64_t> channels;
  // Each call creates and fills a new database and returns its name for the settings. It also
  // records the channel, whose id is the base plus the number recorded so far, for the Redis
  // clean-up at the end. A non-empty awaiting adds a third node with status 2.
  const auto inventory = [&](const std::string& in_use, const std::string& awaiting = "") {
    // The reference is to the database on the heap, not to the vector's slot, so it would outlast
    // the vector growing.
    auto& db = *databases.emplace_back(std::make_unique<TestDatabase>());
    const std::int64_t channel = id_base + static_cast<std::int64_t>(channels.size());
    channels.push_back(channel);
    db.run("INSERT INTO node (ip, status) VALUES (?, 1), ('198.51.100.1', 0)", {in_use});
    if (!awaiting.empty()) db.run("INSERT INTO node (ip, status) VALUES (?, 2)", {awaiting});
    db.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
           "VALUES (?, 'c', 'p', 1, 1, 'KEY', '')",
           {channel});
    // Ties the channel to the node in use. This is the row that gives a swap something to move.
    db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, '12001', 'p')", {channel, in_use});
    return db.name();
  };
  // A port of 0 stands for the suite's own server; another value replaces it, as in the
  // unreachable paths. The section is left open at its end, which lets the duplicate password path
  // append a second passwd line to it.
  const auto mysql = [&](const std::string& user, const std::string& database, int port = 0) {
    return "[mysql]\nhost = " + test_env("MURVO_TEST_MYSQL_HOST") + "\nport = " +
           (port ? std::to_string(port) : test_env("MURVO_TEST_MYSQL_PORT")) + "\nuser = " + user +
           "\npasswd = " + kPassword + "\ndbname = " + database + "\n";
  };
  const std::string redis = "[redis]\nhost = " + redis_host + "\nport = " + redis_port + "\n";
  const std::string db_host = test_env("MURVO_TEST_MYSQL_HOST");
  // Nothing listens on this port, so connections to it are refused at once instead of timing out.
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_local_port());
  // thread_num sits between the token and the key, and node_num right after the key, so a
  // complaint about a bad number that quoted its neighbours would show a secret. Both are strings
  // so that a path can pass a word such as "four".
  const auto main_section = [&](const std::string& probe_api, const std::string& telegram_api,
                                const std::string& thread_num = "1", const std::string& node_num = "1") {
    return "[main]\nverify_spares = False\nchat_id = -100777\nbot_token = " + std::string(kToken) + "\nthread_num = " + thread_num +
           "\nprobe_key = " + kKey + "\nnode_num = " + node_num + "\nprobe_api = " + probe_api +
           "\ntelegram_api = " + telegram_api + "\nnum = 1\nhttp_codes = 200\ncheck_time = 08\ndebug = True\n"
           "bad_nodes =\n";
  };
  // Every call makes another database, so murvonode runs going on at the same time do not swap
  // each other's nodes.
  const auto scheduler_config = [&](const std::string& probe_api, const std::string& telegram_api) {
    return main_section(probe_api, telegram_api) + mysql(logins.ok_user(), inventory("203.0.113.7")) + redis;
  };
  const std::string probed = "http://203.0.113.7:12000/check.html";
  // Never created here. It serves the paths that fail on their settings, at login or on
  // connecting, before a database is needed.
  const std::string unused_database = "t_" + std::to_string(::getpid()) + "_unused";

  // The watchdog runs twice: once with a node that cannot be reached at all (swapped after its
  // retry) and a Telegram that cannot be reached either, once with a node answering 500 whose
  // alert goes to the API that echoes the token.
  const std::string unreachable = unique_loopback_address();
  // The node awaiting a recheck has an address of its own, so the log shows separately that each
  // of the two was tried.
  const std::string unreachable_recheck = unique_loopback_address();
  const std::string failing = unique_loopback_address();
  // Must be answering before the programs start, and must stay up until the watchdog has checked
  // it.
  HealthPage failing_page(failing);
  failing_page.set_status(500);

  // A debug run that could not check an address exits 1.
  std::vector<Path> paths = {
      {"murvonode: probe service refused", Program::kMurvonode, {},
       scheduler_config(refused, telegram.base_url()), 1,
       {"murvo_task " + probed + " failed: connection refused", "{'error_code': 1}"}, {}},
      {"murvonode: probe service answers no JSON", Program::kMurvonode, {},
       scheduler_config(probes["non-JSON"]->base_url(), telegram.base_url()), 1,
       {"probe service answer (HTTP 502) is not JSON", "<redacted>"}, {}},
      {"murvonode: probe error answer echoes the request URL", Program::kMurvonode, {},
       scheduler_config(probes["URL echo"]->base_url(), telegram.base_url()), 1,
       {"'error_code': 403", "key=<redacted>"}, {}},
      {"murvonode: refused task echoes the key", Program::kMurvonode, {},
       scheduler_config(probes["key echo"]->base_url(), telegram.base_url()), 1,
       {"'error_code': 10001", "'key': '<redacted>'"}, {}},
      {"murvonode: result answer is no JSON", Program::kMurvonode, {},
       scheduler_config(probes["result non-JSON"]->base_url(), telegram.base_url()), 1,
       {"Check 203.0.113.7 failed", "not JSON"}, {}},
      {"murvonode: result's location names echo the key", Program::kMurvonode, {},
       scheduler_config(probes["names echo key"]->base_url(), telegram.base_url()), 0,
       {"203.0.113.7 不通节点数量：1", "['key=<redacted>']"}, {}},
      {"murvonode: Telegram refused", Program::kMurvonode, {},
       scheduler_config(probes["failing node"]->base_url(), refused), 0,
       {"send_telegram failed: connection refused", "更换节点渠道"}, {}},
      {"murvonode: Telegram error answer echoes the token", Program::kMurvonode, {},
       scheduler_config(probes["failing node"]->base_url(), echoing_telegram.base_url()), 0,
       {"Unauthorized: /bot<redacted>/sendmessage", R"("path":"/bot<redacted>/sendmessage")", "更换节点渠道"}, {}},
      {"murvonode: database refuses the password", Program::kMurvonode, {},
       main_section(refused, telegram.base_url()) + mysql(logins.wrong_user(), unused_database) + redis, 1,
       {"mysql_select failed", "connect error 1045"}, {}},
      {"murvonode: database unreachable", Program::kMurvonode, {},
       main_section(refused, telegram.base_url()) + mysql(logins.ok_user(), unused_database, unused_local_port()) + redis,
       1, {"mysql_select failed", "connect error 2002"}, {}},
      {"murvonode: bad whole number beside the secrets", Program::kMurvonode, {},
       main_section(refused, telegram.base_url(), "four") + mysql(logins.ok_user(), unused_database) + redis, 2,
       {"thread_num: 'four' is not a whole number"}, {"thread_num: 'four' is not a whole number"}},
      {"murvonode: duplicate password", Program::kMurvonode, {},
       main_section(refused, telegram.base_url()) + mysql(logins.ok_user(), unused_database) +
           "passwd = " + kPassword + "\n" + redis,
       2, {"duplicate key 'passwd' in [mysql]"}, {"duplicate key 'passwd' in [mysql]"}},
      {"murvonode: password line without '='", Program::kMurvonode, {},
       main_section(refused, telegram.base_url()) + "[mysql]\npasswd " + kPassword + "\n", 2,
       {"not a section, a setting or a comment"}, {"not a section, a setting or a comment"}},

      {"channelnode: database refuses the password", Program::kChannelnode, {},
       main_section(refused, telegram.base_url()) + mysql(logins.wrong_user(), unused_database) + redis, 2,
       {"connect error 1045"}, {"cannot reach the inventory database " + db_host + ":", ": connect error 1045"}},
      {"channelnode: database unreachable", Program::kChannelnode, {},
       main_section(refused, telegram.base_url()) + mysql(logins.ok_user(), unused_database, unused_local_port()) + redis,
       2, {"connect error 2002"}, {"cannot reach the inventory database " + db_host + ":", ": connect error 2002"}},
      {"channelnode: node and Telegram unreachable", Program::kChannelnode, {},
       main_section(refused, refused) + mysql(logins.ok_user(), inventory(unreachable, unreachable_recheck)) + redis, 0,
       {"send_telegram failed: connection refused", "http://" + unreachable + ":12000/check.html: connection refused",
        "http://" + unreachable_recheck + ":12000/check.html: connection refused", "更换节点渠道"},
       {}},
      {"channelnode: Telegram error answer echoes the token", Program::kChannelnode, {},
       main_section(refused, echoing_telegram.base_url()) + mysql(logins.ok_user(), inventory(failing)) + redis, 0,
       {"更换节点渠道", "检查完毕"}, {}},
      {"channelnode: bad whole number beside the secrets", Program::kChannelnode, {},
       main_section(refused, telegram.base_url(), "1", "three") + mysql(logins.ok_user(), unused_database) + redis, 2,
       {"node_num: 'three' is not a whole number"}, {"node_num: 'three' is not a whole number"}},

      {"channelctl info: database refuses the password", Program::kChannelctl, {"info"},
       main_section(refused, telegram.base_url()) + mysql(logins.wrong_user(), unused_database) + redis, 1,
       {}, {"channelctl: info: inventory database " + db_host + ":", ": connect error 1045"}},
      {"channelctl publish: database unreachable", Program::kChannelctl, {"publish"},
       main_section(refused, telegram.base_url()) + mysql(logins.ok_user(), unused_database, unused_local_port()) + redis,
       1, {}, {"channelctl: publish: inventory database " + db_host + ":", ": connect error 2002"}},
      {"channelctl swap: Redis refused", Program::kChannelctl, {"swap", "203.0.113.7"},
       main_section(refused, telegram.base_url()) + mysql(logins.ok_user(), inventory("203.0.113.7")) +
           "[redis]\nhost = 127.0.0.1\nport = " + std::to_string(unused_local_port()) + "\n",
       1, {"更换节点渠道"}, {}},
      {"channelctl publish: Redis port not a port", Program::kChannelctl, {"publish"},
       main_section(refused, telegram.base_url()) + mysql(logins.ok_user(), inventory("203.0.113.7")) +
           "[redis]\nhost = 127.0.0.1\nport = not-a-port\n",
       2, {}, {"[redis] port: 'not-a-port' is not a port number"}},
      {"channelctl provision: bad whole number beside the secrets", Program::kChannelctl, {"provision"},
       main_section(refused, telegram.base_url(), "1", "three") + mysql(logins.ok_user(), unused_database) + redis, 2,
       {}, {"node_num: 'three' is not a whole number"}},
  };

  // Every run at once: each murvonode run waits out its workers' 10 s empty queue, and the
  // watchdog its 10 s before the retry, in real time.
  std::vector<std::unique_ptr<TempDir>> dirs;
  // Declared after the folders, so the processes are destroyed before the folders they run in.
  std::vector<std::unique_ptr<Process>> runs;
  // Starts every program without waiting for it. Folders and runs are appended in the order of
  // paths, and the next loop relies on that to match them by index.
  for (const Path& path : paths) {
    auto& dir = *dirs.emplace_back(std::make_unique<TempDir>());
    // Both files have to be in place before the process starts, since it reads them from its
    // working folder.
    dir.write("logging.conf", kLoggingConf);
    dir.write("config.conf", path.config);
    const char* binary = path.program == Program::kMurvonode    ? MURVO_MURVONODE_BIN
                         : path.program == Program::kChannelnode ? MURVO_CHANNELNODE_BIN
                                                                 : MURVO_CHANNELCTL_BIN;
    runs.push_back(std::make_unique<Process>(binary, path.args, dir.path()));
  }

  std::vector<Haystack> haystacks;
  // The checks here are EXPECT, not ASSERT, so one failing path does not hide the others, and the
  // search for secrets and the Redis clean-up still run.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Path& path = paths[i];
    SCOPED_TRACE(path.label);
    const std::string log_file = dirs[i]->file("logs/murvo.log");
    // A channelnode run that started properly is stopped once its log says that the check is
    // complete. A signal sent earlier could cut off the swap or the alert under test. Status 0 is
    // still required afterwards, so the program has to handle SIGTERM rather than be killed by it.
    if (path.program == Program::kChannelnode && path.exit_status == 0) {
      EXPECT_TRUE(runs[i]->wait_for_text(log_file, "检查完毕", seconds(60))) << murvo::testing::read_file(log_file);
      runs[i]->send_signal(SIGTERM);
    }
    // The limit counts from this call, not from the start of the program; by the time later paths
    // are reached, their programs have been running alongside the earlier ones.
    const auto r = runs[i]->wait(seconds(60));
    // Read again after the exit, so that lines written while shutting down are included.
    const std::string log = murvo::testing::read_file(log_file);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, path.exit_status) << r.err << log;
    for (const std::string& text : path.logged) {
      // A text has to be in the log file and also on one of the two console streams.
      EXPECT_NE(log.find(text), std::string::npos) << "not logged: " << text << "\n" << log;
      // A failed start is on standard error, once, rather than on the console appender.
      EXPECT_NE((r.out + r.err).find(text), std::string::npos) << "not on the console: " << text << "\n" << r.out << r.err;
    }
    for (const std::string& text : path.on_stderr) {
      EXPECT_NE(r.err.find(text), std::string::npos) << "not on standard error: " << text << "\n" << r.err;
    }
    // Collected even when the checks above failed, because an unexpected outcome may show a secret
    // too.
    const auto outputs = outputs_of(path.label, *dirs[i]);
    haystacks.insert(haystacks.end(), outputs.begin(), outputs.end());
  }
  for (const auto& [name, stub] : std::vector<std::pair<std::string, const HttpStub*>>{
           {"Telegram", &telegram}, {"echoing Telegram", &echoing_telegram}}) {
    // Only the message text is searched. The request's path has to carry the token for the call to
    // work, so searching the whole request would always find it.
    for (const auto& request : stub->requests()) haystacks.push_back({"alert to " + name, request.query_parameter("text").value_or("")});
  }
  // Without these two checks, a test in which no alert was ever sent would have no alert text to
  // search and would still pass.
  EXPECT_GT(telegram.requests().size(), 0u);
  EXPECT_GT(echoing_telegram.requests().size(), 0u);

  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& [name, secret] : std::vector<std::pair<std::string, std::string>>{
           {"bot token", kToken}, {"probe key", kKey}, {"database password", kPassword}}) {
    secrets.emplace_back(name, secret);
    // The encoded spelling is added only where it differs: the token and the password get a second
    // entry, the key does not. A secret logged as part of a URL would otherwise escape the plain
    // search.
    if (const std::string encoded = murvo::percent_encode(secret); encoded != secret) {
      secrets.emplace_back(name + ", percent-encoded", encoded);
    }
  }
  secrets.emplace_back("bot token's secret part", kTokenSecretPart);
  // Every secret is looked for in every text, not just in the run meant to provoke it, so a secret
  // shown by an unrelated path is caught as well.
  for (const auto& [name, secret] : secrets) {
    for (const Haystack& haystack : haystacks) {
      const auto at = haystack.text.find(secret);
      // The message is built only when the check fails, so line_holding always gets a real
      // position here.
      EXPECT_EQ(at, std::string::npos) << name << " shown in " << haystack.where << ":\n"
                                       << line_holding(haystack.text, at);
    }
  }

  murvo::RedisClient redis_client(redis_host, redis_port, seconds(5));
  // A swap or publish stores a channel under its id in the shared Redis. Deleting a key that was
  // never written does no harm, so the list need not tell which paths got that far.
  for (const std::int64_t channel : channels) redis_client.del(std::to_string(channel));
}

}  // namespace
