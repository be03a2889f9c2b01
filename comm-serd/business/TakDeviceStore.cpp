/*
 * Builds the SQL texts for the device registry table asset_auth_record, runs them on the
 * connection and turns result rows into the store's plain structs. Each text from outside is
 * escaped for the connection and spliced in quotes, or bound as a placeholder. Registration is a
 * three-step sequence on the one stored statement: prepareRegistration binds the member fields,
 * executeRegistration sets the two states and writes, and commitRegistration commits. Result sets
 * are read only after a nonzero row count, each row before next() is called.
 */
#include "comm-serd/business/TakDeviceStore.h"

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbResult.h"

TakDeviceStore::TakDeviceStore(TakDbConn& conn) : m_conn(conn) {}

std::string TakDeviceStore::lookupSql(const std::string& mac) {
    return "select * from asset_auth_record where macAddr = '" + m_conn.escapeString(mac) + "'";
}

std::string TakDeviceStore::registrationSql(const Tak::PolicyNotify::DeviceInfoUp& info,
                                            const std::string& peerAddr) {
    // The six placeholders are, in order, id, create_time, update_time, systemVersion, onlineState
    // and authState, matching parameter indexes 0 to 5 in prepareRegistration.
    return "replace into asset_auth_record (id, create_time, update_time,macAddr, localIpAddr, "
           "netIpAddr, hostName, systemVersion, onlineState, authState) values ( ?,?,?, '" +
           m_conn.escapeString(info.strmacaddr()) + "', '" +
           m_conn.escapeString(info.strlocalipaddr()) + "', '" + m_conn.escapeString(peerAddr) +
           "', '" + m_conn.escapeString(info.strhostname()) + "' ,?,?,?)";
}

std::string TakDeviceStore::offlineSql(const std::string& mac, const std::string& id) {
    return "update asset_auth_record set onlineState = 0  where macAddr = '" +
           m_conn.escapeString(mac) + "' and id = '" + m_conn.escapeString(id) + "' ;";
}

std::string TakDeviceStore::offlineSql(const std::map<std::string, std::string>& rows) {
    // A single entry gives the same text as the two-argument form; markOffline does not pass an
    // empty map here.
    if (rows.size() == 1) return offlineSql(rows.begin()->first, rows.begin()->second);
    std::string sql = "update asset_auth_record set onlineState = 0 where";
    const char* separator = " ";
    // The map orders by MAC, so {A: 1, B: 2} gives "where (macAddr = 'A' and id = '1') or (macAddr
    // = 'B' and id = '2')".
    for (const auto& [mac, id] : rows) {
        sql += separator;
        sql += "(macAddr = '" + m_conn.escapeString(mac) + "' and id = '" +
               m_conn.escapeString(id) + "')";
        separator = " or ";
    }
    return sql;
}

std::string TakDeviceStore::groupHostsSql(const std::string& group) {
    return "select macAddr, onlineState from asset_auth_record where group_id = '" +
           m_conn.escapeString(group) + "'";
}

std::string TakDeviceStore::devicePageSql(const STDeviceFilter& filter,
                                          const std::optional<std::string>& after, size_t limit) {
    std::string sql =
        "select macAddr, hostName, localIpAddr, netIpAddr, onlineState, authState, update_time, "
        "group_id from asset_auth_record";
    const char* joint = " where ";
    // The first condition is joined with " where " and every later one with " and "; with after
    // "X" and online set, the text ends "where macAddr > 'X' and onlineState = 1 order by macAddr
    // limit N".
    auto const condition = [&sql, &joint](const std::string& text) {
        sql += joint + text;
        joint = " and ";
    };
    // The unique key on macAddr orders the rows and finds where a page starts.
    if (after) condition("macAddr > '" + m_conn.escapeString(*after) + "'");
    if (filter.online) condition("onlineState = 1");
    if (filter.unauthorized) condition("authState <> 1");
    return sql + " order by macAddr limit " + std::to_string(limit);
}

std::optional<int> TakDeviceStore::authorizedCount() {
    auto res = m_conn.executeQuery(kAuthorizedCountSql);
    // A failed query and a missing count row both give nullopt, so callers cannot tell them apart.
    if (!res || res->rowCount() == 0) return std::nullopt;
    return res->getInt("countNum");
}

TakDeviceStore::STDeviceRow TakDeviceStore::lookup(const std::string& mac) {
    STDeviceRow row;
    // A failed query and a missing row both leave exists false; a row counts as authorized only
    // when authState is exactly 1.
    if (auto res = m_conn.executeQuery(lookupSql(mac)); res && res->rowCount() != 0) {
        row.exists = true;
        row.authorized = res->getInt("authState") == 1;
    }
    return row;
}

