#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.h"
#include "common/time_source.h"
#include "murvonode/settings.h"

namespace murvonode {

// Every location the probe service probes from, in the order a task lists them.
inline constexpr std::string_view kProbeLocations =
    "6,7,8,12,13,14,19,20,24,25,26,30,31,32,36,37,38,42,43,48,49,54,55,60,61,62,66,67,72,73,74,79,80,84,85,86,90,"
    "91,92,96,97,98,102,103,104,108,110,114,115,116,121,122,126,127,128,132,133,134,138,139,144,145,146,150,151,"
    "152,156,157,162,163,164,168,169,174,180,181,80044,80046,80047,80053,80090";

inline constexpr murvo::HttpTimeouts kProbeTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

// The deepest nesting of lists and maps an answer may have; a deeper one counts as no JSON. Real
// answers nest three levels.
inline constexpr int kMaxAnswerDepth = 64;

// The locations a task asks for: kProbeLocations without each id that equals an item of
// `bad_nodes` exactly, in their order, joined with ",". An item that equals no id (" 7", "")
// leaves all in; leaving all out gives "".
std::string probe_locations(const std::vector<std::string>& bad_nodes);

// `text` as one query value: letters, digits and -._~:/?@!$'()*, stay as they are, every other
// byte becomes %XX (upper-case hex), so no text can end the value or add a parameter.
std::string encode_query_value(std::string_view text);

// `text` as one path segment: letters, digits and -._~ stay as they are, every other byte becomes
// %XX; "." and ".." are encoded whole, so a segment never climbs the path.
std::string encode_path_segment(std::string_view text);

// An answer of the probe service that cannot be used: not JSON, or not of the expected shape.
class ProbeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses an answer body of the probe service, member order kept. Throws ProbeError, naming the
// HTTP `status`, for a body that is no JSON or nests deeper than kMaxAnswerDepth. The description
// is UTF-8 whatever the body holds: a malformed byte quoted from it is written as \xNN.
[[nodiscard]] nlohmann::ordered_json parse_answer(std::string_view body, int status);

// The probe service's API: creating a probe task for one address and fetching its result.
//
// One thread at a time per object; it keeps one HTTP connection to the service. `settings` and
// `time` must outlive it. The probe key goes into every request's URL and into nothing else: no
// log record or alert made here carries the URL.
class ProbeClient {
 public:
  // `timeouts` bound each request; the programs use kProbeTimeouts.
  ProbeClient(const Settings& settings, murvo::TimeSource& time, murvo::HttpTimeouts timeouts = kProbeTimeouts);

  // Creates a probe task for `host` from every location left after `bad_nodes` and returns the
  // service's answer as it came, member order kept, whatever the HTTP status.
  // When the request fails or the answer is no JSON (or over 1 MiB, or nested deeper than
  // kMaxAnswerDepth), alerts "{host}检查失败", logs the failure at error level and returns
  // {"error_code": 1}. Only a stop request, as murvo::HttpError(kAborted), leaves the call as an
  // exception.
  [[nodiscard]] nlohmann::ordered_json murvo_task(const std::string& host);

  // Fetches the result of the task `task_id` (a whole number or a text) and returns it as it
  // came. Throws murvo::HttpError when the request fails and ProbeError for an id of another
  // type or an answer that is no JSON (or nested deeper than kMaxAnswerDepth).
  [[nodiscard]] nlohmann::ordered_json get_result(const nlohmann::ordered_json& task_id);

 private:
  nlohmann::ordered_json fetch_json(const std::string& url);

  const Settings& settings_;
  murvo::TimeSource& time_;
  const murvo::HttpTimeouts timeouts_;
  murvo::HttpClient http_;
};

}  // namespace murvonode
