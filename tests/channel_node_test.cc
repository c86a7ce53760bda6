#include "inventory/channel_node.h"

#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include "common/settings.h"
#include "tests/support/node_manager_fixture.h"

namespace channelnode {
namespace {

using murvo::testing::NodeManagerTest;

// Goes through std::string so that the Value holds its string alternative, the one that text read
// from a row compares equal to.
Value text(const char* s) { return std::string(s); }

class ChannelNodeTest : public NodeManagerTest {};

TEST_F(ChannelNodeTest, ConstructorReadsItsFieldsAsWritten) {
  dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = +00123\nbot_token = 9:tok\nnode_num = 4\n" + db_.mysql_section() +
                                "[redis]\nhost = 127.0.0.1\nport = 06379\n");
  auto node = make_node();
  EXPECT_EQ(node->chat_id, "+00123");
  EXPECT_EQ(node->bot_token, "9:tok");
  EXPECT_EQ(node->node_num, 4);
  EXPECT_EQ(node->redis_host, "127.0.0.1");
  EXPECT_EQ(node->redis_port, "06379") << "held as text, not converted";
  EXPECT_EQ(node->telegram_api, "https://api.telegram.org");
  EXPECT_EQ(node->cursor, nullptr);
}

TEST_F(ChannelNodeTest, ConstructorFailsOnMissingSettingsAndUnreachableDatabase) {
  dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = 1\nbot_token = t\nnode_num = 1\n" + db_.mysql_section());
  EXPECT_THROW(make_node(), murvo::SettingsError) << "no [redis] section";

  std::string mysql = db_.mysql_section();
  mysql.replace(mysql.find("port = "), std::string("port = ").size() + std::to_string(db_.params().port).size(), "port = 1");
  dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = 1\nbot_token = t\nnode_num = 1\n" + mysql + "[redis]\nhost = h\nport = 1\n");
  EXPECT_THROW(make_node(), murvo::db::DbError);
}

TEST_F(ChannelNodeTest, GetChannelInfoTakesTheFirstSelectorGiven) {
  add_channel(cid(1), "alpha", 1, "", text("K1"), "p1");
  add_channel(cid(2), "beta", 0, "", text("K2"), "p2");
  add_channel(cid(3), "gamma", 1, "", text("K3"), "p2");
  auto node = make_node();
  // value() throws if the statement failed, so a failure cannot pass for an empty result. Sorting
  // keeps the cases free of the order in which the server returns rows.
  auto ids = [&](std::optional<Rows> rows) {
    std::vector<std::int64_t> out;
    for (const Row& r : rows.value()) out.push_back(std::get<std::int64_t>(r.at("channel_id")));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The selectors rank id, name, project, and those after the first one given are ignored: `beta`
  // belongs to p2, yet asking for it together with p1 still finds it.
  struct Case {
    const char* label;
    std::optional<std::int64_t> id;
    std::optional<std::string> name, project;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"id wins over name", cid(1), std::string("beta"), std::nullopt, {cid(1)}},
      {"name alone", std::nullopt, std::string("beta"), std::string("p1"), {cid(2)}},
      {"empty name falls through to project", std::nullopt, std::string(""), std::string("p2"), {cid(2), cid(3)}},
      {"id 0 counts as none", 0, std::nullopt, std::string("p1"), {cid(1)}},
      {"no selector gives every channel, active or not", std::nullopt, std::nullopt, std::nullopt, {cid(1), cid(2), cid(3)}},
      {"no match is empty", std::nullopt, std::string("nobody"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ids(node->get_channel_info(c.id, c.name, c.project)), c.expected);
  }
  const auto rows = node->get_channel_info(cid(1));
  ASSERT_EQ(rows->size(), 1u);
  std::vector<std::string> columns;
  for (const auto& [name, value] : rows->front()) columns.push_back(name);
  // The columns come in this order, and channel_key is not among them although the seeded channels
  // have keys.
  EXPECT_EQ(columns, (std::vector<std::string>{"channel_id", "channel_name", "project", "status", "is_baolu", "domain"}));
  EXPECT_EQ(node->failed_statements(), 0u);
}

TEST_F(ChannelNodeTest, StatementRunnersLogFailuresAndTheBlockGoesOn) {
  add_node("10.0.0.1", 0);
  auto node = make_node();
  {
    ScopedBlock block(*node);
    // No match is a value holding zero rows; only a failure gives no value. Callers need the two
    // kept apart.
    const auto empty = node->mysql_select("SELECT ip FROM node WHERE ip = ?", {text("nowhere")});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(log_.messages(log4cplus::ERROR_LOG_LEVEL).empty());

    EXPECT_FALSE(node->mysql_select("SELECT nope FROM node").has_value());
    EXPECT_FALSE(node->mysql_update("UPDATE nope SET x = 1").has_value());
    const auto after = node->mysql_select("SELECT ip FROM node");
    ASSERT_TRUE(after.has_value()) << "the block still runs statements after a failure";
    EXPECT_EQ(after->size(), 1u);
  }
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 tests for a prefix, which leaves the server's wording after the code
  // open. 1054 is an unknown column, 1146 a missing table.
  EXPECT_EQ(errors[0].rfind("mysql_select failed: SELECT nope FROM node\nstatement error 1054", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("mysql_update failed: UPDATE nope SET x = 1\nstatement error 1146", 0), 0u) << errors[1];
  EXPECT_EQ(log_.count("开始查询SELECT ip FROM node WHERE ip = ?"), 1);
  EXPECT_EQ(node->failed_statements(), 2u);
}

TEST_F(ChannelNodeTest, StatementOutsideAnyBlockFailsCleanly) {
  auto node = make_node();
  EXPECT_FALSE(node->mysql_select("SELECT 1").has_value());
  { ScopedBlock block(*node); }
  EXPECT_FALSE(node->mysql_update("UPDATE node SET status = 0").has_value()) << "a closed block's connection is not reused";
  EXPECT_EQ(node->cursor, nullptr);
  EXPECT_TRUE(log_.contains("no scoped block is open"));
}

TEST_F(ChannelNodeTest, WriteIsSeenAtOnceThroughAnotherPooledConnection) {
  add_node("10.0.0.1", 0);
  auto node = make_node();
  ScopedBlock outer(*node);
  murvo::db::Connection* first = node->cursor;
  node->mysql_update("UPDATE node SET status = 1 WHERE ip = ?", {text("10.0.0.1")});
  {
    ScopedBlock inner(*node);
    // The outer block still holds its connection, so the inner one must get another; the new
    // status read there shows that the update was already committed.
    EXPECT_NE(node->cursor, first);
    const auto rows = node->mysql_select("SELECT status FROM node WHERE ip = ?", {text("10.0.0.1")});
    EXPECT_EQ(rows->front().at("status"), Value{std::int64_t{1}});
  }
  EXPECT_EQ(node->cursor, first) << "the enclosing block gets its cursor back";
  EXPECT_EQ(node_status("10.0.0.1"), 1) << "autocommit: visible outside the pool too";
}

TEST_F(ChannelNodeTest, ExhaustedPoolWaitsThenFails) {
  Options options;
  options.pool_wait = std::chrono::milliseconds(1500);
  auto node = make_node(options);
  std::vector<std::unique_ptr<ScopedBlock>> blocks;
  // Held by pointer so that a single block can be closed later: pop_back() returns one connection
  // while the other nine stay lent.
  for (std::size_t i = 0; i < kPoolSize; ++i) blocks.push_back(std::make_unique<ScopedBlock>(*node));
  try {
    ScopedBlock one_more(*node);
    FAIL() << "an eleventh connection was lent";
  } catch (const PoolExhausted& e) {
    EXPECT_EQ(std::string(e.what()), "my_pool: all 10 connections stayed in use for 1500 ms");
  }
  EXPECT_EQ(time_.waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
  blocks.pop_back();
  EXPECT_NO_THROW(ScopedBlock again(*node)) << "a returned connection is lent again";
}

TEST_F(ChannelNodeTest, BrokenConnectionIsReopenedBeforeItIsLent) {
  add_node("10.0.0.1", 2);
  auto node = make_node();
  std::int64_t connection_id = 0;
  {
    ScopedBlock block(*node);
    connection_id = std::get<std::int64_t>(node->mysql_select("SELECT CONNECTION_ID() AS id")->front().at("id"));
  }
  // The block above has ended, so the connection is back in the pool when the server drops it.
  // Nothing on the node's side is told of this before the next block opens.
  db_.run("KILL " + std::to_string(connection_id));
  ScopedBlock block(*node);
  const auto rows = node->mysql_select("SELECT status FROM node");
  ASSERT_TRUE(rows.has_value()) << log_.dump();
  EXPECT_EQ(node->failed_statements(), 0u);
}

TEST_F(ChannelNodeTest, PassThroughStatementsRunAsWritten) {
  add_node("10.0.0.1", 0);
  auto node = make_node();
  node->update_table("UPDATE node SET status = 2 WHERE ip = '10.0.0.1'");
  const auto rows = node->select_table("SELECT ip, status AS s FROM node");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->front(), (Row{{"ip", text("10.0.0.1")}, {"s", Value{std::int64_t{2}}}}));
}

}  // namespace
}  // namespace channelnode
