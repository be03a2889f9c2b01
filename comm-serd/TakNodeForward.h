#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/business/TakNodeStore.h"
#include "comm-serd/console/TakConsoleFigures.h"
#include "notify_types.h"

class TakDbConn;
namespace apache::thrift::transport {
class TSSLSocketFactory;
}

// A node of a cluster passes a console call on to the node that holds the device's session:
// which live node that is (comm_serd_session joined with the device's current registration and
// the node's heartbeat), and the call itself, made to that node's console service
// ([Cluster] Advertise of that node) as the console makes it: binary protocol, buffered
// transport, the same three methods. Nothing on the wire tells a forwarded call from a
// console's.
//
// Loop guard: a node forwards only to a live node other than itself that the session row names,
// and only for a device none of its own sessions holds. The node it forwards to holds the
// session, or finds itself named (no forward: it answers from its own sessions), or finds the
// device moved on to a third node since (one more hop, which follows the device). Every hop is
// bounded by the first node's deadline (connect, send and receive), and the first node never
// holds its call turn across a hop, so two nodes forwarding to each other at once wait for
// nothing but the time-out.
//
// With the console port's TLS on ([Rpc] TlsCert, TlsKey, TlsClientCa), a hop speaks TLS too: the
// node shows its own server certificate and key as its client certificate (which therefore must
// chain to [Rpc] TlsClientCa, as the other nodes demand), and trusts the other node's server
// certificate when it chains to [Rpc] TlsClientCa and names the host of its Advertise address.
//
// A hop that fails is logged at WARN, bounded per node address (TAK_LOG_PEER_WARN), and counted
// (commserd_console_forwarded_total). Thread-safe: any console connection's thread.
class TakNodeForward {
public:
    using Clock = std::chrono::steady_clock;
    using EForward = TakConsoleFigures::EForward;

    struct STSettings {
        std::string nodeId;
        int nodeTimeoutSeconds = 15;
        // The console port's TLS files ([Rpc]); all empty: the hops are plain.
        std::string tlsCert;
        std::string tlsKey;
        std::string tlsCa;
    };

    // conn: the connection the look-ups run on (directly, on the caller's thread). Empty, with
    // *error, when the TLS files cannot be used.
    static std::shared_ptr<TakNodeForward> make(STSettings settings,
                                                std::shared_ptr<TakDbConn> conn,
                                                std::string* error);
    TakNodeForward(STSettings settings, std::shared_ptr<TakDbConn> conn,
                   std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> tls);
    ~TakNodeForward();
    TakNodeForward(const TakNodeForward&) = delete;
    TakNodeForward& operator=(const TakNodeForward&) = delete;

    const std::string& nodeId() const { return m_settings.nodeId; }

    // The live nodes other than this one that hold a session of mac's current registration;
    // none when nobody does or the look-up failed (logged by the connection).
    std::vector<TakNodeStore::STNode> holdersElsewhere(const std::string& mac,
                                                       Clock::time_point deadline);

    // getDeviceHostInfo at node, answered by deadline: Ok with its answer in out.
    EForward hostInfo(const TakNodeStore::STNode& node, const std::string& mac,
                      tak::rpc::notify::STHostInfo& out, Clock::time_point deadline);
    // authDevice(mac, false) at node, which closes its sessions of mac: Ok when it answered.
    EForward revoke(const TakNodeStore::STNode& node, const std::string& mac,
                    Clock::time_point deadline);

private:
    template <class Call>
    EForward call(TakConsoleFigures::EMethod method, const TakNodeStore::STNode& node,
                  const std::string& mac, Clock::time_point deadline, Call&& body);

    const STSettings m_settings;
    const std::shared_ptr<TakDbConn> m_conn;
    // Thread-safe once set up: each hop makes its own socket from it.
    const std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> m_tls;
};
