#include "common/mysql_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "tests/support/private_servers.h"
#include "tests/support/test_services.h"

namespace murvo::db {
namespace {

using murvo::testing::PrivateMariadb;
using murvo::testing::TestCertificates;
using murvo::testing::TestDatabase;

TEST(MysqlClientTest, ValuesComeBackTypedAndBoundValuesStayData) {
  TestDatabase db;
  Connection c = Connection::open(db.params());
  // The quote, semicolon, comment dashes and multi-byte characters would each change or break the
  // statement if the value were pasted into the SQL text.
  const std::string tricky = "x'); DROP TABLE node; -- 节点";
  c.run("INSERT INTO node (ip, status) VALUES (?, ?)", std::vector<Value>{tricky, std::int64_t{2}});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would return ...992. Value{} stands for SQL NULL.
  c.run("INSERT INTO channel_info (channel_id, channel_name, status, is_baolu) VALUES (?, ?, ?, ?)",
        std::vector<Value>{std::int64_t{9007199254740993}, Value{}, std::int64_t{1}, Value{}});

  // Both ways of running the query must give equal results, so the integer has to come back as an
  // int64 and NULL as Value{} even when no value is bound.
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "text protocol");
    const Result r = prepared ? c.run("SELECT ip, status, NULL AS nothing FROM node WHERE status = ?",
                                      std::vector<Value>{std::int64_t{2}})
                              : c.run("SELECT ip, status, NULL AS nothing FROM node WHERE status = 2");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"ip", "status", "nothing"}));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0], (std::vector<Value>{tricky, std::int64_t{2}, Value{}}));
  }
  const Result big = c.run("SELECT channel_id, channel_name FROM channel_info WHERE status = ?", std::vector<Value>{std::int64_t{1}});
  EXPECT_EQ(big.rows.at(0), (std::vector<Value>{std::int64_t{9007199254740993}, Value{}}));
}

// The limits are the session's own; without them the server's values stand.
TEST(MysqlClientTest, SessionLimitsAreSetAsTheConnectionOpens) {
  TestDatabase db;
  const auto session_values = [&](const std::optional<SessionLimits>& limits) {
    ConnectParams params = db.params();
    params.limits = limits;
    Connection c = Connection::open(params);
    const Result r = c.run("SELECT @@SESSION.innodb_lock_wait_timeout, @@SESSION.lock_wait_timeout, "
                           "@@SESSION.idle_transaction_timeout, @@GLOBAL.innodb_lock_wait_timeout, "
                           "@@GLOBAL.lock_wait_timeout, @@GLOBAL.idle_transaction_timeout");
    return r.rows.at(0);
  };
  const std::vector<Value> server = session_values(std::nullopt);
  EXPECT_EQ(server[0], server[3]);
  EXPECT_EQ(server[1], server[4]);
  EXPECT_EQ(server[2], server[5]);
  SessionLimits limits;
  limits.lock_wait = std::chrono::seconds(5);
  limits.idle_transaction = std::chrono::seconds(7);
  const std::vector<Value> set = session_values(limits);
  EXPECT_EQ(set[0], Value{std::int64_t{5}});
  EXPECT_EQ(set[1], Value{std::int64_t{5}});
  EXPECT_EQ(set[2], Value{std::int64_t{7}});
}

// A transaction left open and idle past its limit is rolled back by the server, which frees its
// row locks: a writer waiting for them goes on, and sees the row as it was.
TEST(MysqlClientTest, AnIdleTransactionPastItsLimitIsRolledBackByTheServer) {
  TestDatabase db;
  db.run("INSERT INTO node (ip, status) VALUES ('10.0.0.1', 0)");
  ConnectParams params = db.params();
  params.limits = SessionLimits{std::chrono::seconds(5), std::chrono::seconds(1)};
  Connection idle = Connection::open(params);
  idle.run("START TRANSACTION");
  idle.run("UPDATE node SET status = 1 WHERE ip = '10.0.0.1'");

  Connection waiter = Connection::open(params);
  waiter.run("START TRANSACTION");
  const Result r = waiter.run("SELECT status FROM node WHERE ip = '10.0.0.1' FOR UPDATE");
  EXPECT_EQ(r.rows.at(0).at(0), Value{std::int64_t{0}});
  waiter.run("ROLLBACK");
  EXPECT_THROW(idle.run("COMMIT"), DbError) << "the session is gone with its transaction";
}

