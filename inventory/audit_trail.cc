// Audit trail: one row of node_event per change to the fleet.
#include "inventory/audit_trail.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"
#include "common/text_render.h"

namespace channelnode {
namespace {

using murvo::db::Value;

constexpr std::string_view kInsertEvent =
    "INSERT INTO node_event (at, actor, host, event, node_ip, spare_ip, channels, reason) "
    "VALUES (NOW(3), ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectAuditTable =
    "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'node_event'";
// The widths of node_event's columns (schema.sql): VARCHAR counts characters, TEXT bytes.
constexpr std::size_t kNodeIpChars = 255;
constexpr std::size_t kSpareIpChars = 64;
constexpr std::size_t kHostChars = 255;
constexpr std::size_t kReasonBytes = 65535;

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

// A text the server refuses (a malformed UTF-8 byte from outside, a text wider than its column)
// would fail the statement and with it the change the event belongs to. So malformed bytes are
// stored escaped and a text is cut to its column at a character boundary: an address beyond 255
// characters names no row of the inventory anyway.
std::string storable(std::string_view text, std::size_t max_chars, std::size_t max_bytes = std::string::npos) {
  std::string out = murvo::escape_malformed_utf8(text);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < out.size() && chars < max_chars; ++chars) {
    std::size_t next = end + 1;
    while (next < out.size() && (static_cast<unsigned char>(out[next]) & 0xC0) == 0x80) ++next;
    if (next > max_bytes) break;
    end = next;
  }
  out.resize(end);
  return out;
}

Value optional_text(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return Value{};
  return storable(*text, max_chars);
}

Value channels_json(const std::optional<std::vector<std::int64_t>>& channels) {
  if (!channels) return Value{};
  std::string json = "[";
  for (const std::int64_t id : *channels) {
    if (json.size() > 1) json += ',';
    json += std::to_string(id);
  }
  return json + "]";
}

}  // namespace

AuditTrail::AuditTrail(std::string actor, std::string host)
    : actor_(std::move(actor)), host_(host.empty() ? this_host() : std::move(host)) {}

void AuditTrail::record_in(murvo::db::Connection& connection, const NodeEvent& event) const {
  const std::vector<Value> values = {actor_,
                                     storable(host_, kHostChars),
                                     event.event,
                                     optional_text(event.node_ip, kNodeIpChars),
                                     optional_text(event.spare_ip, kSpareIpChars),
                                     channels_json(event.channels),
                                     storable(event.reason, std::string::npos, kReasonBytes)};
  connection.run(kInsertEvent, values);
}

void AuditTrail::record_alone(murvo::db::Connection& connection, const NodeEvent& event) const noexcept {
  try {
    try {
      record_in(connection, event);
    } catch (const murvo::db::DbError& e) {
      LOG4CPLUS_ERROR(murvo::main_logger(), "audit trail: " << event.event
                                                            << (event.node_ip ? " of " + *event.node_ip : std::string())
                                                            << " not recorded: " << e.describe());
    }
  } catch (...) {
    // Out of memory while logging: the event is lost, the caller goes on.
  }
}

void record_event_alone(InventorySession& session, const AuditTrail& audit, const NodeEvent& event) {
  try {
    ScopedBlock block(session);
    audit.record_alone(*session.cursor, event);
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "audit trail: " << event.event << " not recorded: " << e.what());
  }
}

void check_audit_table(murvo::db::Connection& connection) {
  if (connection.run(kSelectAuditTable).rows.empty()) {
    throw AuditTableMissing(
        "the inventory database has no table node_event: apply schema.sql (CREATE TABLE IF NOT EXISTS is safe to "
        "re-run)");
  }
}

std::string effective_user() {
  const uid_t uid = ::geteuid();
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace channelnode
