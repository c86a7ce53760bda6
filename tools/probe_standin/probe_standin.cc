/*
 * Serves two HTTP calls: one creates a task that fetches an address once per location in the
 * background, the other reports its result. create_task() stores the task under a new id and
 * queues a job per location; the job runs fetch_status() and passes the code to finish_fetch(),
 * which counts the task's fetches down and prints a line at zero. task_result() reads the same
 * task under mutex_, which serving threads and fetch threads share. run_probe_standin() turns the
 * command line into options and serves until a stop is requested.
 */
#include "tools/probe_standin/probe_standin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <string_view>

#include "common/http_client.h"
#include "common/settings.h"

namespace murvo::standin {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> kCities = {"北京", "上海", "广州", "深圳", "成都", "武汉", "西安", "杭州"};

constexpr std::string_view kProgram = "murvo-probe-standin";

constexpr std::string_view kUsage =
    "usage: murvo-probe-standin [options]\n"
    "A local stand-in for the multi-location probe service: every location fetches the address itself.\n"
    "The only key accepted is read from the environment variable MURVO_PROBE_KEY, or from a file\n"
    "with --key-file; a key on the command line (--key) is refused, as ps shows it to every user.\n"
    "  --listen HOST:PORT       address to serve on (default 127.0.0.1:8088; port 0: any free port)\n"
    "  --key-file FILE          read the key from FILE, one line (instead of MURVO_PROBE_KEY)\n"
    "  --locations N            locations that fetch for each task (default 5)\n"
    "  --fetch-timeout SECONDS  time-out of each fetch (default 2)\n"
    "  --answer-delay-ms MS     answer every call this much later (default 0)\n"
    "  --done-after N           a result reads done from its N-th call on (default 1)\n"
    "  --threads N              calls served at the same time (default 64)\n"
    "  --help                   this text\n";

// The second 北京 is 北京2, so every location of a task has a name of its own however many there are.
std::string location_name(std::size_t index) {
  std::string name(kCities[index % kCities.size()]);
  // Index 9 gives 9 % 8 = 1 and 9 / 8 = 1, so 上海2; round 0 gets no number.
  if (const std::size_t round = index / kCities.size(); round > 0) name += std::to_string(round + 1);
  return name;
}

bool is_http_address(std::string_view url) {
  std::string scheme(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme.starts_with("http://") || scheme.starts_with("https://");
}

ordered_json error_body(int code, std::string_view message) {
  return ordered_json{{"error_code", code}, {"message", message}};
}

}  // namespace

// options_ is declared first and so is filled before fetches_ and server_ take their sizes from
// it; the parameter has been moved from by then.
ProbeStandin::ProbeStandin(ProbeOptions options, TimeSource& time, Output out)
    : options_(std::move(options)),
      time_(time),
      out_(std::move(out)),
      fetches_(options_.fetchers, options_.max_waiting_fetches),
      server_(options_.threads) {
  httplib::Server& http = server_.http();
  http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (options_.answer_delay.count() > 0) {
      std::mutex mutex;
      // Nothing notifies this variable and the predicate stays false, so neither ends the delay
      // early. The wait occupies the thread serving the call, so delayed calls count towards
      // options_.threads.
      std::condition_variable never;
      std::unique_lock<std::mutex> lock(mutex);
      (void)time_.wait_for(lock, never, options_.answer_delay, [] { return false; });
    }
    // cpp-httplib hands HEAD to the GET routes; a HEAD must not create a task.
    if (request.method != "GET") {
      answer_json(response, error_body(404, "not found"), 404);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.Get("/v3/task/create/curl", [this](const httplib::Request& request, httplib::Response& response) {
    create_task(request, response);
  });
  // The pattern also lets an id such as "abc" through, which task_result() answers with error code
  // 3 instead of HTTP 404.
  http.Get(R"(/v3/task/curl/([^/]*))", [this](const httplib::Request& request, httplib::Response& response) {
    task_result(request, response);
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // cpp-httplib's own refusals (no route, a malformed or oversized request) get the JSON form too.
    if (!response.body.empty()) return;
    answer_json(response, error_body(response.status, response.status == 404 ? "not found" : "bad request"),
                response.status);
  });
}

// After this the members go in reverse order: fetches_ joins its threads while the mutex_ and
// tasks_ its jobs use still exist.
ProbeStandin::~ProbeStandin() { server_.stop(); }

bool ProbeStandin::key_accepted(const httplib::Request& request, httplib::Response& response) const {
  // An absent parameter reads as an empty string, so options_.key must not be empty; read_secret()
  // refuses an empty one.
  if (request.get_param_value("key") == options_.key) return true;
  answer_json(response, error_body(1, "invalid key"));
  return false;
}

// Empty entries are skipped and the list is cut at options_.locations, but a short list is not
// filled up. With 5 locations, "6,,7" gives the two ids 6 and 7, while an empty text gives 1 to 5.
std::vector<ProbeStandin::Location> ProbeStandin::pick_locations(const std::string& node_ids) const {
  const auto wanted = static_cast<std::size_t>(options_.locations);
  std::vector<std::string> ids;
  for (auto& id : split_at_commas(node_ids)) {
    if (ids.size() == wanted) break;
    if (!id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) {
    for (std::size_t i = 0; i < wanted; ++i) ids.push_back(std::to_string(i + 1));
  }
  std::vector<Location> locations;
  for (std::size_t i = 0; i < ids.size(); ++i) locations.push_back({std::move(ids[i]), location_name(i), 0});
  return locations;
}

void ProbeStandin::create_task(const httplib::Request& request, httplib::Response& response) {
  if (!key_accepted(request, response)) return;
  // cpp-httplib has decoded the parameter once already; it is fetched exactly as it now reads.
  std::string host = request.get_param_value("host");
  if (host.empty()) {
    answer_json(response, error_body(2, "missing parameter: host"));
    return;
  }
  // Shared by tasks_ and the jobs, so a task erased from the map stays alive until its last job is
  // gone.
  auto task = std::make_shared<Task>();
  task->host = std::move(host);
  task->locations = pick_locations(request.get_param_value("node_ids"));
  // Set before any job is queued, as finish_fetch() relies on it to recognise the last fetch.
  task->fetches_left = task->locations.size();

  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < task->locations.size(); ++i) {
    jobs.push_back([this, task, i] { finish_fetch(*task, i, fetch_status(task->host)); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids only rise, which makes tasks_.begin() the oldest task, the one dropped beyond max_tasks.
    task->id = next_id_++;
    tasks_.emplace(task->id, task);
    while (tasks_.size() > options_.max_tasks) tasks_.erase(tasks_.begin());
  }
  // Submitted after the id is known: a fetch that ends at once prints the task's line with it.
  if (!fetches_.submit(std::move(jobs))) {
    {
      // submit() queued none of the jobs, so this task could never read done; it is taken out
      // again and its id is not reused.
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.erase(task->id);
    }
    answer_json(response, error_body(4, "too many fetches waiting, try again later"));
    return;
  }
  answer_json(response, ordered_json{{"error_code", 0}, {"data", {{"id", task->id}}}});
}

void ProbeStandin::task_result(const httplib::Request& request, httplib::Response& response) {
  if (!key_accepted(request, response)) return;
  const auto id = parse_whole_number(request.matches[1].str());
  // Held until the answer is built, as fetch threads change the codes and the counter under the
  // same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = id ? tasks_.find(*id) : tasks_.end();
  if (found == tasks_.end()) {
    answer_json(response, error_body(3, "no such task"));
    return;
  }
  Task& task = *found->second;
  // Calls count even while fetches run. With done_after 3, the third call reads done if the
  // fetches have ended, otherwise the first call after they end does.
  ++task.result_calls;
  const bool done = task.fetches_left == 0 && task.result_calls >= options_.done_after;
  ordered_json list = ordered_json::array();
  if (done) {
    for (const auto& location : task.locations) {
      list.push_back({{"node_id", location.node_id}, {"node_name", location.node_name}, {"http_code", location.http_code}});
    }
  }
  answer_json(response, ordered_json{{"error_code", 0}, {"done", done}, {"list", std::move(list)}});
}

long ProbeStandin::fetch_status(const std::string& url) {
  if (!is_http_address(url)) return 0;
  try {
    // A client of its own per fetch: each location opens its own connection, as separate
    // machines would, and none is kept open afterwards.
    HttpClient client(time_);
    return client.get(url, HttpTimeouts{options_.fetch_timeout, options_.fetch_timeout}).status;
  } catch (const HttpError&) {
    // A failed fetch becomes a code so that the job still reaches finish_fetch(); without that,
    // fetches_left would never get to zero.
    return 0;
  }
}

void ProbeStandin::finish_fetch(Task& task, std::size_t index, long http_code) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task.locations[index].http_code = http_code;
    // Only the last fetch gets past this, so the line is printed once, with all codes in. Of 5
    // fetches, the first four return here with 4, 3, 2 and 1 left.
    if (--task.fetches_left > 0) return;
    // The decoded address may contain a line break; one_line() writes it as \x0A, which keeps the
    // task on one line.
    line = "task " + std::to_string(task.id) + " " + one_line(task.host) + ":";
    for (const auto& location : task.locations) {
      line += " " + location.node_name + "=" + std::to_string(location.http_code);
    }
  }
  // Written after mutex_ is released, so slow output does not hold up other calls.
  out_(line + "\n");
}

int run_probe_standin(const std::vector<std::string>& args, const Environment& environment, TimeSource& time,
                      const Output& out, const Output& err) {
  ProbeOptions options;
  ListenAddress address;
  // read_command_line() runs this before finish(), so a flag not read here is rejected as unknown.
  const auto read = [&](CommandLine& line) {
    address = line.listen_address("--listen", kDefaultProbeListen);
    options.key = read_secret(line, kProbeKeySource, environment);
    options.locations = static_cast<int>(line.number("--locations", options.locations, 1, 1000));
    // The fallbacks 2, 0 and 64 here and below repeat the defaults in ProbeOptions and kUsage;
    // change them together.
    options.fetch_timeout = std::chrono::seconds(line.number("--fetch-timeout", 2, 1, 600));
    options.answer_delay = std::chrono::milliseconds(line.number("--answer-delay-ms", 0, 0, 600000));
    options.done_after = static_cast<int>(line.number("--done-after", options.done_after, 1, 1000000));
    options.threads = static_cast<std::size_t>(line.number("--threads", 64, 1, 10000));
  };
  const auto exit_status =
      read_command_line(args, kProgram, kUsage, out, err, {secret_flag_refusal(kProbeKeySource)}, read);
  // Holds 0 after --help and kExitUsage after a bad command line; empty means go on and serve.
  if (exit_status) return *exit_status;
  ProbeStandin standin(std::move(options), time, out);
  return serve_until_stopped(standin.server(), address, time, kProgram, out, err);
}

}  // namespace murvo::standin
