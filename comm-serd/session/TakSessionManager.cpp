/*
 * Keeps the registry of agent sessions, keyed by connection id, together with an index of those
 * ids by the MAC address each agent reported. The constructor fills in a device census and a
 * handshake stage when none were handed in. It then gives TakHostControl and TakPolicyPasses
 * callbacks that reach the security database and the MAC lookup. addSession registers a new
 * TakDeviceSession, starts its reading, sends the key offer, arms the handshake deadline and sets
 * a close callback. That callback, onChannelClosed, takes the session out of the registry and the
 * index and lowers the gauges. closeAll marks the manager as closing under the registry lock, so
 * later admissions are refused, closes every session and stops the handshake stage.
 */
#include "comm-serd/session/TakSessionManager.h"

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/session/TakDeviceSession.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"

namespace {

// The dependencies with a census and a handshake stage of their own when none was handed in.
TakSessionManager::STDeps withShared(TakSessionManager::STDeps deps) {
    // The census is made here only when none was handed in. Managers built with one shared census
    // therefore share its counts and limits.
    if (!deps.session.census) {
        deps.session.census = std::make_shared<TakDeviceCensus>(deps.session.deviceLimit,
                                                                deps.session.newDevicesPerMinute);
    }
    // The stage is built from the manager's own key path, offer stock and in-flight limit. These
    // fields are used only on this path.
    if (!deps.session.handshakes) {
        TakHandshakeStage::STSettings settings;
        settings.keyPath = deps.keyPath;
        settings.offerStock = deps.offerStock;
        settings.maxInFlight = deps.handshakesInFlight;
        deps.session.handshakes = std::make_shared<TakHandshakeStage>(std::move(settings));
    }
    return deps;
}

}  // namespace

// m_deps is declared first and so initialised first, which lets m_hostControl take the census from
// it. Both lambdas capture this and look sessions up in the registry.
TakSessionManager::TakSessionManager(STDeps deps)
    : m_deps(withShared(std::move(deps))),
      m_hostControl([this] { return securityConnection(); },
                    [this](const std::vector<std::string>& macs) { return sessionsWithMac(macs); },
                    m_deps.session.census),
      m_policyPasses(std::make_shared<TakPolicyPasses>(
          [this] { return securityConnection(); },
          [this](const std::vector<std::string>& macs) { return sessionsWithMac(macs); })) {}

// The handshake stage is stopped again here, because it may not have been stopped through
// closeAll.
TakSessionManager::~TakSessionManager() { m_deps.session.handshakes->stop(); }

void TakSessionManager::start() { m_deps.session.handshakes->start(); }

// No connection function means no database: callers get null.
std::shared_ptr<TakDbConn> TakSessionManager::securityConnection() {
    return m_deps.connection ? m_deps.connection(g_strSecurityDbName) : nullptr;
}

// shared_from_this requires that the manager is owned by a shared_ptr. The weak pointer keeps the
// session's callbacks from keeping the manager alive.
void TakSessionManager::addSession(uint64_t id, std::shared_ptr<TakSocketChannel> channel) {
    std::weak_ptr<TakSessionManager> weakSelf =
        std::static_pointer_cast<TakSessionManager>(shared_from_this());
    auto session = std::make_shared<TakDeviceSession>(
        id, channel, m_deps.pool, m_deps.session, securityConnection(),
        m_deps.connection ? m_deps.connection(g_strAuditDbName) : nullptr,
        [weakSelf](uint64_t sessionId, const std::string& mac) {
            // A MAC report that arrives after the manager is gone is dropped.
            if (auto self = weakSelf.lock()) self->indexMac(sessionId, mac);
        },
        m_deps.spool);
    {
        // m_closing is read under the same lock that closeAll uses to set it. A connection is
        // therefore either registered before closeAll collects the sessions, or refused here.
        TakLockGuard lock(m_registryMutex);
        if (m_closing) {
            // Accepted just before the stop: no session is made for it.
            if (channel) channel->close();
            return;
        }
        m_sessions.emplace(id, Entry{session, std::string()});
    }
    // Reading starts only after the entry exists, so the session's first MAC report finds its
    // entry in indexMac.
    session->startReading();
    TakSessionFigures& metrics = TakSessionFigures::instance();
    metrics.connectionsAccepted.add();
    metrics.sessionsConnected.add();
    // The key offer goes out before the deadline is armed. The deadline runs from the offer sent
    // to the answer received.
    session->sendPubKey1Toclient(m_deps.keyPath);
    session->armHandshakeDeadline(m_deps.handshakeLimit);
    if (channel) {
        // The fd is captured at this point only so that it can appear in the close log.
        channel->setCloseCallback([weakSelf, id, fd = channel->fd()] {
            if (auto self = weakSelf.lock()) self->onChannelClosed(id, fd);
        });
    }
}

