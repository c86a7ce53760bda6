// The node watchdog's two checks: nodes in use (alert and swap the failing ones) and nodes
// awaiting recheck (return the healthy ones to the spare pool).
#include <arpa/inet.h>

#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "channelnode/channel_node.h"
#include "common/http_client.h"
#include "common/inventory.h"
#include "common/logging_setup.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

constexpr std::int64_t kLowSpareThreshold = 5;

std::string health_page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

bool is_ipv4(const std::string& ip) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, ip.c_str(), &parsed) == 1;
}

bool is_up(long status) { return status == 200 || status == 404; }

// The node could not be reached or did not answer: what the retry swaps for. Everything else
// (out of memory or descriptors, a malformed request) is a fault on our side and says nothing
// about the node.
bool node_failed(murvo::HttpFailure f) {
  switch (f) {
    case murvo::HttpFailure::kConnectTimeout:
    case murvo::HttpFailure::kRefused:
    case murvo::HttpFailure::kResponseTimeout:
    case murvo::HttpFailure::kBrokenAnswer:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> addresses(const Rows& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    if (const auto* ip = std::get_if<std::string>(&row.at("ip"))) out.push_back(*ip);
  }
  return out;
}

}  // namespace

murvo::HttpClient& ChannelNode::http() {
  if (!http_) http_ = std::make_unique<murvo::HttpClient>(time_);
  return *http_;
}

void ChannelNode::Checknode() {
  std::optional<Rows> in_use, spares;
  {
    ScopedBlock block(*this);
    in_use = mysql_select(inv::kSelectNodesByStatus, {inv::code(inv::NodeStatus::kInUse)});
    spares = mysql_select(inv::kCountNodesByStatus, {inv::code(inv::NodeStatus::kSpare)});
  }
  if (!in_use || !spares || spares->empty()) throw std::runtime_error("Checknode: the node lists could not be read");

  const auto* count = std::get_if<std::int64_t>(&spares->front().at("num"));
  if (count != nullptr && *count <= kLowSpareThreshold) {
    send_telegram("备用IP数量为" + std::to_string(*count) + ",请补充IP");
  }
  for (const std::string& ip : addresses(*in_use)) {
    if (time_.stop_requested()) return;
    check_in_use_node(ip);
  }
}

// One failure must cost the node one swap, so only a failed first request leads to the retry;
// a failure of the alert or the swap after it is logged and the check moves on.
void ChannelNode::check_in_use_node(const std::string& ip) {
  const auto logger = murvo::main_logger();
  const std::string page = health_page(ip);
  if (!is_ipv4(ip)) {
    LOG4CPLUS_ERROR(logger, "Checknode: '" << ip << "' is not an IPv4 address; not probed");
    return;
  }

  std::optional<long> status;
  try {
    status = http().head(page, options_.first_attempt_timeout);
  } catch (const murvo::HttpError& e) {
    if (e.failure() == murvo::HttpFailure::kAborted) return;
    if (!node_failed(e.failure()) && e.failure() != murvo::HttpFailure::kOther) {
      LOG4CPLUS_ERROR(logger, page << ": " << e.what());
      return;
    }
  }
  if (status) {
    if (is_up(*status)) {
      std::ostream& out = options_.up_output ? *options_.up_output : std::cout;
      out << ip << std::endl;
    } else {
      alert_and_swap(ip, page + "  访问不通");
    }
    return;
  }

  if (!time_.sleep_seconds(options_.retry_wait_seconds)) return;  // stopping: leave the node as it is
  try {
    status = http().head(page, options_.retry_timeout);
  } catch (const murvo::HttpError& e) {
    if (e.failure() == murvo::HttpFailure::kAborted) return;
    const std::string description = page + ": " + e.what();
    if (!node_failed(e.failure())) {
      LOG4CPLUS_ERROR(logger, description);
      return;
    }
    swap_guarded(ip);
    send_telegram(description);
    LOG4CPLUS_ERROR(logger, description);
    return;
  }
  if (!is_up(*status)) alert_and_swap(ip, page + "  访问不通");
}

void ChannelNode::alert_and_swap(const std::string& ip, const std::string& alert) {
  send_telegram(alert);
  swap_guarded(ip);
}

void ChannelNode::swap_guarded(const std::string& ip) {
  try {
    UpdateUrl(ip);
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "swap of " << ip << " failed: " << e.what());
  }
}

void ChannelNode::checkbadip() {
  const auto logger = murvo::main_logger();
  ScopedBlock block(*this);
  const std::optional<Rows> awaiting =
      mysql_select(inv::kSelectNodesByStatus, {inv::code(inv::NodeStatus::kAwaitingRecheck)});
  if (!awaiting) throw std::runtime_error("checkbadip: the nodes awaiting recheck could not be read");
  for (const std::string& ip : addresses(*awaiting)) {
    if (time_.stop_requested()) return;
    const std::string page = health_page(ip);
    try {
      if (!is_ipv4(ip)) throw std::runtime_error("'" + ip + "' is not an IPv4 address");
      if (http().head(page, options_.recheck_timeout) == 200) {
        mysql_update(inv::kSetNodeStatus, {inv::code(inv::NodeStatus::kSpare), ip});
      }
    } catch (const murvo::HttpError& e) {
      if (e.failure() == murvo::HttpFailure::kAborted) return;
      LOG4CPLUS_ERROR(logger, page << ": " << e.what());
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(logger, page << ": " << e.what());
    }
  }
}

}  // namespace channelnode
