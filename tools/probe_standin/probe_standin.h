#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/time_source.h"
#include "tools/probe_standin/fetch_pool.h"
#include "tools/probe_standin/secret_source.h"
#include "tools/probe_standin/standin_server.h"

// A local stand-in for the paid multi-location probe service: the same two calls, answered the
// same way, with every "location" fetching the address for real from this machine.
namespace murvo::standin {

struct ProbeOptions {
  std::string key;                  // the only key accepted; never printed
  int locations = 5;                // how many locations fetch for one task
  std::chrono::milliseconds fetch_timeout = std::chrono::seconds(2);
  std::chrono::milliseconds answer_delay{0};  // every call is answered this much later
  int done_after = 1;               // a task's result reads done from its n-th result call on
  std::size_t threads = 64;         // calls served at the same time
  std::size_t fetchers = 32;        // fetches made at the same time
  std::size_t max_waiting_fetches = 20000;
  std::size_t max_tasks = 4096;     // older tasks are forgotten beyond this
};

inline constexpr ListenAddress kDefaultProbeListen{"127.0.0.1", 8088};

// The API, all GET, every answer a JSON body with HTTP status 200 (errors too, as the real
// service answers):
//   /v3/task/create/curl?key=K&node_ids=6,7,8&host=URL
//       -> {"error_code": 0, "data": {"id": 17}}; 1 wrong key, 2 no host, 4 too many fetches waiting
//   /v3/task/curl/<id>?key=K
//       -> {"error_code": 0, "done": true, "list": [{"node_id": "6", "node_name": "北京", "http_code": 200}]}
//          (the list stays empty while not done); 1 wrong key, 3 no such task
// Anything else gets HTTP 404 with a JSON error body.
//
// A task takes the first `locations` ids of node_ids (built-in ids when there are none) and gives
// each a location name. Each location makes one GET of the URL in the background and records its
// status as http_code, or 0 when nothing answered or the URL is not http(s). When a task's
// fetches have ended, one line goes to `out`: the task id, the address and each location's code.
class ProbeStandin {
 public:
  // `time` and `out` must outlive the object.
  ProbeStandin(ProbeOptions options, TimeSource& time, Output out);
  // Stops serving, drops fetches still waiting and waits for those running.
  ~ProbeStandin();
  ProbeStandin(const ProbeStandin&) = delete;
  ProbeStandin& operator=(const ProbeStandin&) = delete;

  StandinServer& server() { return server_; }

 private:
  struct Location {
    std::string node_id;
    std::string node_name;
    long http_code = 0;
  };
  struct Task {
    std::int64_t id = 0;
    std::string host;
    std::vector<Location> locations;  // names fixed at creation; codes guarded by mutex_
    std::size_t fetches_left = 0;     // guarded by mutex_
    int result_calls = 0;             // guarded by mutex_
  };

  void create_task(const httplib::Request& request, httplib::Response& response);
  void task_result(const httplib::Request& request, httplib::Response& response);
  bool key_accepted(const httplib::Request& request, httplib::Response& response) const;
  std::vector<Location> pick_locations(const std::string& node_ids) const;
  long fetch_status(const std::string& url);
  void finish_fetch(Task& task, std::size_t index, long http_code);

  const ProbeOptions options_;
  TimeSource& time_;
  const Output out_;

  std::mutex mutex_;
  std::int64_t next_id_ = 1;                             // guarded by mutex_
  std::map<std::int64_t, std::shared_ptr<Task>> tasks_;  // guarded by mutex_

  // Destroyed before the state above, which its jobs use, and after the server, whose calls
  // submit to it.
  FetchPool fetches_;
  StandinServer server_;
};

// Where the program takes its key from.
inline const SecretSource kProbeKeySource{"key", "MURVO_PROBE_KEY", "--key-file", "--key"};

// The whole program after signal set-up: reads the command line and the key (kProbeKeySource,
// looked up in `environment`), serves until `time` has a stop request. Returns the exit status
// (kExitUsage for a bad command line or no usable key).
int run_probe_standin(const std::vector<std::string>& args, const Environment& environment, TimeSource& time,
                      const Output& out, const Output& err);

}  // namespace murvo::standin
