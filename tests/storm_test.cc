// Many failing nodes at once: a debug-mode check run with 32 workers swaps the nodes the probe
// service reports failing while the watchdog, on a thread of its own, swaps the nodes whose
// health pages fail, with fewer spares than failed addresses. Every swap is real: its own node
// manager, the test database, the test Redis. Afterwards the inventory and the route hashes must
// be exactly what the rules make of the seed, whichever swap won which race.
#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "watchdog/watchdog_program.h"
#include "murvonode/scheduler.h"
#include "murvonode/verdict.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/node_manager_fixture.h"

namespace murvonode {
namespace {

using channelnode::Value;
using murvo::testing::HealthPage;
using murvo::testing::HttpStub;
using murvo::testing::unique_loopback_address;
using std::chrono::milliseconds;

constexpr int kRounds = 3;
constexpr int kThreads = 32;
constexpr int kThreshold = 5;
constexpr std::size_t kProbedFailing = 8;   // failing in the probe service's eyes only
constexpr std::size_t kWatchedFailing = 6;  // failing health page only
constexpr std::size_t kBothFailing = 6;     // nothing listens: both daemons see them fail
constexpr std::size_t kHealthy = 6;
constexpr std::size_t kSpares = 12;
constexpr int kChannels = 14;  // every third one inactive
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr murvo::HttpTimeouts kProbeTimeoutsForTests{std::chrono::seconds(2), std::chrono::seconds(5)};

std::string health_page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

std::string text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return "";
}

// The probe service: a task for a probed address reports kThreshold failed locations when the
// address is listed as failing, one fewer otherwise, so a healthy node sits just below the
// threshold. Every result is done at the first fetch.
class ProbeService {
 public:
  ProbeService() {
    stub_.set_handler([this](const HttpStub::Request& r) { return answer(r); });
  }
  void set_failing(std::set<std::string> probed_addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = std::move(probed_addresses);
  }
  std::string base_url() const { return stub_.base_url(); }

 private:
  HttpStub::Answer answer(const HttpStub::Request& r) {
    HttpStub::Answer a;
    a.content_type = "application/json";
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.path == "/v3/task/create/curl") {
      const std::int64_t id = next_id_++;
      tasks_[id] = r.query_parameter("host").value_or("");
      a.body = R"({"error_code":0,"data":{"id":)" + std::to_string(id) + "}}";
      return a;
    }
    const std::string prefix = "/v3/task/curl/";
    const auto task = r.path.rfind(prefix, 0) == 0 ? tasks_.find(std::stoll(r.path.substr(prefix.size()))) : tasks_.end();
    if (task == tasks_.end()) {
      a.body = R"({"error_code":3})";
      return a;
    }
    const bool failing = failing_.count(task->second) > 0;
    // Failed locations in every form a location can fail in; the rest answered 200.
    const char* failed[] = {"0", "null", "\"502\"", "404", "500"};
    std::string list;
    for (int i = 0; i < 8; ++i) {
      const bool fails = i < kThreshold - (failing ? 0 : 1);
      list += std::string(list.empty() ? "" : ",") + R"({"node_name":"城市)" + std::to_string(i) +
              R"(","http_code":)" + (fails ? failed[i] : (i % 2 ? "200" : "\"200\"")) + "}";
    }
    a.body = R"({"error_code":0,"done":true,"list":[)" + list + "]}";
    return a;
  }

  std::mutex mutex_;
  std::set<std::string> failing_;                // guarded by mutex_
  std::map<std::int64_t, std::string> tasks_;    // guarded by mutex_
  std::int64_t next_id_ = 1;                     // guarded by mutex_
  HttpStub stub_;  // last: its threads call answer() until it is destroyed
};

// One channel_node row.
struct Route {
  std::int64_t channel_id;
  std::string node_ip;
  std::string port;
  std::string project;
};

