#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db_row.h"

// The layout of the route hashes, which readers outside the system look channel URLs up in:
// which hashes a channel's publication writes, in which order, under which field names, and the
// URL of one node row. Publication writes it and repair checks against it, so both build from here.
namespace channelnode {

// The text of a column that may be NULL or absent ("" then); an integer in decimal.
std::string column_text(const murvo::db::Row& row, std::string_view column);

// Whether publication writes a URL for a node row: not for one whose node_ip is empty or NULL.
bool publishes_row(const murvo::db::Row& row);

// The channel URL of one node row, from its columns node_ip, port, project, channel_key and
// channel_name, joined as they are (a NULL column counts as empty text).
std::string channel_url(const murvo::db::Row& row);

// The field that holds the k-th URL, k counted from 1: "url1", "url2", ...
std::string url_field(std::size_t k);

// The position a field name stands for: k for "url<k>" with 1 <= k <= `count` and no leading
// zero; 0 for any other name.
std::size_t url_position(std::string_view field, std::size_t count);

// The hashes one channel's publication writes, in the order it writes them: every piece of
// `domain` split at "," exactly as written (blanks and empty pieces included; none for an empty
// `domain`), then the channel id in decimal.
std::vector<std::string> route_hash_names(std::int64_t channel_id, const std::string& domain);

// What each route hash of a channel holds: url1..urlN, the k-th the k-th URL.
using RouteFields = std::vector<std::pair<std::string, std::string>>;
RouteFields route_fields(const std::vector<std::string>& urls);

}  // namespace channelnode
