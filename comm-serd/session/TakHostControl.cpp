#include "comm-serd/session/TakHostControl.h"

#include <chrono>

#include "comm-serd/business/TakDeviceStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/session/TakHostQuery.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

namespace ComDefine = Tak::ComDefine;

TakHostControl::TakHostControl(Connection connection, SessionsWithMac sessionsWithMac,
                               std::shared_ptr<TakDeviceCensus> census)
    : m_connection(std::move(connection)),
      m_sessionsWithMac(std::move(sessionsWithMac)),
      m_census(std::move(census)) {}

bool TakHostControl::synGetHostInfo(const std::string& mac, Tak::HostInfo::ResourceInfoAsr& out) {
    TAK_LOG_DEBUG("synGetHostInfo rpc");
    TakSessionFigures::instance().hostQueries.add();
    // The callback holds the query weakly: a late answer, after the wait below has given up,
    // writes nowhere.
    auto query = std::make_shared<TakHostQuery>();

    STReqParams params;
    params.command = ComDefine::hostInfo_getSystemRes;
    params.module = ComDefine::Module_HostInfo;
    std::weak_ptr<TakHostQuery> weakQuery = query;
    params.callback =
        std::make_shared<std::function<void(std::string)>>([weakQuery](std::string data) {
            if (auto q = weakQuery.lock()) q->answer(data);
        });

    std::shared_ptr<TakBaseSession> asked;
    uint32_t seq = 0;
    auto const sessions = m_sessionsWithMac({mac});
    if (!sessions.empty()) {
        TAK_LOG_DEBUG("strMac:" << TakPeerText(mac));
        asked = sessions.front();
        seq = asked->sendReqMsgWithCallback(params);
    }

    if (!query->waitFor(std::chrono::seconds(1), out)) {
        TAK_LOG_DEBUG("Timeout: " << TakPeerText(mac));
        TakSessionFigures::instance().hostQueryTimeouts.add();
        // An agent that never answers must not grow the session's table of pending answers.
        if (asked) asked->dropPending(seq);
        return true;
    }
    TAK_LOG_DEBUG("Result success: " << TakPeerText(mac));
    return true;
}

bool TakHostControl::hostAuth(const std::string& mac, bool auth) {
    auto conn = m_connection();
    if (!conn) {
        TAK_LOG_ERROR("hostAuth: no connection to database" << g_strSecurityDbName);
        TAK_LOG_DEBUG("authResult:" << 0);
        return false;
    }
    bool result = false;
    auto task = [this, &result, conn, mac, auth] {
        TakDeviceStore devices(*conn);
        TAK_LOG_DEBUG(TakPeerText(devices.lookupSql(mac)));
        TakDeviceStore::STDeviceRow const row = devices.lookup(mac);
        if (!row.exists) return;  // not a registered host
        if (!auth) {
            // Every session of the host: a revoked host keeps no connection.
            for (const auto& session : m_sessionsWithMac({mac}))
                session->closeSession(ESessionClose::Revoked);
        }
        // Success only once the new state is durable.
        if (devices.setAuthorized(mac, auth).ok()) {
            TAK_LOG_DEBUG("auth process sucess");
            result = true;
            // Registrations run on this connection too, so none changed the row meanwhile.
            m_census->changed((auth ? 1 : 0) - (row.authorized ? 1 : 0));
        }
    };
    // The task runs to its end on this thread, in time or not (a late one is TimedOut, logged
    // as "Timeout "): what the console is told is what the task did, also past the limit.
    conn->sycProcessReq(std::move(task), 100).ignoreError();
    bool const outcome = result;
    TAK_LOG_DEBUG("authResult:" << (outcome ? 1 : 0));
    return outcome;
}