class StormTest : public murvo::testing::NodeManagerTest {
 protected:
  StormTest() {
    // Anything but a delivered message would be a failed alert, logged at error level.
    telegram_.set_handler([](const HttpStub::Request&) {
      HttpStub::Answer delivered;
      delivered.body = R"({"ok":true})";
      return delivered;
    });
    std::string config = dir_.read("config.conf");
    config.replace(config.find("http://127.0.0.1:9"), 18, telegram_.base_url());
    dir_.write("config.conf", config);

    for (std::size_t i = 0; i < kProbedFailing + kWatchedFailing + kHealthy + kSpares; ++i) {
      const std::string ip = unique_loopback_address();
      pages_.emplace(ip, std::make_unique<HealthPage>(ip));
    }
    for (std::size_t i = 0; i < kBothFailing; ++i) unanswered_.push_back(unique_loopback_address());
    awaiting_ = unique_loopback_address();
    pages_.emplace(awaiting_, std::make_unique<HealthPage>(awaiting_));
    pages_.at(awaiting_)->set_status(404);  // stays awaiting recheck

    settings_.chat_id = -100123;
    settings_.num = kThreshold;
    settings_.http_codes = {"200"};
    settings_.is_debug = true;
    settings_.thread_num = kThreads;
    settings_.db_host = db_.params().host;
    settings_.db_port = db_.params().port;
    settings_.db_user = db_.params().user;
    settings_.db_passwd = db_.params().password;
    settings_.db_name = db_.params().database;
    settings_.key = kKey;
    settings_.bot_token = "1:bot-secret";
    settings_.probe_api = probe_.base_url();
    settings_.telegram_api = telegram_.base_url();
  }

  // The fleet of one round, drawn with `rng`.
  struct Fleet {
    std::vector<std::string> probed, watched, both, healthy, spares, outside;
    std::vector<std::int64_t> active, inactive;
    std::map<std::int64_t, std::string> domains;  // of every channel
    std::vector<std::string> failing() const {
      std::vector<std::string> all = probed;
      all.insert(all.end(), watched.begin(), watched.end());
      all.insert(all.end(), both.begin(), both.end());
      return all;
    }
  };

  Fleet seed_fleet(int round, std::mt19937& rng) {
    db_.run("DELETE FROM channel_node");
    db_.run("DELETE FROM channel_info");
    db_.run("DELETE FROM node");
    Fleet f;
    std::vector<std::string> ips;
    for (const auto& [ip, page] : pages_) {
      if (ip != awaiting_) ips.push_back(ip);
    }
    std::shuffle(ips.begin(), ips.end(), rng);
    auto take = [&](std::size_t n) {
      std::vector<std::string> out(ips.end() - static_cast<std::ptrdiff_t>(n), ips.end());
      ips.resize(ips.size() - n);
      return out;
    };
    f.probed = take(kProbedFailing);
    f.watched = take(kWatchedFailing);
    f.healthy = take(kHealthy);
    f.spares = take(kSpares);
    f.both = unanswered_;
    for (const auto& ip : f.watched) pages_.at(ip)->set_status(500);
    for (const auto* set : {&f.probed, &f.healthy, &f.spares}) {
      for (const auto& ip : *set) pages_.at(ip)->set_status(200);
    }

    for (const auto& ip : f.failing()) add_node(ip, 1);
    for (const auto& ip : f.healthy) add_node(ip, 1);
    for (const auto& ip : f.spares) add_node(ip, 0);
    add_node(awaiting_, 2);
    for (int i = 1; i <= 3; ++i) add_node("192.0.2." + std::to_string(i), 6);  // retired: no spare

    for (int k = 0; k < kChannels; ++k) {
      const std::int64_t id = cid(round * 100 + k);
      const bool active = k % 3 != 2;
      std::string domains;
      for (int d = 0; d < 1 + k % 3; ++d) {
        domains += (d ? "," : "") + domain("r" + std::to_string(round) + ".c" + std::to_string(k) + ".d" + std::to_string(d));
      }
      f.domains[id] = domains;
      for (const auto& name : hash_names(f, id)) redis_.del(name);  // left by an earlier run of this process
      add_channel(id, "ch" + std::to_string(k), active ? 1 : 0, domains, std::string("K" + std::to_string(rng())),
                  "p" + std::to_string(k));
      (active ? f.active : f.inactive).push_back(id);
    }

    std::uniform_int_distribution<int> channel(0, kChannels - 1), port(12000, 13000), coin(0, 3);
    const auto row = [&](int k, const std::string& ip) {
      add_route(cid(round * 100 + k), ip, std::to_string(port(rng)), "p" + std::to_string(k));
    };
    // Failed addresses share channels, so the publications of one channel race; some serve a
    // channel on two ports.
    for (const auto& ip : f.failing()) {
      for (int n = 0; n < 2 + coin(rng) % 2; ++n) row(channel(rng), ip);
      if (coin(rng) == 0) {
        const int k = channel(rng);
        row(k, ip);
        row(k, ip);
      }
    }
    for (const auto& ip : f.healthy) row(channel(rng), ip);
    for (int k = 0; k < kChannels; k += 4) {
      f.outside.push_back("http://edge" + std::to_string(k) + ".r" + std::to_string(round) + ".example.net");
      row(k, f.outside.back());
    }
    for (int k = 0; k < kChannels; ++k) row(k, f.healthy[static_cast<std::size_t>(k) % f.healthy.size()]);

    std::set<std::string> reported{f.outside.front()};  // alerted, never swapped
    for (const auto* set : {&f.probed, &f.both}) {
      for (const auto& ip : *set) reported.insert(health_page(ip));
    }
    probe_.set_failing(std::move(reported));
    return f;
  }

