#include "inventory/route_layout.h"

#include <algorithm>
#include <charconv>
#include <tuple>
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

namespace {

bool is_url_form(std::string_view node_ip) { return node_ip.starts_with("http"); }

bool blank_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

// Characters that would end the host part of the URL built from a plain address early.
bool url_delimiter(char c) { return c == '/' || c == '?' || c == '#' || c == '@' || c == ':'; }

bool is_port(std::string_view text) {
  // Five digits at most, so the value cannot overflow; leading zeros still count as digits.
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

bool is_null_or_missing(const murvo::db::Row& row, std::string_view column) {
  const murvo::db::Value* v = row.find(column);
  return v == nullptr || murvo::db::is_null(*v);
}

std::string quoted_column(const murvo::db::Row& row, std::string_view column) {
  if (is_null_or_missing(row, column)) return "NULL";
  return "'" + shown(column_text(row, column)) + "'";
}

}  // namespace

bool holds_blank_or_control(std::string_view text) { return std::any_of(text.begin(), text.end(), blank_or_control); }

std::optional<std::string> unusable_because(const murvo::db::Row& row) {
  const std::string node_ip = column_text(row, "node_ip");
  if (node_ip.empty()) return "empty or NULL node_ip";
  const bool url = is_url_form(node_ip);
  if (holds_blank_or_control(node_ip)) {
    return std::string(url ? "a URL" : "an address") + " with a blank or a control character";
  }
  if (url) return std::nullopt;
  if (std::any_of(node_ip.begin(), node_ip.end(), url_delimiter)) {
    return "neither a plain address nor a URL (it holds one of / ? # @ :)";
  }
  if (!is_port(column_text(row, "port"))) return "port is not a whole number from 1 to 65535";
  return std::nullopt;
}

bool UnusableRow::operator<(const UnusableRow& other) const {
  return std::tie(channel_id, row, why) < std::tie(other.channel_id, other.row, other.why);
}

std::string describe(const UnusableRow& row) {
  return "channel " + std::to_string(row.channel_id) + ": channel_node row " + row.row + " left out: " + row.why;
}

ChannelRows split_rows(std::int64_t channel_id, const murvo::db::Rows& rows) {
  ChannelRows out;
  for (const murvo::db::Row& row : rows) {
    if (std::optional<std::string> why = unusable_because(row)) {
      UnusableRow unusable{channel_id, "node_ip " + quoted_column(row, "node_ip"), std::move(*why)};
      if (!is_url_form(column_text(row, "node_ip"))) unusable.row += " port " + quoted_column(row, "port");
      if (std::find(out.unusable.begin(), out.unusable.end(), unusable) == out.unusable.end()) {
        out.unusable.push_back(std::move(unusable));
      }
      continue;
    }
    out.urls.push_back(channel_url(row));
  }
  return out;
}

std::string shown(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t end = text.size();
  if (end > limit) {
    end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < text.size()) out += "...";
  return out;
}

// A node given as a full URL keeps it as its base; a node address gets the landing page of the
// row's project on the row's port.
std::string channel_url(const murvo::db::Row& row) {
  const std::string node_ip = column_text(row, "node_ip");
  const std::string channel_name = column_text(row, "channel_name");
  if (is_url_form(node_ip)) return node_ip + "/?channelCode=" + channel_name;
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
  if (ec != std::errc() || end != digits.data() + digits.size() || k > count) return 0;
  return k;
}

std::vector<std::string> route_hash_names(std::int64_t channel_id, const std::string& domain) {
  std::vector<std::string> names;
  if (!domain.empty()) names = murvo::split_at_commas(domain);
  names.push_back(std::to_string(channel_id));
  return names;
}

RouteFields route_fields(const std::vector<std::string>& urls) {
  RouteFields fields;
  fields.reserve(urls.size());
  for (const std::string& url : urls) fields.emplace_back(url_field(fields.size() + 1), url);
  return fields;
}

}  // namespace channelnode
