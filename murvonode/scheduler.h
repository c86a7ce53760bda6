#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/metrics_server.h"
#include "common/mysql_client.h"
#include "common/time_source.h"
#include "murvonode/run_start_report.h"
#include "murvonode/settings.h"
#include "murvonode/swap_cap.h"
#include "murvonode/task_queue.h"

namespace channelnode {
class Lease;
}  // namespace channelnode

namespace murvonode {

// Judges one node address against the threshold `num`. Called on worker threads, several at
// once; may throw, which the worker logs before going on with its next address.
using CheckFunction = std::function<void(const std::string& domain, std::int64_t num)>;

// Fixed intervals of the schedule.
inline constexpr std::int64_t kSleepAfterRunSeconds = 3000;
inline constexpr std::int64_t kSleepBetweenTestsSeconds = 600;
inline constexpr std::chrono::seconds kEmptyQueueWait{10};
inline constexpr std::chrono::seconds kConnectTimeout{5};
// A check run reads the node list and queues it; the workers it starts are not part of it.
inline constexpr std::chrono::seconds kPlannedCheckRun{60};

// The inventory database as the settings name it, with the connect time-out above.
murvo::db::ConnectParams inventory_params(const Settings& settings);

// The probe scheduler: the schedule loop, the check run and the worker pool.
//
// `settings`, `time`, `check` and `swap_cap` must outlive the object. put_task() runs on the main
// thread; the workers it starts share the task queue, the settings (read-only), the swap cap
// (thread-safe) and the logger, and nothing else. The destructor waits for every worker.
class Scheduler {
 public:
  // `swap_cap`, when given, learns of each check run before its first address is queued; it is
  // the cap the checks' swaps take from.
  // `health`, when given, learns of each step of the schedule loop (check run, sleep) and must
  // outlive the object.
  Scheduler(const Settings& settings, murvo::TimeSource& time, CheckFunction check, SwapCap* swap_cap = nullptr,
            murvo::LoopHealth* health = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Debug mode: one check run, then returns whether it could read the node list.
  // Scheduled mode: the schedule loop; returns true once a stop has been requested.
  // A run of either that cannot read the node list is alerted, logged at error level, and makes
  // `health` fail (see RunStartReport) until a later run starts, or is left to the lease holder.
  // The run's hour is that of the check_time item that started it; a debug run's is the local
  // hour.
  bool put_task();

  // Reads every node address, starts the swap cap's run over them, queues each once, starts
  // `thread_num` workers and returns without waiting for them. Returns false, queueing nothing
  // and starting no worker, when the read failed, which it logs and does not report further.
  bool check_run();

  // The worker routine: takes addresses until the queue stays empty for 10 s or a stop is requested.
  void main(std::int64_t thread_index);

  // What one read gave: the rows, or the failure's description, which begins with the server's
  // role and address ("inventory database 127.0.0.1:3306: connect error 2002 (HY000): ...").
  struct Read {
    std::vector<std::vector<murvo::db::Value>> rows;
    std::optional<std::string> failure;
  };
  // Runs one read on a connection of its own; a failure is logged with the statement.
  Read mysql_select(std::string_view sql);

  // Waits until every worker started so far has ended.
  void join_workers();

  TaskQueue& queue() { return queue_; }

  // With a lease (null: none; not owned, outliving the object), a check run at a listed hour is
  // this copy's only while it holds the lease, and a worker that finds it lost drops the queued
  // addresses. What becomes of the lease is told by its keeper, not by the schedule.
  // Call before put_task().
  void use_lease(channelnode::Lease* lease) { lease_ = lease; }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  // The check_time item of the local hour; nothing when the hour is not listed.
  std::optional<std::string> listed_hour();
  // check_run, with what it could not read: nothing when it started.
  std::optional<std::string> start_run();
  // check_run of the run of `hour`, reported.
  bool run_at(const std::string& hour);
  void begin_step(std::string_view what, std::chrono::seconds planned);
  void publish_queue_length();
  void reap_finished_workers();
  bool holds_lease();
  // True when a lease is set and this copy does not hold it.
  bool standing_by();
  std::size_t drop_queued();

  const Settings& settings_;
  murvo::TimeSource& time_;
  CheckFunction check_;
  SwapCap* const swap_cap_;
  murvo::LoopHealth* const health_;
  RunStartReport start_report_;
  TaskQueue queue_;
  std::list<Worker> workers_;  // touched by the main thread only; each worker sets its own flag
  channelnode::Lease* lease_ = nullptr;  // set before put_task(), then fixed
};

}  // namespace murvonode
