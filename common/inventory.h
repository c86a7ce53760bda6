#pragma once

#include <cstdint>
#include <string_view>

// The inventory database's status codes and every statement the system runs on it.
// Each `?` is a bound parameter; nothing from outside is ever joined into a statement text.
// The tables themselves are created by schema.sql.
namespace murvo::inventory {

// Column `node`.`status`.
enum class NodeStatus : std::int64_t {
  kSpare = 0,
  kInUse = 1,
  kAwaitingRecheck = 2,  // set by an operator, or for a spare whose health page failed
  kRetired = 6,
};

constexpr std::int64_t code(NodeStatus s) { return static_cast<std::int64_t>(s); }

// Column `channel_info`.`status` of a channel that is published and provisioned.
inline constexpr std::int64_t kActiveChannel = 1;

// Probe scheduler, check run: every node address that serves a channel.
inline constexpr std::string_view kSelectNodeAddresses = "SELECT DISTINCT node_ip FROM channel_node";

// Channel look-ups, by the first selector given. No parameter for the last one.
inline constexpr std::string_view kSelectChannelInfoById =
    "SELECT channel_id, channel_name, project, status, is_baolu, domain FROM channel_info WHERE channel_id = ?";
inline constexpr std::string_view kSelectChannelInfoByName =
    "SELECT channel_id, channel_name, project, status, is_baolu, domain FROM channel_info WHERE channel_name = ?";
inline constexpr std::string_view kSelectChannelInfoByProject =
    "SELECT channel_id, channel_name, project, status, is_baolu, domain FROM channel_info WHERE project = ?";
inline constexpr std::string_view kSelectChannelInfoAll =
    "SELECT channel_id, channel_name, project, status, is_baolu, domain FROM channel_info";

// Route publication. Parameters: (channel id, active status) and (active status).
inline constexpr std::string_view kSelectActiveChannelById =
    "SELECT channel_id, domain FROM channel_info WHERE channel_id = ? AND status = ?";
inline constexpr std::string_view kSelectActiveChannels = "SELECT channel_id, domain FROM channel_info WHERE status = ?";
// A node row without a channel row is returned too, with the channel's columns NULL.
inline constexpr std::string_view kSelectChannelRoutes =
    "SELECT cn.node_ip, cn.port, cn.project, ci.channel_key, ci.channel_name FROM channel_node cn "
    "LEFT JOIN channel_info ci ON ci.channel_id = cn.channel_id WHERE cn.channel_id = ?";
// A publication of many channels: the active channels among a list of ids, and the node rows of
// a list of channels with their channel_id last (kSelectChannelRoutes's columns first), each read
// in one statement. Each text ends in "IN (": the caller adds one "?" per id and the ")".
inline constexpr std::string_view kSelectActiveChannelsIn =
    "SELECT channel_id, domain FROM channel_info WHERE status = ? AND channel_id IN (";
inline constexpr std::string_view kSelectRoutesOfChannelsIn =
    "SELECT cn.node_ip, cn.port, cn.project, ci.channel_key, ci.channel_name, cn.channel_id FROM channel_node cn "
    "LEFT JOIN channel_info ci ON ci.channel_id = cn.channel_id WHERE cn.channel_id IN (";
// Route repair: the node rows of every active channel at once, and those of one active channel
// with its domain, read again before its hashes are rewritten. Parameters: (active status) and
// (channel id, active status).
inline constexpr std::string_view kSelectActiveRoutes =
    "SELECT cn.channel_id, cn.node_ip, cn.port, cn.project, ci.channel_key, ci.channel_name FROM channel_node cn "
    "JOIN channel_info ci ON ci.channel_id = cn.channel_id WHERE ci.status = ?";
inline constexpr std::string_view kSelectActiveChannelRoutes =
    "SELECT cn.node_ip, cn.port, cn.project, ci.channel_key, ci.channel_name, ci.domain FROM channel_node cn "
    "JOIN channel_info ci ON ci.channel_id = cn.channel_id WHERE cn.channel_id = ? AND ci.status = ?";

// Node swap. Parameters: (spare status, failed address); (failed address); (new address, failed
// address). The failed address itself is never its own replacement, whatever its status.
inline constexpr std::string_view kSelectFirstSpare = "SELECT ip FROM node WHERE status = ? AND ip <> ? LIMIT 1";
// The same inside a swap's transaction, locking the spare it reads: the first passes over spares
// that other swaps hold, the second (for servers without SKIP LOCKED) waits for them.
inline constexpr std::string_view kLockFirstSpareSkipLocked =
    "SELECT ip FROM node WHERE status = ? AND ip <> ? LIMIT 1 FOR UPDATE SKIP LOCKED";
inline constexpr std::string_view kLockFirstSpare = "SELECT ip FROM node WHERE status = ? AND ip <> ? LIMIT 1 FOR UPDATE";
// Retired addresses that channels still name (no spare was left when they were retired).
// Parameter: the retired status.
inline constexpr std::string_view kSelectStrandedNodes =
    "SELECT DISTINCT cn.node_ip FROM channel_node cn JOIN node n ON n.ip = cn.node_ip WHERE n.status = ?";
inline constexpr std::string_view kSelectChannelsOfNode = "SELECT channel_id FROM channel_node WHERE node_ip = ?";
// Inside a swap's transaction: the rows it moves, locked, so a second swap of the same address
// waits and then finds them gone.
inline constexpr std::string_view kLockChannelsOfNode = "SELECT channel_id FROM channel_node WHERE node_ip = ? FOR UPDATE";
// Spares a swap may check before it claims one, in the order a swap takes them; none when the
// failed address serves no row, which needs no spare. Parameters: (spare status, failed address,
// failed address, how many).
inline constexpr std::string_view kSelectSpareCandidates =
    "SELECT ip FROM node WHERE status = ? AND ip <> ? "
    "AND EXISTS (SELECT 1 FROM channel_node WHERE node_ip = ?) LIMIT ?";
// A spare whose health page failed waits for the recheck; one taken or changed meanwhile keeps
// what it has. Parameter: the address.
inline constexpr std::string_view kSetSpareAside = "UPDATE node SET status = 2 WHERE ip = ? AND status = 0";
static_assert(code(NodeStatus::kAwaitingRecheck) == 2 && code(NodeStatus::kSpare) == 0);
inline constexpr std::string_view kMoveChannelNodes = "UPDATE channel_node SET node_ip = ? WHERE node_ip = ?";

// Status changes. Parameters: (new status, address) and, for a claim, (new status, address,
// expected status): its affected-row count says whether this caller won the node.
inline constexpr std::string_view kSetNodeStatus = "UPDATE node SET status = ? WHERE ip = ?";
inline constexpr std::string_view kClaimNode = "UPDATE node SET status = ? WHERE ip = ? AND status = ?";

// An operator's retirement of a node that serves no channel: only while it is still a spare or
// awaiting recheck and no channel_node row names it, so a spare claimed meanwhile stays in use.
// Parameters: (retired status, address, spare status, awaiting-recheck status, address).
inline constexpr std::string_view kRetireIdleNode =
    "UPDATE node SET status = ? WHERE ip = ? AND status IN (?, ?) "
    "AND NOT EXISTS (SELECT 1 FROM channel_node WHERE node_ip = ?)";

// Provisioning. Parameters: (channel id, active status); (active status); (spare status, limit);
// (key, channel id); (channel id, node address, port text, project).
inline constexpr std::string_view kSelectProvisionChannelById =
    "SELECT channel_id, project, is_baolu FROM channel_info WHERE channel_id = ? AND status = ?";
inline constexpr std::string_view kSelectUnprovisionedChannels =
    "SELECT ci.channel_id, ci.project, ci.is_baolu FROM channel_info ci WHERE ci.status = ? "
    "AND NOT EXISTS (SELECT 1 FROM channel_node cn WHERE cn.channel_id = ci.channel_id)";
inline constexpr std::string_view kSelectSpares = "SELECT ip FROM node WHERE status = ? LIMIT ?";
inline constexpr std::string_view kSetChannelKey = "UPDATE channel_info SET channel_key = ? WHERE channel_id = ?";
inline constexpr std::string_view kInsertChannelNode =
    "INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, ?, ?)";

// Node watchdog. Parameter: the status looked for.
inline constexpr std::string_view kSelectNodesByStatus = "SELECT ip FROM node WHERE status = ?";
// Recheck: (spare status, address, awaiting-recheck status); a node an operator changed since
// it was read keeps what they gave it.
inline constexpr std::string_view kReturnRecheckedNode = "UPDATE node SET status = ? WHERE ip = ? AND status = ?";
inline constexpr std::string_view kCountNodesByStatus = "SELECT COUNT(*) AS num FROM node WHERE status = ?";

}  // namespace murvo::inventory
