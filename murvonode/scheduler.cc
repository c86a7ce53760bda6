#include "murvonode/scheduler.h"

#include <cstdio>
#include <system_error>

#include <log4cplus/loggingmacros.h>

#include "inventory/lease.h"
#include "inventory/route_layout.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/server_names.h"

namespace murvonode {
namespace {

std::string two_digit_hour(int hour) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", hour);
  return text;
}

}  // namespace

murvo::db::ConnectParams inventory_params(const Settings& settings) {
  murvo::db::ConnectParams params;
  params.host = settings.db_host;
  params.port = settings.db_port;
  params.user = settings.db_user;
  params.password = settings.db_passwd;
  params.database = settings.db_name;
  params.tls = settings.db_tls;
  // A constant, not a setting, so it is the same for everyone who connects with these parameters.
  params.connect_timeout = kConnectTimeout;
  return params;
}

Scheduler::Scheduler(const Settings& settings, murvo::TimeSource& time, CheckFunction check, SwapCap* swap_cap,
                     murvo::LoopHealth* health)
    : settings_(settings),
      time_(time),
      check_(std::move(check)),
      swap_cap_(swap_cap),
      health_(health),
      start_report_(settings, time, health),
      queue_(time) {}

// Workers use this object through `this`, so they must end before its members go; destroying a
// std::thread that is still joinable would also terminate the program.
Scheduler::~Scheduler() { join_workers(); }

bool Scheduler::put_task() {
  const auto logger = murvo::main_logger();
  if (settings_.is_debug) return run_at(two_digit_hour(time_.local_hour()));

  while (!time_.stop_requested()) {
    const std::optional<std::string> hour = listed_hour();
    if (hour && holds_lease()) {
      LOG4CPLUS_INFO(logger, "开始检测");
      begin_step("check run", kPlannedCheckRun);
      // A run that could not read the node list has told why; the schedule goes on as after any
      // run, so the next listed hour tries again.
      run_at(*hour);
      LOG4CPLUS_INFO(logger, "等待下一次检测");
      begin_step("sleep", std::chrono::seconds(kSleepAfterRunSeconds));
      if (!time_.sleep_seconds(kSleepAfterRunSeconds)) break;
    } else if (hour) {
      // The hour's run is the holder's now; a standby has no run of its own to fail.
      start_report_.settled();
    }
    LOG4CPLUS_INFO(logger, "等待计划时间");
    // A standby sleeps as the holder does; the lease keeper tells /healthz that it stands by.
    begin_step("sleep", std::chrono::seconds(kSleepBetweenTestsSeconds));
    if (!time_.sleep_seconds(kSleepBetweenTestsSeconds)) break;
  }
  return true;
}

// Copies on other hosts share the schedule: the run of a listed hour is the lease holder's.
bool Scheduler::holds_lease() {
  if (lease_ == nullptr || lease_->held()) return true;
  LOG4CPLUS_INFO(murvo::main_logger(), "check run of hour " << two_digit_hour(time_.local_hour())
                                                            << " left to the holder of the murvonode lease");
  return false;
}

bool Scheduler::standing_by() {
  return lease_ != nullptr && !lease_->held();
}

// A copy that lost the lease leaves the addresses to the new holder's run; verdicts in hand
// finish, and the fence refuses their swaps.
std::size_t Scheduler::drop_queued() {
  std::size_t dropped = 0;
  while (const std::optional<std::string> address = queue_.take(std::chrono::milliseconds(0))) {
    // Nothing will check this address now, but without done() it would still count as being
    // checked and later runs would skip it.
    queue_.done(*address);
    ++dropped;
  }
  return dropped;
}

std::optional<std::string> Scheduler::listed_hour() {
  const std::string hour = two_digit_hour(time_.local_hour());
  for (const std::string& item : murvo::split_at_commas(settings_.check_time)) {
    if (item == hour) return hour;
  }
  return std::nullopt;
}

bool Scheduler::run_at(const std::string& hour) {
  const std::optional<std::string> failure = start_run();
  if (failure) {
    start_report_.not_started(hour, *failure);
  } else {
    start_report_.settled();
  }
  return !failure;
}

bool Scheduler::check_run() { return !start_run(); }

