-- Inventory database of the node fleet. Run once against an empty database:
--   mariadb -u root murvo < schema.sql
-- Rows of `node` and `channel_info` are made by the operators; the programs change statuses,
-- node addresses and channel keys, add `channel_node` rows when provisioning, and add a
-- `node_event` row for each change. Re-running it on an older database adds the tables it lacks.
-- Text compares by its bytes (utf8mb4_bin): utf8mb4's default collation takes texts that differ
-- only in letter case, or in characters beyond the Basic Multilingual Plane (emoji), as equal, so
-- a look-up or a swap would reach another row's channel or node. Blanks at the end of a text still
-- do not count in comparisons (PAD SPACE), as in every utf8mb4 collation MySQL and MariaDB share.

-- One row per node address (a dotted IPv4 address).
-- status: 0 spare, 1 in use, 2 awaiting recheck, 6 retired.
CREATE TABLE IF NOT EXISTS node (
  ip     VARCHAR(64) NOT NULL,
  status INT         NOT NULL DEFAULT 0,
  PRIMARY KEY (ip),
  KEY idx_node_status (status)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- One row per channel. status 1 = active; is_baolu set = 211-character keys, else 220.
-- domain: empty, or a comma-separated list of domains, each naming a route hash in Redis.
CREATE TABLE IF NOT EXISTS channel_info (
  channel_id   BIGINT       NOT NULL,
  channel_name VARCHAR(255) NULL,
  project      VARCHAR(255) NULL,
  status       INT          NOT NULL DEFAULT 0,
  is_baolu     TINYINT      NULL,
  channel_key  VARCHAR(255) NULL,
  domain       TEXT         NULL,
  PRIMARY KEY (channel_id),
  KEY idx_channel_info_status (status)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- One row per node address serving one channel. node_ip is a node's ip, or a full URL beginning
-- with "http" for nodes outside the inventory. port is decimal text, joined into URLs as stored.
CREATE TABLE IF NOT EXISTS channel_node (
  id         BIGINT       NOT NULL AUTO_INCREMENT,
  channel_id BIGINT       NOT NULL,
  node_ip    VARCHAR(255) NULL,
  port       VARCHAR(16)  NULL,
  project    VARCHAR(255) NULL,
  PRIMARY KEY (id),
  KEY idx_channel_node_node_ip (node_ip),
  KEY idx_channel_node_channel_id (channel_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- The audit trail: one row per change to the fleet, never changed or deleted by the programs.
-- at: the database's clock (NOW(3)). actor: murvonode, channelnode or channelctl; host: its host
-- name. event: swapped, retired_no_spare, retired, swap_failed, spare_failed, returned_to_spare,
-- provisioned, key_replaced, guard_held, routes_repaired or lease_taken. node_ip and spare_ip are NULL for an event of no node.
-- channels: a JSON array of the channel ids concerned, such as [12,15], or NULL.
CREATE TABLE IF NOT EXISTS node_event (
  id       BIGINT       NOT NULL AUTO_INCREMENT,
  at       DATETIME(3)  NOT NULL,
  actor    VARCHAR(32)  NOT NULL,
  host     VARCHAR(255) NOT NULL,
  event    VARCHAR(32)  NOT NULL,
  node_ip  VARCHAR(255) NULL,
  spare_ip VARCHAR(64)  NULL,
  channels JSON         NULL,
  reason   TEXT         NOT NULL,
  PRIMARY KEY (id),
  KEY idx_node_event_node_ip_at (node_ip, at),
  KEY idx_node_event_at (at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- One row per kind of daemon (name: channelnode or murvonode) when [main] lease_seconds is set:
-- the copy named by holder ("host:pid:random") acts until expires_at, by the database's clock
-- (NOW(3)); the other copies of that kind stand by. generation rises with every new hold (a take
-- by another copy, or after a lapse), so a write unit commits only under the hold it began in.
-- An older inventory: ALTER TABLE lease ADD COLUMN generation BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS lease (
  name       VARCHAR(32)  NOT NULL,
  holder     VARCHAR(255) NOT NULL,
  expires_at DATETIME(3)  NOT NULL,
  generation BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;