  std::map<std::int64_t, Route> routes() {
    std::map<std::int64_t, Route> out;
    for (const auto& r : db_.run("SELECT id, channel_id, node_ip, port, project FROM channel_node").rows) {
      out[std::get<std::int64_t>(r[0])] = {std::get<std::int64_t>(r[1]), text_of(r[2]), text_of(r[3]), text_of(r[4])};
    }
    return out;
  }

  // The route hash of one channel as its rows stand, computed here from a plain read.
  std::map<std::string, std::string> expected_hash(std::int64_t channel) {
    const auto info = db_.run("SELECT channel_key, channel_name FROM channel_info WHERE channel_id = ?", {channel});
    const std::string key = text_of(info.rows.at(0)[0]), name = text_of(info.rows.at(0)[1]);
    std::map<std::string, std::string> fields;
    for (const auto& r : db_.run("SELECT node_ip, port, project FROM channel_node WHERE channel_id = ? ORDER BY id", {channel}).rows) {
      const std::string ip = text_of(r[0]);
      fields["url" + std::to_string(fields.size() + 1)] =
          ip.rfind("http", 0) == 0 ? ip + "/?channelCode=" + name
                                   : "http://" + ip + ":" + text_of(r[1]) + "/" + text_of(r[2]) + ".html?k=" + key +
                                         "&channelCode=" + name;
    }
    return fields;
  }

  std::map<std::string, std::string> hash_map(const std::string& key) {
    const auto fields = hash(key);
    return {fields.begin(), fields.end()};
  }

  std::vector<std::string> hash_names(const Fleet& f, std::int64_t channel) {
    std::vector<std::string> names = murvo::split_at_commas(f.domains.at(channel));
    names.push_back(std::to_string(channel));
    return names;
  }

