-- Tables the daemon reads and writes. The daemon creates none of them: the console's
-- installation (or the run and test commands, for a private server) loads this file.
-- Every statement is idempotent, so the file can be loaded again into an existing server.

CREATE DATABASE IF NOT EXISTS security_dev CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS auditEvent_dev CHARACTER SET utf8mb4;

USE security_dev;

-- One row per managed device, keyed by the MAC address its agent reports. A registration
-- rewrites the whole row with `replace into`, so group_id goes back to its default (NULL).
CREATE TABLE IF NOT EXISTS asset_auth_record (
    id            VARCHAR(64)  NOT NULL,
    create_time   DATETIME     NULL,
    update_time   DATETIME     NULL,
    macAddr       VARCHAR(255) NOT NULL,
    localIpAddr   TEXT         NULL,
    netIpAddr     TEXT         NULL,
    hostName      TEXT         NULL,
    systemVersion TEXT         NULL,
    onlineState   INT          NOT NULL DEFAULT 0,
    authState     INT          NOT NULL DEFAULT 0,
    group_id      VARCHAR(255) NULL DEFAULT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uk_macAddr (macAddr),
    KEY idx_group (group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per policy the console wants delivered. processState: 0 pending, 1 handed out,
-- 2 no error reported within the wait, 3 an agent reported the error in processErrorInfo.
CREATE TABLE IF NOT EXISTS asset_business_config (
    id               INT          NOT NULL AUTO_INCREMENT,
    group_id         VARCHAR(255) NULL,
    dataType         INT          NULL,
    protoData        LONGBLOB     NULL,
    processState     INT          NOT NULL DEFAULT 0,
    processErrorInfo TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_state (processState)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

USE auditEvent_dev;

-- One row per uploaded security-audit record; the daemon inserts by position.
-- auditType holds the record's nType a second time.
CREATE TABLE IF NOT EXISTS secureLog_record (
    id          BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr     VARCHAR(255) NOT NULL,
    logTime     INT          NULL,
    logType     INT          NULL,
    userName    TEXT         NULL,
    result      INT          NULL,
    auditType   INT          NULL,
    summary     TEXT         NULL,
    description TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One table per system-log type, one row per uploaded line; the daemon inserts by position:
-- the MAC address, the line's first item as a number, then its further items as text. The
-- agents send five items per line, so each table has item1 (BIGINT) and item2 .. item5 (TEXT).

CREATE TABLE IF NOT EXISTS systemLog_switchInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_systemInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_startInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_packetInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_kernelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_softUpdateInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_printInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_recordInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_auditInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_sessionInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_xorgInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_appInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_debugLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_infoLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_noticeLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_warningLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_errLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_critLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_alertLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS systemLog_emergLevelInfo (
    id      BIGINT       NOT NULL AUTO_INCREMENT,
    macAddr VARCHAR(255) NOT NULL,
    item1   BIGINT       NULL,
    item2   TEXT         NULL,
    item3   TEXT         NULL,
    item4   TEXT         NULL,
    item5   TEXT         NULL,
    PRIMARY KEY (id),
    KEY idx_mac (macAddr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The daemon's own note of what it has stored from its spool (the uploads and resets it keeps
-- on local disk until they are stored): one row per spool, the sequence number of the last
-- record stored. The daemon writes it in the same transaction as that record's rows, so that a
-- record is stored exactly once whatever happens between the commit and what follows it.
CREATE TABLE IF NOT EXISTS spool_applied (
    spoolId    VARCHAR(64)     NOT NULL,
    appliedSeq BIGINT UNSIGNED NOT NULL,
    PRIMARY KEY (spoolId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The daemon's own record of the nodes that share these databases ([Cluster] in config.ini;
-- empty without it): one row per node, written by that node, with the address of its console
-- service, when it started and its latest heartbeat, both by the database server's clock (UTC).
-- A node whose heartbeat is older than [Cluster] NodeTimeoutSeconds is dead to the others;
-- reapedBy names the live node that set the devices of its sessions offline (cleared when the
-- node starts again); policyAsks counts the console's policy calls this node has taken since it
-- started, which the other nodes watch to run a pass of their own.
CREATE TABLE IF NOT EXISTS security_dev.comm_serd_node (
    nodeId    VARCHAR(64)  NOT NULL,
    advertise VARCHAR(255) NOT NULL,
    startedAt DATETIME(6)  NOT NULL,
    heartbeat DATETIME(6)  NOT NULL,
    reapedBy  VARCHAR(64)  NULL DEFAULT NULL,
    policyAsks BIGINT UNSIGNED NOT NULL DEFAULT 0,
    PRIMARY KEY (nodeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Where each device's session lives, in a cluster: one row per device, for its latest
-- registration (the MAC address and the id that registration wrote into asset_auth_record, and
-- the node holding its session; keyed by the MAC address alone, so that a registration writes
-- it with one statement that locks that one key, never a range), written in the
-- registration's transaction, deleted by that session's offline update, by the node's start-up
-- reset, or by the live node that reaps a dead node's sessions.
CREATE TABLE IF NOT EXISTS security_dev.comm_serd_session (
    macAddr        VARCHAR(255) NOT NULL,
    registrationId VARCHAR(64)  NOT NULL,
    nodeId         VARCHAR(64)  NOT NULL,
    since          DATETIME(6)  NOT NULL,
    PRIMARY KEY (macAddr),
    KEY idx_node (nodeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A policy's hand-out by each node of a cluster: one row per policy (asset_business_config.id)
-- and node, written when the node offers the row to the agents it holds (sessions: how many),
-- done once its one-second time-out has passed. The row reaches processState 2 when every live
-- node that was running when the row was first handed out is done with it (and some node had a
-- session to offer it to). Rows of policies done, failed or deleted are removed by the nodes'
-- heartbeats.
CREATE TABLE IF NOT EXISTS security_dev.comm_serd_policy_node (
    policyId INT         NOT NULL,
    nodeId   VARCHAR(64) NOT NULL,
    handedAt DATETIME(6) NOT NULL,
    sessions INT         NOT NULL,
    done     TINYINT     NOT NULL DEFAULT 0,
    PRIMARY KEY (policyId, nodeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The device limit across the nodes of a cluster: the row 'authorized' counts the authorized
-- devices. Every first admission of a device takes a place in it (used < [Limits] DeviceLimit)
-- in the registration's transaction, so that two nodes admitting at once cannot both take the
-- last place; the nodes' heartbeats set it to the registry's count again when it differs
-- (the console may change the registry directly; countedAt: when it was made or last set so).
-- Made by the first node that starts; unused without [Cluster].
CREATE TABLE IF NOT EXISTS security_dev.comm_serd_quota (
    name      VARCHAR(32) NOT NULL,
    used      INT         NOT NULL,
    countedAt DATETIME(6) NOT NULL,
    PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The schema's version, in each of the two databases: one row per numbered step of
-- sql/upgrade.sql that the database has, with the time (UTC) it was applied; the highest is the
-- database's version (docs/operating.md, "Schema versions"). This file makes every step and
-- records them all; sql/upgrade.sql brings an older installation to the same tables and rows.
-- A new step goes into both files, with its row in both databases.
CREATE TABLE IF NOT EXISTS security_dev.schema_version (
    version     INT          NOT NULL,
    description VARCHAR(255) NOT NULL,
    appliedAt   DATETIME     NOT NULL,
    PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS auditEvent_dev.schema_version (
    version     INT          NOT NULL,
    description VARCHAR(255) NOT NULL,
    appliedAt   DATETIME     NOT NULL,
    PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO security_dev.schema_version (version, description, appliedAt) VALUES
    (1, 'the console''s tables: devices, policies, security and system logs', UTC_TIMESTAMP()),
    (2, 'auditEvent_dev.spool_applied: the spool records stored', UTC_TIMESTAMP()),
    (3, 'schema_version in both databases', UTC_TIMESTAMP()),
    (4, 'security_dev.comm_serd_node and comm_serd_session: the nodes of a cluster and where each session lives', UTC_TIMESTAMP()),
    (5, 'security_dev: a session row per device, the policy calls each node took, each node''s hand-out of a policy, the device quota', UTC_TIMESTAMP());

INSERT IGNORE INTO auditEvent_dev.schema_version (version, description, appliedAt) VALUES
    (1, 'the console''s tables: devices, policies, security and system logs', UTC_TIMESTAMP()),
    (2, 'auditEvent_dev.spool_applied: the spool records stored', UTC_TIMESTAMP()),
    (3, 'schema_version in both databases', UTC_TIMESTAMP()),
    (4, 'security_dev.comm_serd_node and comm_serd_session: the nodes of a cluster and where each session lives', UTC_TIMESTAMP()),
    (5, 'security_dev: a session row per device, the policy calls each node took, each node''s hand-out of a policy, the device quota', UTC_TIMESTAMP());
