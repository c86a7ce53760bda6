#include "common/mysql_client.h"

#include <gtest/gtest.h>

#include "tests/support/test_services.h"

namespace murvo::db {
namespace {

using murvo::testing::TestDatabase;

TEST(MysqlClientTest, ValuesComeBackTypedAndBoundValuesStayData) {
  TestDatabase db;
  Connection c = Connection::open(db.params());
  const std::string tricky = "x'); DROP TABLE node; -- 节点";
  c.run("INSERT INTO node (ip, status) VALUES (?, ?)", std::vector<Value>{tricky, std::int64_t{2}});
  c.run("INSERT INTO channel_info (channel_id, channel_name, status, is_baolu) VALUES (?, ?, ?, ?)",
        std::vector<Value>{std::int64_t{9007199254740993}, Value{}, std::int64_t{1}, Value{}});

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

TEST(MysqlClientTest, KeptStatementRunsAgainWithNewValuesAndLongerRows) {
  TestDatabase db;
  Connection c = Connection::open(db.params());
  c.run("INSERT INTO node (ip, status) VALUES ('10.0.0.1', 0), ('10.255.255.254', 1)");
  const std::string_view sql = "SELECT ip FROM node WHERE status = ?";
  EXPECT_EQ(c.run(sql, std::vector<Value>{std::int64_t{0}}).rows, (std::vector<std::vector<Value>>{{std::string("10.0.0.1")}}));
  EXPECT_EQ(c.run(sql, std::vector<Value>{std::int64_t{1}}).rows,
            (std::vector<std::vector<Value>>{{std::string("10.255.255.254")}}))
      << "the result buffers are sized for each execution";
  EXPECT_TRUE(c.run(sql, std::vector<Value>{std::int64_t{6}}).rows.empty());
  const Result update = c.run("UPDATE node SET status = ? WHERE status = ?", std::vector<Value>{std::int64_t{6}, std::int64_t{0}});
  EXPECT_EQ(update.affected_rows, 1u);
}

TEST(MysqlClientTest, FailuresAreDbErrorsAndTheConnectionGoesOn) {
  TestDatabase db;
  Connection c = Connection::open(db.params());
  try {
    c.run("SELECT ip FROM node WHERE nope = ?", std::vector<Value>{std::int64_t{1}});
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::kStatement);
    EXPECT_EQ(e.code(), 1054u);
    EXPECT_EQ(e.describe().rfind("statement error 1054 (42S22): Unknown column 'nope'", 0), 0u) << e.describe();
  }
  EXPECT_THROW(c.run("SELECT ? + ?", std::vector<Value>{std::int64_t{1}}), DbError) << "a value missing";
  EXPECT_TRUE(c.ping());
  EXPECT_EQ(c.run("SELECT 1").rows.size(), 1u);
}

}  // namespace
}  // namespace murvo::db
