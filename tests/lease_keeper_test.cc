// The lease keeper: what becomes of the lease is told as it happens (takeover, murvo_lease_held,
// /healthz), and a lease that cannot be written is a failure, alerted once a spell.
#include "inventory/lease_keeper.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics_catalog.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/test_services.h"

namespace channelnode {
namespace {

using murvo::testing::FakeTimeSource;

constexpr std::chrono::seconds kLength{30};

// One copy's lease, its keeper and what the keeper tells, on the fake clock; the lease's
// connection runs through a proxy the test can cut.
class LeaseKeeperTest : public ::testing::Test {
 protected:
  LeaseKeeperTest() : proxy_(db_.params().host, static_cast<int>(db_.params().port)), health_(time_) {
    murvo::declare_daemon_metrics(metrics_, murvo::Daemon::kWatchdog, nullptr);
    health_.begin("sleep", std::chrono::seconds(100));
  }
  murvo::db::ConnectParams through_proxy() const {
    murvo::db::ConnectParams params = db_.params();
    params.port = static_cast<unsigned>(proxy_.port());
    params.connect_timeout = std::chrono::seconds(1);
    return params;
  }
  LeaseKeeper& keeper_for(murvo::db::ConnectParams params, const std::string& holder = "b:2:y") {
    keeper_.reset();
    lease_ = std::make_unique<Lease>("channelnode", std::move(params), kLength, time_, holder);
    keeper_ = std::make_unique<LeaseKeeper>(
        *lease_, time_, LeaseKeeper::Options{&metrics_, &health_, [this](const std::string& text) { alerts_.push_back(text); }});
    return *keeper_;
  }
  double gauge() { return metrics_.gauge(murvo::metric::kLeaseHeld).value(); }
  std::string healthz() {
    const murvo::LoopHealth::Status status = health_.status();
    return (status.alive ? "200 " : "503 ") + status.text;
  }
  // Tries every length/3 on the fake clock for `seconds`.
  void keep_for(std::int64_t seconds) {
    for (std::int64_t t = 0; t < seconds; t += kLength.count() / 3) {
      ASSERT_TRUE(time_.sleep_seconds(kLength.count() / 3));
      keeper_->try_once();
    }
  }
  std::vector<std::string> alerts_beginning(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& a : alerts_) {
      if (a.rfind(prefix, 0) == 0) out.push_back(a);
    }
    return out;
  }
  // The cut ends the open connection ("statement error 2013"), then refuses new ones.
  std::string failure_prefix() const {
    return "inventory database " + db_.params().host + ":" + std::to_string(proxy_.port()) + ": ";
  }
  int records_with(const std::string& text) const {
    int n = 0;
    for (const std::string& m : log_.messages()) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  murvo::testing::TestDatabase db_;
  murvo::testing::LogCapture log_;
  FakeTimeSource time_;
  murvo::testing::TcpProxy proxy_;
  murvo::Metrics metrics_;
  murvo::LoopHealth health_;
  std::vector<std::string> alerts_;
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<LeaseKeeper> keeper_;
};

TEST_F(LeaseKeeperTest, ChangingHandsIsToldAtTheTryThatSeesIt) {
  Lease other("channelnode", db_.params(), kLength, time_, "a:1:x");
  ASSERT_TRUE(other.take_or_renew().taken);
  LeaseKeeper& keeper = keeper_for(db_.params());

  keeper.try_once();
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(healthz(), "200 ok: standby: another copy holds the channelnode lease\n");
  EXPECT_TRUE(alerts_.empty());

  // The other copy is gone: its row runs out, and this copy's next try takes it.
  db_.run("UPDATE lease SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE name = 'channelnode'");
  keep_for(kLength.count() / 3);
  EXPECT_EQ(gauge(), 1);
  EXPECT_EQ(healthz(), "200 ok: sleep\n") << "the loop's own step again";
  EXPECT_EQ(alerts_, std::vector<std::string>{"channelnode已切换为主用：b:2:y（原主用：a:1:x）"});
  EXPECT_TRUE(log_.contains("lease channelnode taken: b:2:y until ")) << log_.dump();
  const auto events = db_.run("SELECT actor, reason FROM node_event WHERE event = 'lease_taken'").rows;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(events[0][0]), "channelnode");
  EXPECT_NE(std::get<std::string>(events[0][1]).find(" from a:1:x"), std::string::npos);

  // Renewals report nothing more.
  keep_for(kLength.count() * 2);
  EXPECT_EQ(alerts_.size(), 1u);

