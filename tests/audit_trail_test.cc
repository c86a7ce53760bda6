// The audit trail against the real MariaDB: what a row holds, in whose transaction it is written,
// and the events the node swap records on its own paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include "inventory/audit_trail.h"
#include "common/db_row.h"
#include "tests/support/node_manager_fixture.h"

namespace channelnode {
namespace {

using murvo::db::Connection;
using murvo::db::DbError;

// The buffer starts zeroed and gethostname is given one byte less than its size, so the last byte
// stays zero and the name is terminated even if it was cut. If the call fails, the result is an
// empty string.
std::string hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string repeated(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Renders a column value for comparison as text. Anything that is neither a string nor a 64-bit
// integer comes out as "NULL", so a column of another type would look the same as a null one.
std::string text_or_null(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return "NULL";
}

// Assertions read through db_, while the code under test writes through connect() or make_node().
// Keeping the sessions apart is what lets a test tell committed rows from pending ones.
class AuditTrailTest : public murvo::testing::NodeManagerTest {
 protected:
  // Every event, oldest first, as "actor|host|event|node_ip|spare_ip|channels|reason".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : db_.run("SELECT actor, host, event, node_ip, spare_ip, channels, reason FROM node_event ORDER BY id").rows) {
      std::string line;
      // The separator depends on the line being non-empty, so an empty first column would lose its
      // "|". The actor comes first and is never empty in these tests; later empty fields still
      // show, as in "[]|" for an empty reason.
      for (const Value& v : r) line += (line.empty() ? "" : "|") + text_or_null(v);
      out.push_back(line);
    }
    return out;
  }
  // Expects a query whose first column is an integer: no row, or a value of another type, throws
  // and fails the test.
  std::int64_t count(const std::string& sql) { return std::get<std::int64_t>(db_.run(sql).rows.at(0).at(0)); }
  // Every row of node and channel_node, one line each.
  std::vector<std::string> inventory() {
    // Both queries are ordered, so two snapshots can be compared with == to prove that a failed
    // swap changed no status, route or port.
    std::vector<std::string> rows;
    for (const auto& r : db_.run("SELECT ip, status FROM node ORDER BY ip").rows) rows.push_back(text_or_null(r[0]) + " " + text_or_null(r[1]));
    for (const auto& r : db_.run("SELECT id, channel_id, node_ip, port FROM channel_node ORDER BY id").rows) {
      rows.push_back(text_or_null(r[0]) + " " + text_or_null(r[1]) + " " + text_or_null(r[2]) + ":" + text_or_null(r[3]));
    }
    return rows;
  }
  Connection connect() { return Connection::open(db_.params()); }
  // Builds the exact text expected in the channels column, without spaces. It keeps the order of
  // its arguments, so callers must pass them ascending. The size test is against 1 because the
  // opening bracket is already there; an empty list gives "[]".
  std::string ids(std::initializer_list<int> ns) {
    std::string out = "[";
    for (int n : ns) out += (out.size() > 1 ? "," : "") + std::to_string(cid(n));
    return out + "]";
  }
};

TEST_F(AuditTrailTest, AnEventIsOneRowOfItsFieldsStampedByTheDatabase) {
  // Each byte becomes four characters when escaped, so 40000 bytes grow to 160000. The input fits
  // the column and only its escaped form does not, which shows that the cut must come after the
  // escaping.
  const std::string long_reason(40000, '\xC3');  // 40000 lead bytes: escaped, then cut
  // Two bytes each, so a limit of 65535 falls in the middle of a character: 32767 of them, 65534
  // bytes, is the most that fits.
  const std::string accents = repeated("é", 33000);  // 66000 bytes
  // The cases tell an absent channel list, stored as NULL, from an empty one, stored as "[]". The
  // wide addresses are cut to 255 characters, not bytes: 255 of the three-byte character take 765
  // bytes.
  struct Case {
    const char* label;
    NodeEvent event;
    std::string expected;  // event|node_ip|spare_ip|channels|reason
  } cases[] = {
      {"a swap", {"swapped", "203.0.113.7", "198.51.100.1", std::vector<std::int64_t>{12, 15}, "watchdog: 500"},
       "swapped|203.0.113.7|198.51.100.1|[12,15]|watchdog: 500"},
      {"a retirement that moved nothing", {"retired_no_spare", "203.0.113.8", std::nullopt, std::vector<std::int64_t>{}, ""},
       "retired_no_spare|203.0.113.8|NULL|[]|"},
      {"an event of no node", {"guard_held", std::nullopt, std::nullopt, std::nullopt, "9 of 10 failing"},
       "guard_held|NULL|NULL|NULL|9 of 10 failing"},
      {"malformed UTF-8 from outside", {"swap_failed", "203.0.113.9", std::nullopt, std::nullopt, "bad \xFF byte"},
       "swap_failed|203.0.113.9|NULL|NULL|bad \\xff byte"},
      {"an address wider than any the inventory holds", {"retired_no_spare", std::string(300, 'a'), std::nullopt, std::nullopt, ""},
       "retired_no_spare|" + std::string(255, 'a') + "|NULL|NULL|"},
      {"a wide address beyond ASCII", {"retired_no_spare", repeated("长", 300), std::nullopt, std::nullopt, ""},
       "retired_no_spare|" + repeated("长", 255) + "|NULL|NULL|"},
  };
  const AuditTrail trail("channelctl", "host-a");
  Connection connection = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Leaves the table empty so that the single row checked below is this case's own.
    db_.run("DELETE FROM node_event");
    trail.record_in(connection, c.event);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "channelctl|host-a|" + c.expected);
    // Both bounds come from the server, so a difference between its clock and the test machine's
    // cannot matter.
    EXPECT_EQ(count("SELECT COUNT(*) FROM node_event WHERE at BETWEEN NOW(3) - INTERVAL 1 MINUTE AND NOW(3)"), 1)
        << "stamped with the database's clock";
    // JSON_VALID of NULL is NULL, not true, so events without channels need their own condition to
    // be counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM node_event WHERE channels IS NULL OR JSON_VALID(channels)"), 1);
  }

  // A reason beyond the column is cut at a character boundary instead of failing the change.
  for (const std::string* reason : std::initializer_list<const std::string*>{&long_reason, &accents}) {
    db_.run("DELETE FROM node_event");
    trail.record_in(connection, {"swapped", "203.0.113.7", std::nullopt, std::nullopt, *reason});
    const auto stored = std::get<std::string>(db_.run("SELECT reason FROM node_event").rows.at(0).at(0));
    EXPECT_LE(stored.size(), 65535u);
    EXPECT_GE(stored.size(), 65530u);
    // Eight bytes are four whole accented letters, or two escapes of four characters each.
    EXPECT_EQ(stored.substr(0, 8), reason == &accents ? "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" : "\\xc3\\xc3");
  }
  // RIGHT counts characters, so an intact ending gives both bytes of the letter.
  EXPECT_EQ(std::get<std::string>(db_.run("SELECT RIGHT(reason, 1) FROM node_event").rows.at(0).at(0)), "\xC3\xA9");

  EXPECT_EQ(AuditTrail("channelnode").host(), hostname()) << "this machine's host name by default";
  EXPECT_EQ(AuditTrail("channelnode").actor(), "channelnode");
}

