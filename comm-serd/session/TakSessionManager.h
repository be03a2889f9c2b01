#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm-serd/ITakObject.h"
#include "comm-serd/ITakSessionManager.h"
#include "comm-serd/ITakThreadManager.h"
#include "comm-serd/session/TakBaseSession.h"
#include "comm-serd/session/TakHostControl.h"
#include "comm-serd/session/TakPolicyPasses.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

class TakDbConn;
class TakSpool;
class TakDbResult;

// Knows every connected agent: admits each accepted connection as a device session, starts its
// key exchange and removes it when the connection closes. The console's operations that find
// sessions by MAC address are classes of their own that it owns and lends the registry:
// policy distribution (TakPolicyPasses), host queries and authorization (TakHostControl).
//
// The registry: sessions by connection id (never reused, so a closing connection can only ever
// remove its own session), and an index of the ids by the MAC address each agent reported.
//
// Locks: m_registryMutex guards the registry and the index and is taken last: nothing else is
// locked or called while it is held (sessions are looked up under it and used after it). So it
// may be taken from anywhere, a database task included (TakPolicyPasses takes its pass lock
// before it).
class TakSessionManager : public ITakSessionManager, public ITakObject {
public:
    // What the sessions need, handed in by whoever builds the manager.
    struct STDeps {
        std::shared_ptr<ITakThreadManager> pool;
        // The database connection of a name, or null; asked when a session is made and by
        // the console's operations.
        std::function<std::shared_ptr<TakDbConn>(const std::string&)> connection;
        TakBaseSession::STSettings session;
        std::string keyPath;  // the server key file for the key offers
        // The key exchange's deadline, from the offer sent to the answer received (0: none).
        std::chrono::seconds handshakeLimit{0};
        // Key offers kept ready ([Limits] OfferStock) and connections holding one at most
        // ([Limits] HandshakesInFlight), for the handshake stage the manager makes when
        // session.handshakes is null.
        size_t offerStock = 2048;
        size_t handshakesInFlight = 1024;
        // Where the sessions keep uploads and resets until stored (null: none).
        std::shared_ptr<TakSpool> spool;
    };

    explicit TakSessionManager(STDeps deps);
    ~TakSessionManager();

    void start() override;
    void addSession(uint64_t id, std::shared_ptr<TakSocketChannel> channel) override;
    void closeAll() override;
    // Asks for a policy pass and returns at once (TakPolicyPasses).
    void policyNotify() override;
    // In a cluster, the policy passes are this node's share (TakPolicyPasses::joinCluster).
    void joinCluster(TakPolicyPasses::STCluster cluster);
    // The console's operations on one host (TakHostControl).
    bool synGetHostInfo(const std::string& mac, Tak::HostInfo::ResourceInfoAsr& out) override;
    bool hostAuth(const std::string& mac, bool auth) override;
    bool holdsSession(const std::string& mac) override;

    // The sessions as an operator sees them, in admission order.
    std::vector<STSessionInfo> sessionList();
    // Where the key offers are made and the key answers decrypted.
    const std::shared_ptr<TakHandshakeStage>& handshakes() const {
        return m_deps.session.handshakes;
    }
    // The authorized count and the limits of registration the sessions share.
    std::shared_ptr<TakDeviceCensus> census() const { return m_deps.session.census; }

private:
    struct Entry {
        std::shared_ptr<TakBaseSession> session;
        std::string mac;  // the MAC address the agent reported last; empty before
    };

    void onChannelClosed(uint64_t id, int fd);
    // The agent of session id reported mac (from the session's strand).
    void indexMac(uint64_t id, const std::string& mac);
    // Takes session id out of the index entry of mac (none for an empty mac).
    void unindexMac(uint64_t id, const std::string& mac) TAK_REQUIRES(m_registryMutex);
    // The sessions whose agents reported one of macs, in admission order.
    std::vector<std::shared_ptr<TakBaseSession>> sessionsWithMac(
        const std::vector<std::string>& macs);
    std::shared_ptr<TakDbConn> securityConnection();

    const STDeps m_deps;
    TakMutex m_registryMutex;
    std::map<uint64_t, Entry> m_sessions TAK_GUARDED_BY(m_registryMutex);
    std::unordered_map<std::string, std::set<uint64_t>> m_byMac TAK_GUARDED_BY(m_registryMutex);
    bool m_closing TAK_GUARDED_BY(m_registryMutex) = false;
    TakHostControl m_hostControl;
    // Last: its thread, which looks sessions up in the registry, ends first.
    const std::shared_ptr<TakPolicyPasses> m_policyPasses;
};