TEST(MysqlClientTest, KeptStatementRunsAgainWithNewValuesAndLongerRows) {
  TestDatabase db;
  Connection c = Connection::open(db.params());
  c.run("INSERT INTO node (ip, status) VALUES ('10.0.0.1', 0), ('10.255.255.254', 1)");
  const std::string_view sql = "SELECT ip FROM node WHERE status = ?";
  EXPECT_EQ(c.run(sql, std::vector<Value>{std::int64_t{0}}).rows, (std::vector<std::vector<Value>>{{std::string("10.0.0.1")}}));
  // The second address has 14 characters against 8 in the first run, so a buffer kept at the first
  // row's size would cut it short.
  EXPECT_EQ(c.run(sql, std::vector<Value>{std::int64_t{1}}).rows,
            (std::vector<std::vector<Value>>{{std::string("10.255.255.254")}}))
      << "the result buffers are sized for each execution";
  // No row has status 6 yet, and an empty result is a normal outcome here, not an error.
  EXPECT_TRUE(c.run(sql, std::vector<Value>{std::int64_t{6}}).rows.empty());
  const Result update = c.run("UPDATE node SET status = ? WHERE status = ?", std::vector<Value>{std::int64_t{6}, std::int64_t{0}});
  EXPECT_EQ(update.affected_rows, 1u);
}

TEST(MysqlClientTest, FailuresAreDbErrorsAndTheConnectionGoesOn) {
  TestDatabase db;
  Connection c = Connection::open(db.params());
  try {
    c.run("SELECT ip FROM node WHERE nope = ?", std::vector<Value>{std::int64_t{1}});
    // FAIL records the failure and returns from the test, so a statement that wrongly succeeds
    // does not reach the checks in the handler.
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::kStatement);
    EXPECT_EQ(e.code(), 1054u);
    // rfind with position 0 is a prefix test; whatever the server adds after the column name is
    // left open.
    EXPECT_EQ(e.describe().rfind("statement error 1054 (42S22): Unknown column 'nope'", 0), 0u) << e.describe();
  }
  EXPECT_THROW(c.run("SELECT ? + ?", std::vector<Value>{std::int64_t{1}}), DbError) << "a value missing";
  // The same connection has now seen one error from the server and one call with too few values,
  // and must still answer.
  EXPECT_TRUE(c.ping());
  EXPECT_EQ(c.run("SELECT 1").rows.size(), 1u);
}

// What opening a connection gave: "ok (TLS)", "ok (plain)" or the error as described.
std::string outcome_of(const ConnectParams& params) {
  try {
    Connection c = Connection::open(params);
    // Asks the session itself, not the parameters, so a silent fall-back to plain text would be
    // seen. The variable's value, in the second column, is empty without TLS.
    const Result r = c.run("SHOW SESSION STATUS LIKE 'Ssl_version'");
    const bool tls = !r.rows.empty() && r.rows[0].at(1) != Value{std::string()};
    return tls ? "ok (TLS)" : "ok (plain)";
  } catch (const DbError& e) {
    return e.describe();
  }
}