// The sessions are collected under the lock but closed after it is released. Closing can lead to
// onChannelClosed, which takes the same lock, and the rule is that nothing is called while the
// lock is held.
void TakSessionManager::closeAll() {
    std::vector<std::shared_ptr<TakBaseSession>> sessions;
    {
        TakLockGuard lock(m_registryMutex);
        m_closing = true;
        for (auto& [id, entry] : m_sessions) sessions.push_back(entry.session);
    }
    for (auto& session : sessions) session->closeSession(ESessionClose::ServerStop);
    // No more key offers: the stock is freed, and its keys cleansed.
    m_deps.session.handshakes->stop();
}

// A second close, or a close for an id that was never registered, finds no entry and does nothing.
// The figures are therefore lowered once per session.
void TakSessionManager::onChannelClosed(uint64_t id, int fd) {
    TAK_LOG_DEBUG("close session: id:" << id << "fd:" << fd);
    std::shared_ptr<TakBaseSession> removed;
    {
        TakLockGuard lock(m_registryMutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end()) return;
        removed = std::move(it->second.session);
        unindexMac(id, it->second.mac);
        m_sessions.erase(it);
    }
    // The key exchange runs on this channel's loop, as this handler does: the state is final.
    TakSessionFigures& metrics = TakSessionFigures::instance();
    metrics.sessionsConnected.sub();
    // The key-exchanged gauge counts only sessions that got that far, so only those lower it.
    if (removed->keyExchanged()) metrics.sessionsKeyExchanged.sub();
    removed->countClose();
    removed->close();
}

// Example: session 5 reports "aa" and later "bb". Id 5 leaves the "aa" set, and the set's key is
// erased once it is empty. Id 5 then joins the "bb" set. A repeated report of the same MAC changes
// nothing.
void TakSessionManager::indexMac(uint64_t id, const std::string& mac) {
    TakLockGuard lock(m_registryMutex);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end() || it->second.mac == mac) return;  // closed, or no change
    unindexMac(id, it->second.mac);
    it->second.mac = mac;
    m_byMac[mac].insert(id);
}

// Called with the registry lock held. A MAC that has no index entry is left alone.
void TakSessionManager::unindexMac(uint64_t id, const std::string& mac) {
    auto indexed = m_byMac.find(mac);
    if (indexed == m_byMac.end()) return;
    indexed->second.erase(id);
    if (indexed->second.empty()) m_byMac.erase(indexed);
}

// The ids are gathered in a std::set. A session that matches several of the MACs is therefore
// returned once, and the results come in ascending id order.
std::vector<std::shared_ptr<TakBaseSession>> TakSessionManager::sessionsWithMac(
    const std::vector<std::string>& macs) {
    std::set<uint64_t> ids;
    std::vector<std::shared_ptr<TakBaseSession>> found;
    TakLockGuard lock(m_registryMutex);
    for (const auto& mac : macs) {
        auto indexed = m_byMac.find(mac);
        if (indexed != m_byMac.end()) ids.insert(indexed->second.begin(), indexed->second.end());
    }
    // The sessions are looked up under the lock and returned as shared pointers. The caller uses
    // them after the lock is released.
    found.reserve(ids.size());
    for (uint64_t id : ids) {
        auto it = m_sessions.find(id);
        if (it != m_sessions.end()) found.push_back(it->second.session);
    }
    return found;
}

// Only pointers are copied under the lock. describe() runs on each session after the lock is
// released.
std::vector<STSessionInfo> TakSessionManager::sessionList() {
    std::vector<std::shared_ptr<TakBaseSession>> sessions;
    {
        TakLockGuard lock(m_registryMutex);
        sessions.reserve(m_sessions.size());
        for (const auto& [id, entry] : m_sessions) sessions.push_back(entry.session);
    }
    std::vector<STSessionInfo> list;
    list.reserve(sessions.size());
    for (const auto& session : sessions) list.push_back(session->describe());
    return list;
}

// ---- the console's operations ----

void TakSessionManager::policyNotify() { m_policyPasses->policyNotify(); }

void TakSessionManager::joinCluster(TakPolicyPasses::STCluster cluster) {
    m_policyPasses->joinCluster(std::move(cluster));
}

bool TakSessionManager::synGetHostInfo(const std::string& mac,
                                       Tak::HostInfo::ResourceInfoAsr& out) {
    return m_hostControl.synGetHostInfo(mac, out);
}

bool TakSessionManager::hostAuth(const std::string& mac, bool auth) {
    return m_hostControl.hostAuth(mac, auth);
}

// A lookup for one MAC: true if any registered session reported it.
bool TakSessionManager::holdsSession(const std::string& mac) {
    return !sessionsWithMac({mac}).empty();
}