TEST_F(AuditTrailTest, RecordInCommitsAndRollsBackWithTheCallersTransaction) {
  const AuditTrail trail("channelnode", "h");
  Connection connection = connect();
  // The word serves both as the statement that ends the transaction and as the event's reason, so
  // the surviving row tells which transaction wrote it. Rolling back first also makes the second
  // round's zero count prove that nothing was left over.
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    connection.run("START TRANSACTION");
    trail.record_in(connection, {"swapped", "203.0.113.7", "198.51.100.1", std::vector<std::int64_t>{1}, end});
    EXPECT_EQ(count("SELECT COUNT(*) FROM node_event"), 0) << "not visible before the caller commits";
    connection.run(end);
  }
  EXPECT_EQ(events(), std::vector<std::string>{"channelnode|h|swapped|203.0.113.7|198.51.100.1|[1]|COMMIT"});
}

TEST_F(AuditTrailTest, WithoutTheTableRecordInThrowsAndRecordAloneLogs) {
  const AuditTrail trail("channelnode", "h");
  Connection connection = connect();
  // Both checks must pass while the table exists, so that their failures below can only come from
  // dropping it.
  EXPECT_NO_THROW(check_audit_table(connection));
  EXPECT_NO_THROW(make_node()->check_audit_table());
  db_.run("DROP TABLE node_event");

  const std::string missing =
      "the inventory database has no table node_event: apply schema.sql (CREATE TABLE IF NOT EXISTS is safe to re-run)";
  try {
    check_audit_table(connection);
    ADD_FAILURE() << "no AuditTableMissing";
  } catch (const AuditTableMissing& e) {
    EXPECT_EQ(e.what(), missing);
  }
  EXPECT_THROW(make_node()->check_audit_table(), AuditTableMissing);

  // record_in passes the failure on, so a caller's transaction can be undone with it;
  // record_alone, below, turns the same failure into a log line and returns.
  EXPECT_THROW(trail.record_in(connection, {"swapped", "203.0.113.7", std::nullopt, std::nullopt, ""}), DbError);
  struct Case {
    NodeEvent event;
    std::string start;
  } cases[] = {
      {{"swap_failed", "203.0.113.7", std::nullopt, std::nullopt, "r"}, "audit trail: swap_failed of 203.0.113.7 not recorded: "},
      {{"guard_held", std::nullopt, std::nullopt, std::nullopt, "r"}, "audit trail: guard_held not recorded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    trail.record_alone(connection, c.event);
    const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_FALSE(errors.empty());
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    // Only the newest error is compared, since the log also holds those of earlier rounds.
    EXPECT_EQ(errors.back().rfind(c.start, 0), 0u) << errors.back();
    EXPECT_NE(errors.back().find("node_event"), std::string::npos) << "the server's word on the failure";
  }
}

// Each swap commits its event with its change: which spare, which channels (ascending, each
// once), and the caller's reason.
TEST_F(AuditTrailTest, SwapsRecordWhatTheyDidInTheirOwnUnit) {
  struct Case {
    const char* label;
    int spares;
    bool serves;
    std::string expected;  // after "channelnode|{host}|"
  } cases[] = {
      {"a spare takes its place", 1, true,
       "swapped|203.0.113.7|198.51.100.1|" + ids({12, 15}) + "|watchdog: 500"},
      {"no spare left", 0, true, "retired_no_spare|203.0.113.7|NULL|" + ids({12, 15}) + "|watchdog: 500"},
      {"it served no channel", 1, false, "retired_no_spare|203.0.113.7|NULL|[]|watchdog: 500; it served no channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Routes are deleted before the channels and nodes they refer to.
    for (const char* table : {"node_event", "channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
    add_node("203.0.113.7", 1);
    for (int i = 1; i <= c.spares; ++i) add_node("198.51.100." + std::to_string(i), 0);
    add_channel(cid(12), "c12", 1);
    add_channel(cid(15), "c15", 1);
    if (c.serves) {
      // Channel 15 is routed first and channel 12 twice, on two ports. Listing the routes as
      // inserted would give 15, 12, 12, so the expected 12, 15 proves both the sorting and the
      // removal of duplicates.
      add_route(cid(15), std::string("203.0.113.7"));
      add_route(cid(12), std::string("203.0.113.7"));
      add_route(cid(12), std::string("203.0.113.7"), std::string("12002"));
    }
    make_node()->UpdateUrl("203.0.113.7", "watchdog: 500");
    // Comparing the whole list also proves that there is exactly one event. In the last case a
    // spare is available, yet the row must show NULL for it: a node without channels does not use
    // one up.
    EXPECT_EQ(events(), std::vector<std::string>{"channelnode|" + hostname() + "|" + c.expected});
  }
}

// A swap rolled back leaves its one swap_failed event and nothing else, however it failed; when
// the event of the unit is what fails, the change is rolled back with it.
TEST_F(AuditTrailTest, SwapRolledBackLeavesOnlySwapFailed) {
  struct Case {
    const char* label;
    const char* trigger;
    // With a reason, the error follows it after "; "; with an empty one, the row starts directly
    // at "statement error", with no stray separator.
    std::string reason;
    std::string expected_start;  // of the swap_failed row after "channelnode|{host}|"
  } cases[] = {
      {"a move refused", "BEFORE UPDATE ON channel_node", "probe: 5 locations",
       "swap_failed|203.0.113.7|NULL|NULL|probe: 5 locations; statement error 1644"},
      {"a move refused, no reason given", "BEFORE UPDATE ON channel_node", "", "swap_failed|203.0.113.7|NULL|NULL|statement error 1644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* table : {"node_event", "channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
    db_.run("DROP TRIGGER IF EXISTS refuse");
    add_node("203.0.113.7", 1);
    add_node("198.51.100.1", 0);
    add_channel(cid(12), "c12", 1);
    add_route(cid(12), std::string("203.0.113.7"));
    // SIGNAL with SQLSTATE 45000 reaches the client as error 1644, the number in the expected
    // rows. The trigger fires on updates only, so the route added above is not refused, but moving
    // it to the spare is.
    db_.run(std::string("CREATE TRIGGER refuse ") + c.trigger +
            " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
    // Taken after the setup and just before the swap, so any difference afterwards is the swap's
    // doing.
    const auto before = inventory();
    EXPECT_THROW(make_node()->UpdateUrl("203.0.113.7", c.reason), SwapFailed);
    EXPECT_EQ(inventory(), before) << "nothing changed";
    const auto got = events();
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    const std::string start = "channelnode|" + hostname() + "|" + c.expected_start;
    EXPECT_EQ(got[0].rfind(start, 0), 0u) << got[0];
    EXPECT_NE(got[0].find("refused by the test"), std::string::npos) << got[0];
  }

  // The event itself refused: the swap it belongs to is undone, and the failure's own event,
  // refused too, is logged.
  db_.run("DROP TRIGGER IF EXISTS refuse");
  db_.run("DELETE FROM node_event");
  // The node, spare and route of the last case are still in place because its swap was rolled
  // back. With the update trigger gone, the move itself can succeed, and only the insert of its
  // event fails.
  db_.run("CREATE TRIGGER refuse BEFORE INSERT ON node_event FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
  const auto before = inventory();
  EXPECT_THROW(make_node()->UpdateUrl("203.0.113.7", "r"), SwapFailed);
  EXPECT_EQ(inventory(), before) << "no change without its event";
  EXPECT_TRUE(events().empty());
  // With the table refusing inserts, the log is the only place where this failure can show.
  EXPECT_TRUE(log_.contains("audit trail: swap_failed of 203.0.113.7 not recorded: ")) << log_.dump();
  db_.run("DROP TRIGGER refuse");
}

}  // namespace
}  // namespace channelnode