  // Another copy holds it after this one was cut off past its length: standby at the next try.
  db_.run("UPDATE lease SET holder = 'c:3:z', expires_at = NOW(3) + INTERVAL 1 HOUR WHERE name = 'channelnode'");
  ASSERT_TRUE(time_.sleep_seconds(kLength.count()));
  keeper.try_once();
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(healthz(), "200 ok: standby: another copy holds the channelnode lease\n");
  EXPECT_EQ(records_with("standby: c:3:z holds the lease until "), 1) << log_.dump();
}

TEST_F(LeaseKeeperTest, AnUnreachableDatabaseIsAFailureAlertedOnceASpell) {
  LeaseKeeper& keeper = keeper_for(through_proxy());
  keeper.try_once();
  ASSERT_EQ(gauge(), 1);
  alerts_.clear();
  const std::string failing = "503 failing: cannot take the lease: " + failure_prefix();
  const std::string alert = "检测异常：无法获取主用租约：" + failure_prefix();
  const std::string record = "lease channelnode not taken or renewed: " + failure_prefix();

  proxy_.cut();
  keep_for(kLength.count() / 3);
  EXPECT_EQ(healthz().rfind(failing, 0), 0u) << healthz();
  EXPECT_EQ(gauge(), 1) << "still held: the hold runs out on its own clock";
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].rfind(alert, 0), 0u) << alerts_[0];
  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u) << log_.dump();  // the record and the alert

  // The hold lapses: not held, and still failing rather than a standby.
  keep_for(kLength.count());
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(healthz().rfind(failing + "connect error 2", 0), 0u) << healthz();

  // The loop's own failure and the lease's are both told; neither clears the other.
  health_.set_failing("2 cycles in a row: x");
  EXPECT_NE(healthz().find("; 2 cycles in a row: x"), std::string::npos) << healthz();

  // One record in ten minutes (the first try of the spell gave it), then the next.
  keep_for(std::chrono::seconds(kLeaseFailureRecordInterval).count() - kLength.count() / 3 - kLength.count() - 10);
  EXPECT_EQ(records_with(record), 1) << log_.dump();
  keep_for(20);
  EXPECT_EQ(records_with(record), 2) << log_.dump();
  EXPECT_EQ(alerts_.size(), 1u) << "one alert a spell";

  // Back: taken again, by this copy from itself, which is no takeover.
  proxy_.restore();
  keep_for(kLength.count() / 3);
  EXPECT_EQ(gauge(), 1);
  EXPECT_EQ(healthz(), "503 failing: 2 cycles in a row: x\n") << "the loop's failure is the loop's to clear";
  health_.set_failing(std::nullopt);
  health_.begin("sleep", std::chrono::seconds(100));  // the loop's next step
  EXPECT_EQ(healthz(), "200 ok: sleep\n");
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_TRUE(log_.contains("lease channelnode taken again after a lapse: b:2:y")) << log_.dump();
  EXPECT_TRUE(log_.contains("lease channelnode tried again after ")) << log_.dump();

  // A take succeeded: the next failure is a new spell, alerted and recorded at once.
  proxy_.cut();
  keep_for(kLength.count() / 3);
  EXPECT_EQ(alerts_beginning(alert).size(), 2u);
  EXPECT_EQ(records_with(record), 3) << log_.dump();
}

// A login of the test's own whose rights on `lease` are granted table by table (the suite's user
// holds no GRANT OPTION, so they are written into the grant tables).
class TableLogin {
 public:
  TableLogin(const murvo::testing::TestDatabase& db, const std::string& lease_rights)
      : user_("lk_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)), admin_(open_admin(db)) {
    admin_.run("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'pw'");
    for (const auto& [table, rights] : {std::pair<std::string, std::string>{"lease", lease_rights},
                                        std::pair<std::string, std::string>{"node_event", "Select,Insert"}}) {
      admin_.run("INSERT INTO mysql.tables_priv (Host, Db, User, Table_name, Grantor, Table_priv) "
                 "VALUES ('127.0.0.1', ?, ?, ?, 'root@localhost', ?)",
                 std::vector<murvo::db::Value>{db.name(), user_, table, rights});
    }
    admin_.run("FLUSH PRIVILEGES");
    params_ = db.params();
    params_.user = user_;
    params_.password = "pw";
  }
  ~TableLogin() {
    try {
      admin_.run("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    } catch (const murvo::db::DbError&) {
      // The server is gone with the suite; its users go with it.
    }
  }
  const murvo::db::ConnectParams& params() const { return params_; }

 private:
  static murvo::db::Connection open_admin(const murvo::testing::TestDatabase& db) {
    murvo::db::ConnectParams p = db.params();
    p.database.clear();
    return murvo::db::Connection::open(p);
  }
  static inline std::atomic<int> counter_{0};
  std::string user_;
  murvo::db::Connection admin_;
  murvo::db::ConnectParams params_;
};

TEST_F(LeaseKeeperTest, ALeaseWithoutTheRightToWriteItIsAFailureNotAStandby) {
  struct Case {
    const char* label;
    const char* rights;
    const char* denied;
  } cases[] = {
      {"no INSERT", "Select,Update", "INSERT command denied"},
      {"no UPDATE", "Select,Insert", "UPDATE command denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    db_.run("DELETE FROM lease");
    // An old hold of a copy long gone: the row exists and has run out.
    db_.run("INSERT INTO lease (name, holder, expires_at) VALUES ('channelnode', 'gone:1:z', NOW(3) - INTERVAL 1 HOUR)");
    alerts_.clear();
    const TableLogin login(db_, c.rights);
    LeaseKeeper& keeper = keeper_for(login.params());
    for (int i = 0; i < 3; ++i) {
      keeper.try_once();
      ASSERT_TRUE(time_.sleep_seconds(kLength.count() / 3));
    }
    EXPECT_EQ(gauge(), 0);
    EXPECT_EQ(healthz().rfind("503 failing: cannot take the lease: inventory database ", 0), 0u) << healthz();
    EXPECT_NE(healthz().find(c.denied), std::string::npos) << healthz();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_NE(alerts_[0].find(c.denied), std::string::npos) << alerts_[0];
    EXPECT_EQ(alerts_[0].rfind("检测异常：无法获取主用租约：inventory database ", 0), 0u) << alerts_[0];
  }
}

}  // namespace
}  // namespace channelnode