  // The texts the Telegram API has received, from the `from`-th on.
  std::vector<std::string> alerts(std::size_t from) const {
    std::vector<std::string> texts;
    const auto requests = telegram_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) texts.push_back(requests[i].query_parameter("text").value_or(""));
    return texts;
  }

  // Both daemons at once: the check run's workers and the watchdog's cycles, for as long as the
  // workers are busy (at least one cycle).
  void storm() {
    channelnode::Options swap_options;
    swap_options.config_path = dir_.file("config.conf");
    const Verdict verdict(settings_, time_, node_manager_swap(time_, swap_options), kProbeTimeoutsForTests, waiting_);
    Scheduler scheduler(settings_, time_, [&](const std::string& domain, std::int64_t num) { verdict.Check(domain, num); });

    channelnode::Options dog_options;
    dog_options.watchdog.first_attempt_timeout = milliseconds(500);
    dog_options.watchdog.retry_timeout = milliseconds(500);
    dog_options.watchdog.recheck_timeout = milliseconds(500);
    up_.str("");
    dog_options.watchdog.up_output = &up_;
    auto dog = make_node(dog_options);
    std::atomic<bool> workers_done{false};
    std::thread watchdog([&] {
      for (int cycle = 0; cycle < 3; ++cycle) {
        channelnode::watchdog_cycle(*dog);
        if (workers_done) break;
      }
    });
    EXPECT_TRUE(scheduler.put_task());
    scheduler.join_workers();
    workers_done = true;
    watchdog.join();
  }

  ProbeService probe_;
  HttpStub telegram_;
  std::map<std::string, std::unique_ptr<HealthPage>> pages_;
  std::vector<std::string> unanswered_;
  std::string awaiting_;
  Settings settings_;
  std::ostringstream waiting_;
  std::ostringstream up_;
};

