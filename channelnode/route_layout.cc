/*
 * Turns node rows into the hash names, field names and URLs that route publication writes to
 * Redis. Publication drops rows that fail publishes_row, builds a URL from each of the others and
 * numbers them with route_fields; every hash from route_hash_names then gets those same fields. No
 * state is kept between calls.
 */
#include "channelnode/route_layout.h"

#include <charconv>
#include <variant>

#include "common/settings.h"

namespace channelnode {

std::string column_text(const murvo::db::Row& row, std::string_view column) {
  const murvo::db::Value* v = row.find(column);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
  return {};
}

bool publishes_row(const murvo::db::Row& row) { return !column_text(row, "node_ip").empty(); }

// A node given as a full URL keeps it as its base; a node address gets the landing page of the
// row's project on the row's port.
std::string channel_url(const murvo::db::Row& row) {
  const std::string node_ip = column_text(row, "node_ip");
  const std::string channel_name = column_text(row, "channel_name");
  // This prefix also matches https; port, project and channel_key play no part in this form.
  if (node_ip.rfind("http", 0) == 0) return node_ip + "/?channelCode=" + channel_name;
  return "http://" + node_ip + ":" + column_text(row, "port") + "/" + column_text(row, "project") + ".html?k=" +
         column_text(row, "channel_key") + "&channelCode=" + channel_name;
}

std::string url_field(std::size_t k) { return "url" + std::to_string(k); }

std::size_t url_position(std::string_view field, std::size_t count) {
  constexpr std::string_view kPrefix = "url";
  if (!field.starts_with(kPrefix)) return 0;
  const std::string_view digits = field.substr(kPrefix.size());
  // from_chars would take "01" as 1, which publication never writes.
  if (digits.empty() || digits.front() == '0') return 0;
  std::size_t k = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  // Overflow sets ec, and a tail as in "url1x" stops end early; with count 2, "url3" is refused
  // too.
  if (ec != std::errc() || end != digits.data() + digits.size() || k > count) return 0;
  return k;
}

std::vector<std::string> route_hash_names(std::int64_t channel_id, const std::string& domain) {
  std::vector<std::string> names;
  if (!domain.empty()) names = murvo::split_at_commas(domain);
  // Added even for an empty domain, so there is always at least one name: "a,b" with id 7 gives a,
  // b, 7.
  names.push_back(std::to_string(channel_id));
  return names;
}

RouteFields route_fields(const std::vector<std::string>& urls) {
  RouteFields fields;
  fields.reserve(urls.size());
  // The size before each append is the number already placed, so numbering starts at url1 without
  // gaps.
  for (const std::string& url : urls) fields.emplace_back(url_field(fields.size() + 1), url);
  return fields;
}

}  // namespace channelnode