// OpenSSL takes the system's CA store from SSL_CERT_FILE when it is set, so a test can stand in
// for the store without touching the machine's.
class SystemCaStore {
 public:
  explicit SystemCaStore(const std::string& file) {
    // Copied into a string before setenv runs, since the pointer from getenv may not stay valid
    // once the variable changes.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  // A variable that was unset is removed again, because one set to an empty string is not the same
  // as none.
  ~SystemCaStore() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // A copy would restore the variable a second time, possibly over a later override.
  SystemCaStore(const SystemCaStore&) = delete;
  SystemCaStore& operator=(const SystemCaStore&) = delete;

 private:
  std::optional<std::string> old_;
};

// A private server that offers TLS with a certificate for 127.0.0.1 signed by the test's own CA,
// and a login that the server accepts over TLS only.
class MysqlTlsTest : public ::testing::Test {
 protected:
  MysqlTlsTest() : server_(certificates_.mariadb_args()) {
    Connection admin = Connection::open(server_.admin_params());
    admin.run("CREATE USER 'murvo_tls'@'127.0.0.1' IDENTIFIED BY 'tls;pw#1' REQUIRE SSL");
    admin.run("GRANT ALL PRIVILEGES ON murvo.* TO 'murvo_tls'@'127.0.0.1'");
    params_ = server_.params();
    // Only the login is replaced; the other connection settings stay those of the private server.
    params_.user = "murvo_tls";
    params_.password = "tls;pw#1";
  }

  // Works on a copy, so one case's TLS settings or host cannot leak into the next.
  ConnectParams with(Tls tls, const std::string& host = "127.0.0.1") const {
    ConnectParams p = params_;
    p.tls = std::move(tls);
    p.host = host;
    return p;
  }

  // Must stay declared before server_: members are built in this order, and the server's start
  // arguments come from the certificates.
  TestCertificates certificates_;
  PrivateMariadb server_;
  ConnectParams params_;
};

TEST_F(MysqlTlsTest, VerifiedTlsConnectsAndEveryOtherWayIsRefused) {
  const std::string missing = certificates_.ca() + ".missing";
  const std::string unverified = "connect error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain";
  // In the Tls initialisers the first value is the ssl flag and the second the CA file. A CA file
  // alone is enough to ask for TLS: {false, ca} is expected to give "ok (TLS)".
  struct Case {
    const char* label;
    ConnectParams params;
    std::string system_store;  // empty: the machine's own
    std::string outcome;
  } cases[] = {
      {"ssl_ca of the CA that signed", with({false, certificates_.ca()}), "", "ok (TLS)"},
      {"ssl and ssl_ca", with({true, certificates_.ca()}), "", "ok (TLS)"},
      {"ssl alone, the system store holds the CA", with({true, ""}), certificates_.ca(), "ok (TLS)"},
      {"ssl alone, the system store lacks the CA", with({true, ""}), "", unverified},
      {"ssl_ca of a CA that signed nothing", with({false, certificates_.other_ca()}), "", unverified},
      {"a host name the certificate does not name", with({false, certificates_.ca()}, "localhost"), "",
       "connect error 2026 (HY000): TLS/SSL error: Validation of SSL server certificate failed"},
      {"no TLS", with({false, ""}), "",
       "connect error 1045 (28000): Access denied for user 'murvo_tls'@'127.0.0.1' (using password: YES)"},
      {"a CA file that is not there", with({false, missing}), "",
       "connect error 2026 (HY000): CA file " + missing + ": cannot open: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one iteration, so the environment is restored before the next case, which may rely
    // on the machine's own store.
    std::optional<SystemCaStore> store;
    if (!c.system_store.empty()) store.emplace(c.system_store);
    EXPECT_EQ(outcome_of(c.params), c.outcome);
  }
}

TEST(MysqlClientTlsTest, ServerWithoutTlsIsRefusedNotTalkedToInPlain) {
  TestDatabase db;  // the shared server offers no TLS
  ConnectParams params = db.params();
  // Shows that these parameters work as they are, so the refusal below can only come from the ssl
  // flag.
  EXPECT_EQ(outcome_of(params), "ok (plain)");
  params.tls.ssl = true;
  EXPECT_EQ(outcome_of(params), "connect error 2026 (HY000): TLS/SSL error: SSL is required, but the server does not support it");
}

}  // namespace
}  // namespace murvo::db
