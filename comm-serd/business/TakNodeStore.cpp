#include "comm-serd/business/TakNodeStore.h"

#include <cstdlib>

#include "comm-serd/business/TakDeviceStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbResult.h"

namespace {

constexpr const char* kNow = TakNodeStore::kNow;

// The database server's time now less timeoutSeconds: the nodes compare heartbeats on one
// clock, whatever their own say.
std::string cutoff(int timeoutSeconds) {
    return std::string(kNow) + " - INTERVAL " + std::to_string(timeoutSeconds) + " SECOND";
}

// Every row of res as a node: its id and address from the columns nodeId and advertise, the
// rest as rest reads it.
template <class Rest>
std::vector<TakNodeStore::STNode> nodesOf(TakDbResult& res, Rest rest) {
    std::vector<TakNodeStore::STNode> nodes;
    if (res.rowCount() == 0) return nodes;
    do {
        TakNodeStore::STNode& node = nodes.emplace_back();
        node.id = res.getString("nodeId");
        node.advertise = res.getString("advertise");
        rest(node);
    } while (res.next());
    return nodes;
}

}  // namespace

TakNodeStore::TakNodeStore(TakDbConn& conn) : m_conn(conn) {}

std::string TakNodeStore::liveSql(int timeoutSeconds) {
    return "n.heartbeat >= " + cutoff(timeoutSeconds);
}

std::string TakNodeStore::heartbeatSql(const std::string& nodeId, const std::string& advertise,
                                       bool starting) {
    return "insert into comm_serd_node (nodeId, advertise, startedAt, heartbeat, reapedBy) "
           "values ('" +
           m_conn.escapeString(nodeId) + "', '" + m_conn.escapeString(advertise) + "', " + kNow +
           ", " + kNow + ", NULL) on duplicate key update advertise = values(advertise), " +
           (starting ? "startedAt = values(startedAt), policyAsks = 0, " : "") +
           "heartbeat = values(heartbeat), reapedBy = NULL";
}

std::string TakNodeStore::recordSessionSql(const std::string& mac,
                                           const std::string& registrationId,
                                           const std::string& nodeId) {
    return "replace into comm_serd_session (macAddr, registrationId, nodeId, since) values ('" +
           m_conn.escapeString(mac) + "', '" + m_conn.escapeString(registrationId) + "', '" +
           m_conn.escapeString(nodeId) + "', " + kNow + ")";
}

std::string TakNodeStore::removeSessionsSql(const std::map<std::string, std::string>& rows) {
    std::string sql = "delete from comm_serd_session where";
    const char* separator = " ";
    for (const auto& [mac, id] : rows) {
        sql += separator;
        sql += "(macAddr = '" + m_conn.escapeString(mac) + "' and registrationId = '" +
               m_conn.escapeString(id) + "')";
        separator = " or ";
    }
    return sql;
}

std::string TakNodeStore::holdersSql(const std::string& mac, int timeoutSeconds) {
    return "select distinct n.nodeId, n.advertise from comm_serd_session s join "
           "asset_auth_record a on a.macAddr = s.macAddr and a.id = s.registrationId join "
           "comm_serd_node n on n.nodeId = s.nodeId where s.macAddr = '" +
           m_conn.escapeString(mac) + "' and " + liveSql(timeoutSeconds) + " order by n.nodeId";
}

TakStatus TakNodeStore::heartbeat(const std::string& nodeId, const std::string& advertise,
                                  bool starting, std::optional<std::string>* reapedBy) {
    if (reapedBy) {
        reapedBy->reset();
        // Locked until the transaction ends: a reaper's claim waits for this heartbeat.
        auto res = m_conn.executeQuery("select reapedBy from comm_serd_node where nodeId = '" +
                                       m_conn.escapeString(nodeId) + "' for update");
        if (!res) return TakStatus::failed("the node's row could not be read");
        if (res->rowCount() != 0 && !res->isNull("reapedBy"))
            *reapedBy = res->getString("reapedBy");
    }
    return m_conn.executeUpdate(heartbeatSql(nodeId, advertise, starting));
}

std::optional<std::vector<TakNodeStore::STNode>> TakNodeStore::nodes(int timeoutSeconds) {
    auto res = m_conn.executeQuery(
        "select n.nodeId, n.advertise, " + liveSql(timeoutSeconds) +
        " as live, n.reapedBy is not null as reaped, exists (select 1 from comm_serd_session s "
        "where s.nodeId = n.nodeId) as holdsSessions from comm_serd_node n order by n.nodeId");
    if (!res) return std::nullopt;
    return nodesOf(*res, [&res](STNode& node) {
        node.live = res->getInt("live") == 1;
        node.reaped = res->getInt("reaped") == 1;
        node.holdsSessions = res->getInt("holdsSessions") == 1;
    });
}

TakStatus TakNodeStore::countPolicyAsk(const std::string& nodeId) {
    return m_conn.executeUpdate(
        "update comm_serd_node set policyAsks = policyAsks + 1 where nodeId = '" +
        m_conn.escapeString(nodeId) + "'");
}