TEST_F(StormTest, BothDaemonsSwappingAtOnceKeepEveryRowAndGiveEachSpareOnePlace) {
  // Every spare answers on loopback: each swap checks the spares it takes, and the watchdog the pool.
  std::string config = dir_.read("config.conf");
  config.replace(config.find("verify_spares = False"), 21, "verify_spares = True");
  dir_.write("config.conf", config);
  for (int round = 0; round < kRounds; ++round) {
    const unsigned seed = 7919u * static_cast<unsigned>(round + 1);
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const Fleet f = seed_fleet(round, rng);
    const auto before = routes();
    {
      // Every hash starts published; some of the channels the storm will republish hold stale
      // fields beyond their URLs, so the first publication of them has to rebuild them.
      make_node()->RsyncChannel();
      const auto failing = f.failing();
      std::set<std::int64_t> touched;
      for (const auto& [id, r] : before) {
        if (std::count(failing.begin(), failing.end(), r.node_ip) > 0) touched.insert(r.channel_id);
      }
      for (std::int64_t id : f.active) {
        if (id % 2 == 0 || touched.count(id) == 0) continue;
        auto stale = hash(std::to_string(id));
        for (std::size_t i = stale.size() + 1, n = stale.size(); i <= n + 3; ++i) stale.emplace_back("url" + std::to_string(i), "stale");
        for (const auto& name : hash_names(f, id)) set_hash(name, stale);
      }
    }
    const std::size_t alerts_before = telegram_.requests().size();
    const std::size_t errors_before = log_.messages(log4cplus::ERROR_LOG_LEVEL).size();
    const auto swapped_events = [&] {
      return std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node_event WHERE event = 'swapped'").rows.at(0).at(0));
    };
    const std::int64_t swapped_before = swapped_events();

    storm();

    const auto after = routes();
    ASSERT_EQ(after.size(), before.size()) << "rows lost or added";
    std::map<std::string, std::set<std::string>> moved_to;    // old address -> addresses its rows serve now
    std::map<std::string, std::set<std::string>> came_from;   // new address -> old addresses
    std::map<std::string, std::size_t> rows_before, rows_after;  // per address
    for (const auto& [id, old] : before) {
      const auto now = after.find(id);
      ASSERT_NE(now, after.end()) << "row " << id << " lost";
      EXPECT_EQ(now->second.channel_id, old.channel_id) << "row " << id;
      EXPECT_EQ(now->second.port, old.port) << "row " << id;
      EXPECT_EQ(now->second.project, old.project) << "row " << id;
      moved_to[old.node_ip].insert(now->second.node_ip);
      came_from[now->second.node_ip].insert(old.node_ip);
      ++rows_before[old.node_ip];
      ++rows_after[now->second.node_ip];
    }
    for (const auto& [old, now] : moved_to) {
      EXPECT_EQ(now.size(), 1u) << "the rows of " << old << " went to " << now.size() << " places";
    }

    const std::vector<std::string> failing = f.failing();
    const std::set<std::string> spares(f.spares.begin(), f.spares.end());
    std::size_t replaced = 0;
    for (const auto& ip : failing) {
      SCOPED_TRACE("failed " + ip);
      EXPECT_EQ(node_status(ip), 6);
      const std::string now = *moved_to.at(ip).begin();
      if (now == ip) {  // no spare was left for it: it stays where it was
        EXPECT_EQ(rows_after[ip], rows_before[ip]);
        continue;
      }
      ++replaced;
      EXPECT_EQ(spares.count(now), 1u) << "replaced by " << now << ", which was no spare";
      EXPECT_EQ(came_from.count(ip), 0u) << "a replaced address still serves rows";
    }
    std::size_t spares_used = 0;
    for (const auto& ip : f.spares) {
      SCOPED_TRACE("spare " + ip);
      const auto served = came_from.find(ip);
      if (served == came_from.end()) {
        EXPECT_EQ(node_status(ip), 0) << "a spare serving nothing must stay spare";
        continue;
      }
      ++spares_used;
      EXPECT_EQ(node_status(ip), 1);
      ASSERT_EQ(served->second.size(), 1u) << "one spare took the place of several failed addresses";
      const std::string& old = *served->second.begin();
      EXPECT_EQ(std::count(failing.begin(), failing.end(), old), 1) << old << " did not fail";
      EXPECT_EQ(rows_after[ip], rows_before[old]) << "rows of " << old;
    }
    EXPECT_EQ(replaced, spares_used);
    EXPECT_EQ(swapped_events() - swapped_before, static_cast<std::int64_t>(replaced)) << "one swapped event per swap";
    EXPECT_EQ(spares_used, std::min(kSpares, failing.size())) << "a failed address kept its rows while a spare was left";
    std::set<std::string> up_lines;
    std::istringstream up(up_.str());
    for (std::string line; std::getline(up, line);) up_lines.insert(line);
    for (const auto* set : {&f.healthy, &f.probed}) {
      for (const auto& ip : *set) EXPECT_EQ(up_lines.count(ip), 1u) << ip << " not reported up by the watchdog";
    }
    for (const auto& ip : f.healthy) {
      EXPECT_EQ(node_status(ip), 1) << ip;
      EXPECT_EQ(*moved_to.at(ip).begin(), ip) << ip;
    }
    for (const auto& url : f.outside) EXPECT_EQ(*moved_to.at(url).begin(), url);
    EXPECT_EQ(node_status(awaiting_), 2);

    for (std::int64_t id : f.active) {
      const auto expected = expected_hash(id);
      for (const auto& name : hash_names(f, id)) {
        SCOPED_TRACE("hash " + name);
        const auto got = hash_map(name);
        for (const auto& [field, url] : expected) {
          const auto found = got.find(field);
          EXPECT_TRUE(found != got.end() && found->second == url)
              << field << ": expected " << url << ", got " << (found == got.end() ? "nothing" : found->second);
        }
        EXPECT_EQ(got.size(), expected.size()) << "fields beyond the channel's URLs";
      }
    }
    for (std::int64_t id : f.inactive) {
      for (const auto& name : hash_names(f, id)) EXPECT_TRUE(hash(name).empty()) << "inactive channel published: " << name;
    }

    // Each failed address was alerted by the daemon that saw it fail; the probe service's
    // near misses were not.
    const auto sent = alerts(alerts_before);
    const auto alerted = [&](const std::string& text) { return std::count(sent.begin(), sent.end(), text); };
    const auto alerted_starting = [&](const std::string& start) {
      return std::count_if(sent.begin(), sent.end(), [&](const std::string& a) { return a.rfind(start, 0) == 0; });
    };
    for (const auto* set : {&f.probed, &f.both}) {
      for (const auto& ip : *set) EXPECT_EQ(alerted_starting(ip + " 不通节点数量：5 \n"), 1) << ip;
    }
    for (const auto& ip : f.watched) EXPECT_EQ(alerted(health_page(ip) + "  访问不通"), 1) << ip;
    for (const auto& ip : f.healthy) {
      EXPECT_EQ(alerted_starting(ip + " "), 0) << ip;
      EXPECT_EQ(alerted_starting(health_page(ip)), 0) << ip;
    }

    // The only failures logged are the watchdog's refused retries of the addresses nobody answers,
    // and its word on a node of its own that found the spares gone (there are fewer spares than
    // failed addresses).
    const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
    for (std::size_t i = errors_before; i < errors.size(); ++i) {
      const bool refused_retry = std::any_of(f.both.begin(), f.both.end(), [&](const std::string& ip) {
        return errors[i] == health_page(ip) + ": connection refused";
      });
      const bool no_spare = std::any_of(f.watched.begin(), f.watched.end(), [&](const std::string& ip) {
        return errors[i].rfind(ip + "无备用节点，渠道", 0) == 0;
      }) || std::any_of(f.both.begin(), f.both.end(), [&](const std::string& ip) {
        return errors[i].rfind(ip + "无备用节点，渠道", 0) == 0;
      });
      EXPECT_TRUE(refused_retry || no_spare) << errors[i];
    }
    EXPECT_FALSE(log_.contains(kKey));
    EXPECT_FALSE(log_.contains("1:bot-secret"));
  }
}

