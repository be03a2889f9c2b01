-- Brings an existing installation of the daemon's databases to the current schema, step by
-- numbered step; the same tables and rows as a server loaded from schema.sql. As root, or as
-- the daemon's account (its grants on the two databases suffice), on the database host:
--     mariadb < /usr/share/comm-serd/upgrade.sql
-- Every step is harmless when it is applied again (CREATE TABLE IF NOT EXISTS, INSERT IGNORE,
-- ADD COLUMN IF NOT EXISTS), so the file may be loaded into an installation of any version, and
-- loaded twice: what a database has is kept, its rows and the time each step was first
-- recorded included. Each step records itself in schema_version in both databases (see
-- docs/operating.md, "Schema versions"). A new step goes at the end, and into schema.sql.

-- An installation has the console's tables. On a server without them the file stops here
-- (ERROR 1146: Table ... doesn't exist) before it changes anything: load schema.sql instead.
SELECT 1 FROM security_dev.asset_auth_record LIMIT 0;
SELECT 1 FROM auditEvent_dev.secureLog_record LIMIT 0;

-- 1: the console's tables, devices and policies in security_dev, the security and system logs
-- in auditEvent_dev. An installation has them (above); recorded below.

-- 2: what the daemon has stored from its spool, written in the same transaction as the rows.
CREATE TABLE IF NOT EXISTS auditEvent_dev.spool_applied (
    spoolId    VARCHAR(64)     NOT NULL,
    appliedSeq BIGINT UNSIGNED NOT NULL,
    PRIMARY KEY (spoolId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- 3: the schema's version in each database.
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

-- 4: the nodes of a cluster and where each session lives (the daemon's own tables; empty
-- without [Cluster] in config.ini).
CREATE TABLE IF NOT EXISTS security_dev.comm_serd_node (
    nodeId    VARCHAR(64)  NOT NULL,
    advertise VARCHAR(255) NOT NULL,
    startedAt DATETIME(6)  NOT NULL,
    heartbeat DATETIME(6)  NOT NULL,
    reapedBy  VARCHAR(64)  NULL DEFAULT NULL,
    PRIMARY KEY (nodeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS security_dev.comm_serd_session (
    macAddr        VARCHAR(255) NOT NULL,
    registrationId VARCHAR(64)  NOT NULL,
    nodeId         VARCHAR(64)  NOT NULL,
    since          DATETIME(6)  NOT NULL,
    PRIMARY KEY (macAddr),
    KEY idx_node (nodeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- 5: one session row per device (an installation of step 4 keyed it by MAC address and
-- registration id: the older rows of a MAC address go, then the key is the MAC address alone);
-- the console's policy calls each node took; each node's hand-out of a policy; the device
-- quota of a cluster.
USE security_dev;  -- a multi-table delete names its aliases in the default database
DELETE s FROM security_dev.comm_serd_session s JOIN security_dev.comm_serd_session t
    ON t.macAddr = s.macAddr
   AND (t.since > s.since OR (t.since = s.since AND t.registrationId > s.registrationId));
ALTER TABLE security_dev.comm_serd_session DROP PRIMARY KEY, ADD PRIMARY KEY (macAddr);
ALTER TABLE security_dev.comm_serd_node
    ADD COLUMN IF NOT EXISTS policyAsks BIGINT UNSIGNED NOT NULL DEFAULT 0 AFTER reapedBy;
CREATE TABLE IF NOT EXISTS security_dev.comm_serd_policy_node (
    policyId INT         NOT NULL,
    nodeId   VARCHAR(64) NOT NULL,
    handedAt DATETIME(6) NOT NULL,
    sessions INT         NOT NULL,
    done     TINYINT     NOT NULL DEFAULT 0,
    PRIMARY KEY (policyId, nodeId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS security_dev.comm_serd_quota (
    name      VARCHAR(32) NOT NULL,
    used      INT         NOT NULL,
    countedAt DATETIME(6) NOT NULL,
    PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Every step so far, recorded in both databases.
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
