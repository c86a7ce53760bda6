#include "channelctl/command_output.h"

#include <algorithm>
#include <variant>

namespace channelnode::ctl {

nlohmann::ordered_json to_json(const Row& row, std::initializer_list<std::string_view> json_columns) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : row) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      object[name] = *n;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      const bool json = std::find(json_columns.begin(), json_columns.end(), name) != json_columns.end();
      nlohmann::ordered_json document;
      if (json) document = nlohmann::ordered_json::parse(*s, nullptr, false);
      object[name] = json && !document.is_discarded() ? document : nlohmann::ordered_json(*s);
    } else {
      object[name] = nullptr;
    }
  }
  return object;
}

std::string dump(const nlohmann::ordered_json& document) {
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void print_json_lines(const Rows& rows, std::ostream& out, std::initializer_list<std::string_view> json_columns) {
  for (const Row& row : rows) out << dump(to_json(row, json_columns)) << '\n';
}

std::string statements_failed(const ChannelNode& node) {
  return std::to_string(node.failed_statements()) + " statement(s) failed; see the log";
}

}  // namespace channelnode::ctl