// The race the storm rarely lands on, pinned down: two swaps of one address (the scheduler and the
// watchdog both saw it fail) while a third swap needs the last spare. The first swap of A is held
// at its move by a lock on A's rows; the second starts meanwhile; then C is swapped. Neither
// swap of A may keep a spare from C: C must get the second spare, not stay on its dead address.
TEST_F(StormTest, SecondSwapOfAnAddressKeepsNoSpareFromAnotherSwap) {
  // The spares sort after both failed addresses: C's move then writes its index entries outside
  // the range the held swap of A waits on.
  const std::string a = "203.0.113.1", c = "203.0.113.3";
  const std::set<std::string> spares{"203.0.113.8", "203.0.113.9"};
  add_node(a, 1);
  add_node(c, 1);
  for (const auto& ip : spares) add_node(ip, 0);
  add_channel(cid(1), "a", 1);
  add_channel(cid(2), "c", 1);
  add_route(cid(1), a, std::string("12001"));
  add_route(cid(2), c, std::string("12002"));

  murvo::db::Connection holder = murvo::db::Connection::open(db_.params());
  holder.run("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  holder.run("START TRANSACTION");
  holder.run("SELECT id FROM channel_node WHERE node_ip = ? FOR UPDATE", std::vector<Value>{a});
  // Each swap is given a moment to reach its wait on the held rows before the next starts. (Asking
  // the server which sessions wait, through information_schema.PROCESSLIST, has crashed MariaDB
  // 10.11 here while sessions came and went.) A swap that has not got there in time only makes
  // the race less likely: what is checked afterwards holds for every order.
  const auto let_it_reach_its_wait = [] { std::this_thread::sleep_for(milliseconds(300)); };

  std::jthread first([&] { make_node()->UpdateUrl(a); });
  let_it_reach_its_wait();
  std::jthread second([&] { make_node()->UpdateUrl(a); });
  let_it_reach_its_wait();
  std::jthread third([&] { make_node()->UpdateUrl(c); });
  let_it_reach_its_wait();
  holder.run("COMMIT");
  first.join();
  second.join();
  third.join();

  const auto serving = [&](std::int64_t channel) {
    return text_of(db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {channel}).rows.at(0).at(0));
  };
  EXPECT_EQ(spares.count(serving(cid(1))), 1u) << serving(cid(1));
  EXPECT_EQ(spares.count(serving(cid(2))), 1u) << "C kept its rows while a spare was left: " << serving(cid(2));
  EXPECT_NE(serving(cid(1)), serving(cid(2)));
  for (const auto& ip : spares) EXPECT_EQ(node_status(ip), 1) << ip;
  EXPECT_EQ(node_status(a), 6);
  EXPECT_EQ(node_status(c), 6);
}

}  // namespace
}  // namespace murvonode