std::optional<std::vector<TakNodeStore::STNode>> TakNodeStore::otherNodesPolicyAsks(
    const std::string& nodeId, int timeoutSeconds) {
    auto res = m_conn.executeQuery(
        "select n.nodeId, n.advertise, n.startedAt, n.policyAsks from comm_serd_node n where "
        "n.nodeId <> '" +
        m_conn.escapeString(nodeId) + "' and " + liveSql(timeoutSeconds));
    if (!res) return std::nullopt;
    return nodesOf(*res, [&res](STNode& node) {
        node.live = true;
        node.startedAt = res->getString("startedAt");
        node.policyAsks = std::strtoull(res->getString("policyAsks").c_str(), nullptr, 10);
    });
}

std::optional<std::vector<TakNodeStore::STNode>> TakNodeStore::holders(const std::string& mac,
                                                                       int timeoutSeconds) {
    auto res = m_conn.executeQuery(holdersSql(mac, timeoutSeconds));
    if (!res) return std::nullopt;
    return nodesOf(*res, [](STNode& node) {
        node.live = true;
        node.holdsSessions = true;
    });
}

TakStatus TakNodeStore::recordSession(const std::string& mac, const std::string& registrationId,
                                      const std::string& nodeId) {
    // The row of an older registration of the MAC address (whichever node held it: that session
    // no longer holds the device's row) is replaced: the MAC address is the table's key. A
    // range delete of the older rows first took gap locks, and two nodes registering different
    // devices at once then deadlocked on inserting into the gaps each other held.
    return m_conn.executeUpdate(recordSessionSql(mac, registrationId, nodeId));
}

TakStatus TakNodeStore::removeSessions(const std::map<std::string, std::string>& rows) {
    if (rows.empty()) return TakStatus::success();
    return m_conn.executeUpdate(removeSessionsSql(rows));
}

TakStatus TakNodeStore::seedQuota() {
    return m_conn.executeUpdate(
        std::string("insert ignore into comm_serd_quota (name, used, countedAt) select "
                    "'authorized', (") +
        TakDeviceStore::kAuthorizedCountSql + "), " + kNow);
}

TakStatus TakNodeStore::takeQuotaPlace(int limit, bool* taken) {
    *taken = false;
    std::string const take =
        "update comm_serd_quota set used = used + 1 where name = 'authorized' and used < " +
        std::to_string(limit);
    uint64_t changed = 0;
    if (TakStatus s = m_conn.executeUpdate(take, &changed); !s.ok() || changed == 1) {
        *taken = s.ok();
        return s;
    }
    // Full, or no row at all (removed by hand since the start): then it is made from the
    // registry, which does not hold this device yet, and the place is taken from that.
    auto res = m_conn.executeQuery("select used from comm_serd_quota where name = 'authorized'");
    if (!res) return TakStatus::failed("the device quota could not be read");
    if (res->rowCount() != 0) return TakStatus::success();
    if (TakStatus s = seedQuota(); !s.ok()) return s;
    TakStatus s = m_conn.executeUpdate(take, &changed);
    *taken = s.ok() && changed == 1;
    return s;
}

TakStatus TakNodeStore::recountQuota(std::optional<int>* counted) {
    if (counted) counted->reset();
    // The count and the places taken, as of one moment (one consistent read)...
    auto res = m_conn.executeQuery(std::string("select (") + TakDeviceStore::kAuthorizedCountSql +
                                   ") as counted, used from comm_serd_quota where name = "
                                   "'authorized'");
    if (!res) return TakStatus::failed("the device quota could not be read");
    if (res->rowCount() == 0) return seedQuota();
    int const count = res->getInt("counted");
    // ... and written only if no place was taken since (which the count may not hold), and
    // only when it differs: a write that changes nothing would still meet the other nodes'
    // admissions in Galera's certification.
    uint64_t changed = 0;
    std::string const used = res->getString("used");
    if (used == std::to_string(count)) return TakStatus::success();
    TakStatus status = m_conn.executeUpdate(
        "update comm_serd_quota set used = " + std::to_string(count) + ", countedAt = " + kNow +
            " where name = 'authorized' and used = " + used,
        &changed);
    if (status.ok() && changed == 1 && counted) *counted = count;
    return status;
}

TakStatus TakNodeStore::resetOwnOffline(const std::string& nodeId, uint64_t* changed) {
    std::string const node = m_conn.escapeString(nodeId);
    if (TakStatus s = m_conn.executeUpdate(
            "update asset_auth_record a join comm_serd_session s on a.macAddr = s.macAddr and "
            "a.id = s.registrationId set a.onlineState = 0 where s.nodeId = '" +
                node + "' and a.onlineState <> 0",
            changed);
        !s.ok()) {
        return s;
    }
    return m_conn.executeUpdate("delete from comm_serd_session where nodeId = '" + node + "'");
}

TakStatus TakNodeStore::reap(const std::string& deadNode, const std::string& reaper,
                             int timeoutSeconds, bool* claimed, uint64_t* offline) {
    *claimed = false;
    *offline = 0;
    uint64_t won = 0;
    // Of two nodes claiming at once, the second finds reapedBy set (on one server it waits for
    // the first's row lock; in a Galera cluster the later commit fails certification, and its
    // rerun finds it set).
    if (TakStatus s = m_conn.executeUpdate(
            "update comm_serd_node set reapedBy = '" + m_conn.escapeString(reaper) +
                "' where nodeId = '" + m_conn.escapeString(deadNode) +
                "' and reapedBy is null and heartbeat < " + cutoff(timeoutSeconds),
            &won);
        !s.ok()) {
        return s;
    }
    if (won != 1) return TakStatus::success();
    *claimed = true;
    return resetOwnOffline(deadNode, offline);
}