TakStatus TakDeviceStore::prepareRegistration(const Tak::PolicyNotify::DeviceInfoUp& info,
                                              const std::string& peerAddr, const std::string& id,
                                              const std::string& now) {
    // The init status is returned, but the parameters are bound either way. The bound values come
    // from members that must outlive the execution. m_online and m_auth are bound here but only
    // assigned in executeRegistration.
    TakStatus status = m_registration.init(m_conn, registrationSql(info, peerAddr));
    m_id = id;
    m_now = now;
    m_version = info.strsystemversion();
    m_registration.setParam(0, m_id);
    m_registration.setParam(1, m_now);
    m_registration.setParam(2, m_now);
    m_registration.setParam(3, m_version);
    m_registration.setParam(4, m_online);
    m_registration.setParam(5, m_auth);
    return status;
}

TakStatus TakDeviceStore::executeRegistration(int onlineState, int authState) {
    // The states are stored into the bound members before the statement executes.
    m_online = onlineState;
    m_auth = authState;
    return m_registration.executeUpdate();
}

TakStatus TakDeviceStore::commitRegistration() { return m_registration.commit(); }

TakStatus TakDeviceStore::markOffline(const std::string& mac, const std::string& id) {
    return m_conn.executeUpdate(offlineSql(mac, id));
}

TakStatus TakDeviceStore::markOffline(const std::map<std::string, std::string>& rows) {
    // An empty map runs nothing and reports success.
    if (rows.empty()) return TakStatus::success();
    return m_conn.executeUpdate(offlineSql(rows));
}

TakStatus TakDeviceStore::resetAllOffline(uint64_t* changed) {
    // Rows already offline are excluded, so *changed counts only the rows that were online.
    return m_conn.executeUpdate(
        "update asset_auth_record set onlineState = 0 where onlineState <> 0", changed);
}

std::optional<std::vector<std::string>> TakDeviceStore::onlineMacsOfGroup(
    const std::string& group) {
    auto hosts = m_conn.executeQuery(groupHostsSql(group));
    // Failure and a group with no rows give nullopt; a group whose hosts are all offline gives an
    // empty vector.
    if (!hosts || hosts->rowCount() == 0) return std::nullopt;
    std::vector<std::string> macs;
    // The current row is read before next(), so the first row is used without advancing.
    do {
        if (hosts->getInt("onlineState") == 1 && !hosts->isNull("macAddr")) {
            macs.push_back(hosts->getString("macAddr"));
        }
    } while (hosts->next());
    return macs;
}

std::optional<std::vector<TakDeviceStore::STDeviceEntry>> TakDeviceStore::devicePage(
    const STDeviceFilter& filter, const std::optional<std::string>& after, size_t limit) {
    auto res = m_conn.executeQuery(devicePageSql(filter, after, limit));
    if (!res) return std::nullopt;
    std::vector<STDeviceEntry> page;
    // Zero rows is an empty page rather than nullopt, which is kept for a failed query.
    if (res->rowCount() == 0) return page;
    page.reserve(static_cast<size_t>(res->rowCount()));
    // Only update_time and group_id go through here; a NULL column becomes nullopt instead of an
    // empty string.
    auto const optional = [&res](const char* column) -> std::optional<std::string> {
        if (res->isNull(column)) return std::nullopt;
        return res->getBlob(column);
    };
    do {
        STDeviceEntry& entry = page.emplace_back();
        // Byte for byte: a host name may hold anything its agent sent.
        entry.mac = res->getBlob("macAddr");
        entry.hostName = res->getBlob("hostName");
        entry.ip = res->getBlob("localIpAddr");
        entry.peer = res->getBlob("netIpAddr");
        entry.online = res->getInt("onlineState") == 1;
        entry.authorized = res->getInt("authState") == 1;
        entry.updated = optional("update_time");
        entry.group = optional("group_id");
    } while (res->next());
    return page;
}

TakStatus TakDeviceStore::setAuthorized(const std::string& mac, bool authorized) {
    TakDbPreStatement statement;
    // A failed preparation is what the execution then reports.
    statement.init(m_conn, "update asset_auth_record set authState = ?  where macAddr = ?;")
        .ignoreError();
    // The bound values are locals that stay alive until executeAndCommit returns.
    int state = authorized ? 1 : 0;
    std::string macValue = mac;
    statement.setParam(0, state);
    statement.setParam(1, macValue);
    // Done only once the new state is durable.
    return statement.executeAndCommit();
}
