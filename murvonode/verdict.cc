#include "murvonode/verdict.h"

#include <nlohmann/json.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/telegram.h"
#include "common/text_render.h"
#include "murvonode/notifier.h"
#include "murvonode/swap_report.h"

namespace murvonode {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kWaitingLine = "检测中，请等待\n";

// Ends a check when a stop was requested while it waited: not a failure, so nothing is alerted.
struct StopRequested {};

// Runs one request to the probe service; a transfer cut short by a stop request ends the check.
template <typename Request>
ordered_json unless_stopped(Request request) {
  try {
    return request();
  } catch (const murvo::HttpError& e) {
    if (e.failure() == murvo::HttpFailure::kAborted) throw StopRequested{};
    throw;
  }
}

// Every worker writes its waiting lines to the same stream; one lock keeps each line whole.
std::mutex& waiting_output_mutex() {
  // Kept outside Verdict, because several Verdict objects may write to one stream; a
  // function-local static is also initialised once even when workers arrive together.
  static std::mutex mutex;
  return mutex;
}

std::string probed_address(const std::string& domain) {
  if (is_url_address(domain)) return domain;
  return channelnode::health_page(domain);
}

// Counts an answer without error_code, or with one that is not a number, as refused: a code of "0"
// in quotes is turned away, a plain 0 is accepted.
bool accepted(const ordered_json& answer) {
  if (!answer.is_object()) return false;
  const auto code = answer.find("error_code");
  return code != answer.end() && code->is_number() && *code == 0;
}

// Returns a reference into `object`, which must outlive its use. A member that is present but null
// is returned like any other, so callers judge null themselves; `of` only names the object in the
// error text.
const ordered_json& member(const ordered_json& object, const char* name, std::string_view of) {
  if (!object.is_object()) throw ProbeError(std::string(of) + " is not an object: " + murvo::render(object));
  const auto found = object.find(name);
  if (found == object.end()) throw ProbeError(std::string(of) + " has no member '" + name + "'");
  return *found;
}

std::string id_text(const ordered_json& task_id) {
  return task_id.is_string() ? task_id.get<std::string>() : task_id.dump();
}

// A location's status as the text the accepted codes are written in; nothing for a location that
// got no status at all, which has failed whatever the codes say. A fraction or a boolean keeps
// its rendering, which matches no code.
std::optional<std::string> code_text(const ordered_json& code) {
  if (code.is_null()) return std::nullopt;
  if (code.is_number_integer()) return code.dump();
  if (code.is_string()) return code.get<std::string>();
  if (code.is_structured()) {
    throw ProbeError("probe result entry has http_code " + murvo::render(code) + ", not a status code");
  }
  return murvo::render(code);
}

}  // namespace

bool probe_task_done(const ordered_json& result) {
  const ordered_json& done = member(result, "done", "probe result");
  if (!done.is_boolean()) throw ProbeError("probe result member 'done' is " + murvo::render(done) + ", not a boolean");
  return done.get<bool>();
}

std::vector<std::string> failed_locations(const ordered_json& result, const std::vector<std::string>& accepted_codes) {
  const ordered_json& list = member(result, "list", "probe result");
  if (!list.is_array()) throw ProbeError("probe result member 'list' is not a list: " + murvo::render(list));
  // With accepted codes 200 and 301, the statuses 200, "301", 502 and null leave two names here:
  // the number and the string match as text, 502 matches nothing, and null has no text to match.
  std::vector<std::string> failed;
  for (const ordered_json& entry : list) {
    const ordered_json& name = member(entry, "node_name", "probe result entry");
    const std::optional<std::string> code = code_text(member(entry, "http_code", "probe result entry"));
    if (code && std::find(accepted_codes.begin(), accepted_codes.end(), *code) != accepted_codes.end()) continue;
    failed.push_back(name.is_string() ? name.get<std::string>() : murvo::render(name));
  }
  return failed;
}

ManagerSwap node_manager_update(murvo::TimeSource& time, channelnode::Options options) {
  options.actor = "murvonode";
  return [&time, options = std::move(options)](const std::string& old_ip, const std::string& reason) {
    channelnode::ChannelNode node(time, options);
    return node.UpdateUrl(old_ip, reason);
  };
}

SwapFunction node_manager_swap(murvo::TimeSource& time, channelnode::Options options) {
  return [update = node_manager_update(time, std::move(options))](const std::string& old_ip,
                                                                  const std::string& reason) { update(old_ip, reason); };
}

// The threshold alert has told the chat the node is being swapped; a swap that committed but left
// channels on the address must say so, or the chat takes the node for replaced.
SwapFunction reported_swap(const Settings& settings, murvo::TimeSource& time, ManagerSwap swap) {
  return [&settings, &time, swap = std::move(swap)](const std::string& old_ip, const std::string& reason) {
    std::vector<SwapFollowUp> follow_ups;
    try {
      follow_ups = swap_follow_ups(old_ip, swap(old_ip, reason), nullptr);
    } catch (const channelnode::RepublicationFailed& e) {
      follow_ups = swap_follow_ups(old_ip, e.outcome(), &e);
    }
    const auto logger = murvo::main_logger();
    for (const SwapFollowUp& follow_up : follow_ups) {
      LOG4CPLUS_ERROR(logger, follow_up.record);
      send_telegram(settings, time, follow_up.alert);
    }
  };
}

