#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Why publication leaves a node row out of its channel's hashes; nothing when it writes the
// row's URL. A row is left out when its node_ip is empty or NULL; when it is in URL form
// (beginning "http") or a plain address with a blank or a control character in it, one at
// either end included; when a plain address holds one of "/?#@:", which would end the URL's host
// early; and, for a plain address, when its port is not a whole number from 1 to 65535 written
// in digits (a URL-form row's port is never used). Any other text is published as written. MariaDB compares text with
// trailing blanks ignored, so "10.0.0.1 " matches a node of "10.0.0.1" and would otherwise be
// published as a broken URL.
std::optional<std::string> unusable_because(const murvo::db::Row& row);

// Whether `text` holds a blank or a control character (a byte up to 0x20, or 0x7F) anywhere.
bool holds_blank_or_control(std::string_view text);

// The channel URL of one node row that unusable_because() lets through, from its columns
// node_ip, port, project, channel_key and channel_name, joined as they are (a NULL column counts
// as empty text).
std::string channel_url(const murvo::db::Row& row);

// A node row that publication leaves out, named by the columns that make it unusable.
struct UnusableRow {
  std::int64_t channel_id = 0;
  std::string row;  // "node_ip '10.0.0.1 ' port '12001'"; a NULL column as NULL
  std::string why;

  bool operator==(const UnusableRow&) const = default;
  bool operator<(const UnusableRow& other) const;
};

// "channel 12: channel_node row node_ip '10.0.0.1 ' port '12001' left out: ..."
std::string describe(const UnusableRow& row);

// What publication writes for the node rows of one channel: the URLs of the usable rows, in row
// order, and the rows it leaves out. The same rule for publication, route repair and channelctl.
struct ChannelRows {
  std::vector<std::string> urls;
  std::vector<UnusableRow> unusable;
};
ChannelRows split_rows(std::int64_t channel_id, const murvo::db::Rows& rows);

// A name or value as a log line can carry it: control bytes and '\' as \xNN, cut after
// `limit` bytes (at a character boundary, so UTF-8 stays whole) with "..." after.
std::string shown(std::string_view text, std::size_t limit = 64);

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
