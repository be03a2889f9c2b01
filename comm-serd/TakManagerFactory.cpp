/*
 * Builds each server manager the first time it is asked for, caches it in m_objects under a fixed
 * name, and hands that same instance to every later caller through its interface. Each creator
 * lambda reads its settings from TakGlobalInfoManager and runs under the recursive factory lock. A
 * creator may therefore ask for the managers it depends on, which are made first and so sit
 * earlier in the cache. The TCP and RPC managers get a callback that fetches the session manager
 * only when they call it, and clear() releases the cache newest first.
 */
#include "comm-serd/TakManagerFactory.h"

#include "comm-serd/TakGlobalInfoManager.h"
#include "comm-serd/TakRpcManager.h"
#include "comm-serd/TakTcpServerManager.h"
#include "comm-serd/TakThreadManager.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/db/TakDbManager.h"
#include "comm-serd/session/TakPartialFrames.h"
#include "comm-serd/session/TakSessionManager.h"

// A function-local static is initialised once even when first calls race, and it is never reset,
// so the returned reference stays valid until static destruction.
TakManagerFactory& TakManagerFactory::getInstance() {
    // The factory is an ITakObject too and so lives in a shared_ptr.
    static std::shared_ptr<TakManagerFactory> instance = std::make_shared<TakManagerFactory>();
    return *instance;
}

std::shared_ptr<ITakObject> TakManagerFactory::getObject(const std::string& name) {
    // The lock is recursive because getOrCreate already holds it when it calls here.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Linear scan in creation order; with duplicate names the earliest entry wins.
    for (auto const& object : m_objects) {
        if (object->getName() == name) return object;
    }
    return nullptr;
}

template <typename Interface, typename Concrete, typename Make>
std::shared_ptr<Interface> TakManagerFactory::getOrCreate(const char* name, Make make) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // If the object cached under this name is not an Interface, the cast yields an empty pointer
    // and no new object is made.
    if (auto found = getObject(name)) return std::dynamic_pointer_cast<Interface>(found);
    // make() runs with the lock held, so a second thread asking for the same name waits and then
    // finds this object instead of building another.
    std::shared_ptr<Concrete> created = make();
    created->setName(name);
    m_objects.push_back(created);
    return created;
}

std::shared_ptr<ITakDbManager> TakManagerFactory::getDbManager() {
    return getOrCreate<ITakDbManager, TakDbManager>(kDbManagerName, [] {
        TakGlobalInfoManager& config = TakGlobalInfoManager::getInstance();
        return std::make_shared<TakDbManager>(config.getDbSettings(), config.getMaxQueuedBytes());
    });
}
std::shared_ptr<ITakThreadManager> TakManagerFactory::getThreadManager() {
    return getOrCreate<ITakThreadManager, TakThreadManager>(kThreadManagerName);
}
std::shared_ptr<ITakSessionManager> TakManagerFactory::getSessionManager() {
    return getOrCreate<ITakSessionManager, TakSessionManager>(kSessionManagerName, [this] {
        TakGlobalInfoManager& config = TakGlobalInfoManager::getInstance();
        TakSessionManager::STDeps deps;
        // Asking for the thread manager here creates it first when needed, so it precedes the
        // session manager in the cache and is released after it by clear().
        deps.pool = getThreadManager();
        // The database manager is looked up each time this callback runs, not when the session
        // manager is made.
        deps.connection = [this](const std::string& name) {
            return getDbManager()->getDBConn(name);
        };
        deps.session.ownId = g_bsDeviceId;
        deps.session.limits.maxPlainFrameBytes = config.getMaxPlainFrameBytes();
        deps.session.limits.maxFrameBytes = config.getMaxFrameBytes();
        deps.session.deviceLimit = config.getDeviceLimit();
        deps.session.maxSessionQueuedBytes = config.getMaxSessionQueuedBytes();
        deps.session.macsPerSession = config.config()->macsPerSession;
        deps.session.newDevicesPerMinute = config.config()->newDevicesPerMinute;
        deps.session.newDevices = config.config()->newDevices;
        deps.session.nodeId = config.config()->cluster.nodeId;
        deps.session.frameTimeLimit = std::chrono::seconds(config.getFrameSeconds());
        deps.session.partialFrames =
            std::make_shared<TakPartialFrames>(config.getMaxPartialFrameBytes());
        // The spool is read once, here: the session manager's deps carry whatever was set by now,
        // null if setAuditSpool has not yet run.
        deps.spool = auditSpool();
        deps.keyPath = config.getKeyPath();
        deps.handshakeLimit = std::chrono::seconds(config.getHandshakeSeconds());
        deps.offerStock = static_cast<size_t>(config.config()->offerStock);
        deps.handshakesInFlight = static_cast<size_t>(config.config()->handshakesInFlight);
        return std::make_shared<TakSessionManager>(std::move(deps));
    });
}
std::shared_ptr<ITakTcpServerManager> TakManagerFactory::getTcpServerManager() {
    return getOrCreate<ITakTcpServerManager, TakTcpServerManager>(kTcpServerManagerName, [this] {
        TakGlobalInfoManager& config = TakGlobalInfoManager::getInstance();
        TakTcpServerManager::STSettings settings;
        settings.port = config.getPort();
        settings.maxOutputBytes = config.getMaxOutputBytes();
        settings.keepAliveSeconds = config.getKeepAliveSeconds();
        // The session manager is fetched only when the server invokes this callback, so making the
        // TCP server manager does not make it.
        return std::make_shared<TakTcpServerManager>(std::move(settings),
                                                     [this] { return getSessionManager(); });
    });
}
std::shared_ptr<ITakRpcManager> TakManagerFactory::getRpcManager() {
    return getOrCreate<ITakRpcManager, TakRpcManager>(kRpcManagerName, [this] {
        return std::make_shared<TakRpcManager>(TakGlobalInfoManager::getInstance().getRpcSettings(),
                                               [this] { return getSessionManager(); });
    });
}

void TakManagerFactory::setAuditSpool(std::shared_ptr<TakSpool> spool) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_auditSpool = std::move(spool);
}

std::shared_ptr<TakSpool> TakManagerFactory::auditSpool() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_auditSpool;
}

std::vector<std::string> TakManagerFactory::cachedNames() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (auto const& object : m_objects) names.push_back(object->getName());
    return names;
}

void TakManagerFactory::clear() {
    std::vector<std::shared_ptr<ITakObject>> objects;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Swapping under the lock empties the cache at once, so a concurrent getOrCreate builds a
        // fresh manager rather than returning one being released.
        objects.swap(m_objects);
    }
    // Released outside the lock, newest first, so that a manager goes before those it uses.
    while (!objects.empty()) objects.pop_back();
}