std::optional<std::string> Scheduler::start_run() {
  const auto logger = murvo::main_logger();
  murvo::count(settings_.metrics, murvo::metric::kCheckRuns);
  const Read read = mysql_select(murvo::inventory::kSelectNodeAddresses);
  if (read.failure) return read.failure;

  std::vector<std::string> addresses;
  addresses.reserve(read.rows.size());
  for (const auto& row : read.rows) {
    const auto* read_address = row.empty() ? nullptr : std::get_if<std::string>(&row.front());
    std::string address = read_address == nullptr ? std::string() : *read_address;
    // MariaDB compares text with trailing blanks ignored: DISTINCT may give "10.0.0.1 " for the
    // node "10.0.0.1", whose probe would fail and whose swap would retire that node. Without
    // them it is the node's own address.
    while (!address.empty() && address.back() == ' ') address.pop_back();
    if (address.empty()) {
      LOG4CPLUS_ERROR(logger, "channel_node row with an empty or NULL node_ip skipped");
      continue;
    }
    if (channelnode::holds_blank_or_control(address)) {
      LOG4CPLUS_ERROR(logger, "channel_node node_ip '" << channelnode::shown(address)
                                                       << "' skipped: an address with a blank or a control character");
      continue;
    }
    addresses.push_back(std::move(address));
  }
  // Before the queue, so that no swap of this run takes from the run before.
  if (swap_cap_ != nullptr) swap_cap_->start_run(addresses);
  murvo::set_gauge(settings_.metrics, murvo::metric::kCheckRunAddresses, static_cast<double>(addresses.size()));
  std::size_t skipped = 0;
  for (std::string& address : addresses) {
    if (!queue_.put(std::move(address))) ++skipped;
  }
  publish_queue_length();
  if (skipped > 0) {
    LOG4CPLUS_INFO(logger, "check run: " << skipped << " addresses still queued or being checked from an earlier run; not queued again");
  }

  reap_finished_workers();
  for (std::int64_t index = 0; index < settings_.thread_num; ++index) {
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([this, index, &worker] {
        main(index);
        worker.finished.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      // Out of threads: the workers already running still drain the queue.
      workers_.pop_back();
      LOG4CPLUS_ERROR(logger, "could not start worker " << index << " of " << settings_.thread_num << ": " << e.what());
      break;
    }
  }
  return std::nullopt;
}

void Scheduler::main(std::int64_t thread_index) {
  const auto logger = murvo::main_logger();
  while (true) {
    const std::optional<std::string> address = queue_.take(kEmptyQueueWait);
    if (!address) {
      if (time_.stop_requested()) {
        LOG4CPLUS_INFO(logger, "worker " << thread_index << " stopping: stop requested");
      } else {
        LOG4CPLUS_INFO(logger, "队列为空，线程" << thread_index << "退出");
      }
      return;
    }
    if (standing_by()) {
      queue_.done(*address);
      // The 1 is the address this worker had already taken: with three more queued, the log says
      // 4.
      const std::size_t dropped = 1 + drop_queued();
      LOG4CPLUS_WARN(logger, "murvonode lease lost: " << dropped << " queued addresses dropped");
      publish_queue_length();
      continue;
    }
    LOG4CPLUS_INFO(logger, "线程" << thread_index << ", " << *address);
    publish_queue_length();
    // Releases the address and lowers the busy gauge at the end of the pass, whichever way the
    // check ends. It refers to `address`, which is declared earlier and so outlives it.
    struct Done {
      TaskQueue& queue;
      const std::string& address;
      murvo::Metrics* metrics;
      ~Done() {
        queue.done(address);
        if (metrics != nullptr) metrics->gauge(murvo::metric::kWorkersBusy).add(-1);
      }
    } done{queue_, *address, settings_.metrics};
    if (settings_.metrics != nullptr) settings_.metrics->gauge(murvo::metric::kWorkersBusy).add(1);
    // A failure that escapes the verdict must not end the worker silently with the rest of the
    // queue unserved: log it and take the next address.
    try {
      check_(*address, settings_.num);
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(logger, "worker " << thread_index << ": check of " << *address << " failed: " << e.what());
    } catch (...) {
      LOG4CPLUS_ERROR(logger, "worker " << thread_index << ": check of " << *address << " failed: unknown failure");
    }
  }
}

Scheduler::Read Scheduler::mysql_select(std::string_view sql) {
  const auto logger = murvo::main_logger();
  Read read;
  try {
    murvo::db::Connection connection = murvo::db::Connection::open(inventory_params(settings_));
    LOG4CPLUS_DEBUG(logger, "mysql建立连接成功");
    LOG4CPLUS_DEBUG(logger, "开始查询" << sql);
    read.rows = connection.run(sql).rows;
  } catch (const murvo::db::DbError& e) {
    read.failure = murvo::inventory_database_name(settings_.db_host, settings_.db_port) + ": " + e.describe();
    LOG4CPLUS_ERROR(logger, "mysql_select failed: " << sql << "\n" << *read.failure);
  }
  return read;
}

void Scheduler::begin_step(std::string_view what, std::chrono::seconds planned) {
  if (health_ != nullptr) health_->begin(what, planned);
}

void Scheduler::publish_queue_length() {
  murvo::set_gauge(settings_.metrics, murvo::metric::kQueueLength, static_cast<double>(queue_.size()));
}

// Joins only workers that have set their flag, so a slow check from an earlier run does not hold
// up the new one.
void Scheduler::reap_finished_workers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Waits until each worker has found the queue empty. A second call, such as the destructor's after
// an explicit one, finds no workers and does nothing.
void Scheduler::join_workers() {
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
}
}  // namespace murvonode
