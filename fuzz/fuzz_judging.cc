// Feeds arbitrary probe result answers to the verdict's judging: whether the task is done and,
// when it is, which locations failed under the accepted codes 200, 301 and 302. An answer of the
// wrong shape must come out as ProbeError with a one-line description and nothing else; any other
// exception ends the target as a crash. The failed list is held against the documented rules: the
// result's locations in order, each named as its node_name renders, kept when its status is null,
// a fraction, a boolean or no accepted code.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_render.h"
#include "fuzz/fuzz_support.h"
#include "murvonode/probe_client.h"
#include "murvonode/verdict.h"

namespace {

using murvo::fuzz::require;
using nlohmann::ordered_json;

const std::vector<std::string> kAccepted = {"200", "301", "302"};

// An error text goes into one log record and may be alerted: it must stay one line of UTF-8.
// The parser writes the bytes below 0x20 that it quotes as <U+00XX>; a DEL it quotes as it came.
void require_one_line(const murvonode::ProbeError& e) {
  const std::string_view what = e.what();
  require(!what.empty(), "a ProbeError says what is wrong");
  require(std::none_of(what.begin(), what.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "a ProbeError's text holds no byte below 0x20", what);
  require(murvo::fuzz::is_valid_utf8(what), "a ProbeError's text is UTF-8", murvo::fuzz::hex(what));
}

// The done flag the rules read, or nothing when the answer has none.
std::optional<bool> expected_done(const ordered_json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto done = result.find("done");
  if (done == result.end() || !done->is_boolean()) return std::nullopt;
  return done->get<bool>();
}

// The failed locations the rules give, or nothing when the result has the wrong shape.
std::optional<std::vector<std::string>> expected_failed(const ordered_json& result) {
  const auto list = result.find("list");
  if (list == result.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> failed;
  for (const ordered_json& entry : *list) {
    if (!entry.is_object() || !entry.contains("node_name") || !entry.contains("http_code")) return std::nullopt;
    const ordered_json& name = entry.at("node_name");
    const ordered_json& code = entry.at("http_code");
    if (code.is_structured()) return std::nullopt;
    std::optional<std::string> code_text;
    if (code.is_number_integer()) code_text = code.dump();
    if (code.is_string()) code_text = code.get<std::string>();
    if (code_text && std::find(kAccepted.begin(), kAccepted.end(), *code_text) != kAccepted.end()) continue;
    failed.push_back(name.is_string() ? name.get<std::string>() : murvo::render(name));
  }
  return failed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ordered_json result;
  try {
    result = murvonode::parse_answer(std::string_view(reinterpret_cast<const char*>(data), size), 200);
  } catch (const murvonode::ProbeError& e) {
    require_one_line(e);
    return 0;  // the probe client refuses it before judging
  }

  const std::optional<bool> done_expected = expected_done(result);
  bool done = false;
  try {
    done = murvonode::probe_task_done(result);
  } catch (const murvonode::ProbeError& e) {
    require_one_line(e);
    require(!done_expected.has_value(), "an answer with a boolean done is judged", e.what());
    return 0;
  }
  require(done_expected == done, "done is the answer's own boolean");
  if (!done) return 0;

  const std::optional<std::vector<std::string>> failed_expected = expected_failed(result);
  std::vector<std::string> failed;
  try {
    failed = murvonode::failed_locations(result, kAccepted);
  } catch (const murvonode::ProbeError& e) {
    require_one_line(e);
    require(!failed_expected.has_value(), "a result of the right shape is judged", e.what());
    return 0;
  }
  require(failed_expected.has_value(), "a result of the wrong shape is refused", murvo::render(failed));

  const ordered_json& list = result.at("list");
  require(failed.size() <= list.size(), "no more failed locations than the result lists");
  for (const std::string& name : failed) {
    require(std::any_of(list.begin(), list.end(),
                        [&](const ordered_json& entry) {
                          const ordered_json& n = entry.at("node_name");
                          return n.is_string() ? n.get_ref<const std::string&>() == name : murvo::render(n) == name;
                        }),
            "every failed location is a node_name of the result", name);
  }
  require(failed == *failed_expected, "the failed locations are those the rules give, in order",
          murvo::render(failed) + "\n  expected: " + murvo::render(*failed_expected));
  return 0;
}