SwapFunction capped_swap(SwapCap& cap, const Settings& settings, murvo::TimeSource& time, SwapFunction swap) {
  return [&cap, &settings, &time, swap = std::move(swap)](const std::string& old_ip, const std::string& reason) {
    // The ticket is taken before the swap starts, so two workers cannot both use the run's last
    // place.
    const SwapCap::Ticket ticket = cap.take();
    if (ticket.granted) {
      swap(old_ip, reason);
      return;
    }
    const auto logger = murvo::main_logger();
    LOG4CPLUS_ERROR(logger, "swap of " << old_ip << " withheld: " << ticket.swapped
                                       << " nodes already swapped in this check run, the most it may swap");
    murvo::count(settings.metrics, murvo::metric::kSwaps, murvo::label("outcome", "withheld"));
    // With a limit of 3 and five failing nodes, three are swapped, the fourth alerts and the fifth
    // is only logged and counted.
    if (!ticket.first_withheld) return;
    const std::string alert =
        "检测异常：本轮已更换" + std::to_string(ticket.swapped) + "个节点，达到上限，其余不通节点未更换";
    LOG4CPLUS_ERROR(logger, alert);
    send_telegram(settings, time, alert);
  };
}

SwapFunction scheduler_swap(SwapCap& cap, const Settings& settings, murvo::TimeSource& time,
                            channelnode::Options options) {
  options.dry_run = settings.dry_run;
  options.metrics = settings.metrics;
  return capped_swap(cap, settings, time, reported_swap(settings, time, node_manager_update(time, std::move(options))));
}

Verdict::Verdict(const Settings& settings, murvo::TimeSource& time, SwapFunction swap,
                 murvo::HttpTimeouts probe_timeouts, std::ostream& waiting_output)
    : settings_(settings),
      time_(time),
      swap_(std::move(swap)),
      probe_timeouts_(probe_timeouts),
      waiting_output_(waiting_output) {}

CheckOutcome Verdict::Check(const std::string& domain, std::int64_t num) const {
  const auto logger = murvo::main_logger();
  try {
    ProbeClient probe(settings_, time_, probe_timeouts_);
    const ordered_json answer = unless_stopped([&] { return probe.murvo_task(probed_address(domain)); });
    // The service may echo the request, key included, in what it answers.
    const std::string rendered = murvo::redact(murvo::render(answer), settings_.key);
    if (!accepted(answer)) {
      murvo::count(settings_.metrics, murvo::metric::kVerdicts, murvo::label("outcome", "refused"));
      send_telegram(settings_, time_, rendered);
      LOG4CPLUS_ERROR(logger, rendered);
      return CheckOutcome::kUnchecked;
    }
    LOG4CPLUS_INFO(logger, rendered);
    std::string failure;
    bool swap_begun = false;
    try {
      judge(probe, domain, num, answer, swap_begun);
      return CheckOutcome::kChecked;
    } catch (const StopRequested&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // What was done before the failure (an alert, part of a swap) stays done.
    murvo::count(settings_.metrics, murvo::metric::kVerdicts, murvo::label("outcome", "failed"));
    send_telegram(settings_, time_, domain + "获取结果失败");
    LOG4CPLUS_ERROR(logger, "Check " << domain << " failed\n" << murvo::redact(failure, settings_.key));
    // A swap that failed followed a verdict: the address was checked.
    return swap_begun ? CheckOutcome::kChecked : CheckOutcome::kUnchecked;
  } catch (const StopRequested&) {
    LOG4CPLUS_INFO(logger, "check of " << domain << " stopped: stop requested");
    return CheckOutcome::kStopped;
  }
}

void Verdict::judge(ProbeClient& probe, const std::string& domain, std::int64_t num, const ordered_json& answer,
                    bool& swap_begun) const {
  const auto logger = murvo::main_logger();
  const ordered_json& task_id = member(member(answer, "data", "probe task answer"), "id", "probe task answer's data");
  const std::vector<std::string> failed = failed_locations(finished_result(probe, task_id), settings_.http_codes);
  // The location names are the service's own text, which may echo the request, key included.
  const std::string failed_text = murvo::redact(murvo::render(failed), settings_.key);
  LOG4CPLUS_INFO(logger, domain << " 不通节点列表" << failed_text);
  if (static_cast<std::int64_t>(failed.size()) < num) {
    murvo::count(settings_.metrics, murvo::metric::kVerdicts, murvo::label("outcome", "passed"));
    return;
  }

  const std::string alert =
      domain + " 不通节点数量：" + std::to_string(failed.size()) + " \n 不通区域:" + failed_text;
  LOG4CPLUS_INFO(logger, alert);
  murvo::count(settings_.metrics, murvo::metric::kVerdicts, murvo::label("outcome", "alerted"));
  send_telegram(settings_, time_, alert);
  if (is_url_address(domain)) return;
  swap_begun = true;
  swap_(domain, "failed probe locations (" + std::to_string(failed.size()) + "): " + failed_text);
}

ordered_json Verdict::finished_result(ProbeClient& probe, const ordered_json& task_id) const {
  // The last allowed fetch throws without waiting again: 90 fetches have 89 waits of 10 s between
  // them, so an unfinished task is given up after 890 s plus the time the requests take.
  for (int poll = 1;; ++poll) {
    // Not const: the finished result is moved out, not copied.
    ordered_json result = unless_stopped([&] { return probe.get_result(task_id); });
    murvo::count(settings_.metrics, murvo::metric::kProbePolls);
    if (probe_task_done(result)) return result;
    if (poll == kMaxPolls) {
      throw ProbeError("probe task " + id_text(task_id) + " not done after " + std::to_string(kMaxPolls) + " polls");
    }
    write_waiting_line();
    // A false return means a stop cut the wait short, and ends the check without an alert.
    if (!time_.sleep_seconds(kPollIntervalSeconds)) throw StopRequested{};
  }
}

void Verdict::write_waiting_line() const {
  std::lock_guard<std::mutex> lock(waiting_output_mutex());
  waiting_output_.write(kWaitingLine.data(), static_cast<std::streamsize>(kWaitingLine.size()));
  waiting_output_.flush();
}

}  // namespace murvonode
