#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/db_row.h"
#include "inventory/channel_node.h"

// What channelctl's commands write that more than one family of them shares.
namespace channelnode::ctl {

// A row as one JSON object, its columns in the row's order; NULL as null. `json_columns` hold
// JSON documents as text and are written as the documents they hold (as text when they do not
// parse).
nlohmann::ordered_json to_json(const Row& row, std::initializer_list<std::string_view> json_columns = {});

// On one line; text that is not UTF-8 is written with replacement characters instead of throwing.
std::string dump(const nlohmann::ordered_json& document);

// One JSON object per row, each on a line of its own.
void print_json_lines(const Rows& rows, std::ostream& out, std::initializer_list<std::string_view> json_columns = {});

// "N statement(s) failed; see the log": how many statements `node` counted as failed.
std::string statements_failed(const ChannelNode& node);

}  // namespace channelnode::ctl
