#include "murvonode/probe_client.h"

#include <nlohmann/json.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <utility>

#include "common/logging_setup.h"
#include "common/settings.h"
#include "common/telegram.h"
#include "common/text_render.h"
#include "murvonode/notifier.h"

namespace murvonode {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string probe_locations(const std::vector<std::string>& bad_nodes) {
  std::string joined;
  for (const std::string& id : murvo::split_at_commas(kProbeLocations)) {
    if (std::find(bad_nodes.begin(), bad_nodes.end(), id) != bad_nodes.end()) continue;
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return joined;
}

// Both encodings start from murvo::percent_encode, which leaves letters, digits, -._~ and / as
// they are and encodes every other byte. Each "%" in its output begins one encoded byte, so a
// sequence such as "%3A" can only stand for ":" and may be put back without ambiguity.

std::string encode_query_value(std::string_view text) {
  // What stays is what an ordinary health page address is made of, so such an address goes out
  // as written; "&", "=", "#", "+", "%", ";" and blanks could end or alter the value. "?" is
  // legal inside a query value and stays, so a node URL with a query keeps its own "?".
  static constexpr std::pair<std::string_view, std::string_view> kKept[] = {
      {"%3A", ":"}, {"%3F", "?"}, {"%40", "@"}, {"%21", "!"}, {"%24", "$"},
      {"%27", "'"}, {"%28", "("}, {"%29", ")"}, {"%2A", "*"}, {"%2C", ","},
  };
  std::string encoded = murvo::percent_encode(text);
  for (const auto& [escaped, kept] : kKept) replace_all(encoded, escaped, kept);
  return encoded;
}

std::string encode_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string encoded = murvo::percent_encode(text);
  replace_all(encoded, "/", "%2F");
  return encoded;
}

nlohmann::ordered_json parse_answer(std::string_view body, int status) {
  const std::string answer = "probe service answer (HTTP " + std::to_string(status) + ")";
  // Copying and rendering a document take one stack frame per level, so a 100 kB answer of
  // nested brackets would overflow a worker's stack and take the whole scheduler down.
  const auto refuse_deep = [&answer](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (depth >= kMaxAnswerDepth && (event == Event::object_start || event == Event::array_start)) {
      throw ProbeError(answer + " is nested deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
    }
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(body, refuse_deep);
  } catch (const nlohmann::ordered_json::exception& e) {
    throw ProbeError(answer + " is not JSON: " + murvo::escape_malformed_utf8(e.what()));
  }
}

ProbeClient::ProbeClient(const Settings& settings, murvo::TimeSource& time, murvo::HttpTimeouts timeouts)
    : settings_(settings), time_(time), timeouts_(timeouts), http_(time) {}

nlohmann::ordered_json ProbeClient::fetch_json(const std::string& url) {
  const murvo::HttpResponse response = http_.get(url, timeouts_, murvo::kMaxAnswerBody);
  return parse_answer(response.body, response.status);
}

nlohmann::ordered_json ProbeClient::murvo_task(const std::string& host) {
  const std::string url = settings_.probe_api + "/v3/task/create/curl?key=" + encode_query_value(settings_.key) +
                          "&node_ids=" + probe_locations(settings_.bad_nodes) + "&host=" + encode_query_value(host);
  std::string failure;
  try {
    return fetch_json(url);
  } catch (const murvo::HttpError& e) {
    if (e.failure() == murvo::HttpFailure::kAborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The address goes on to be judged as refused; the alert says which one could not be probed.
  send_telegram(settings_, time_, host + "检查失败");
  LOG4CPLUS_ERROR(murvo::main_logger(), "murvo_task " << host << " failed: " << murvo::redact(failure, settings_.key));
  return nlohmann::ordered_json{{"error_code", 1}};
}

nlohmann::ordered_json ProbeClient::get_result(const nlohmann::ordered_json& task_id) {
  std::string segment;
  if (task_id.is_number_integer()) {
    segment = task_id.dump();
  } else if (task_id.is_string() && !task_id.get_ref<const std::string&>().empty()) {
    segment = encode_path_segment(task_id.get_ref<const std::string&>());
  } else {
    throw ProbeError("probe task id " + murvo::render(task_id) + " is neither a whole number nor a text");
  }
  return fetch_json(settings_.probe_api + "/v3/task/curl/" + segment + "?key=" + encode_query_value(settings_.key));
}

}  // namespace murvonode
