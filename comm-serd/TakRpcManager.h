#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "comm-serd/ITakObject.h"
#include "comm-serd/ITakRpcManager.h"
#include "comm-serd/ITakSessionManager.h"
#include "comm-serd/TakGlobalInfoManager.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

namespace apache::thrift::server {
class TThreadedServer;
}
class notifyServiceHandler;
class TakConsoleTrail;
class TakRpcServerSocket;
class TakConsoleTls;

// Serves the console's Thrift service: a serving thread accepts console connections ([Rpc] Bind,
// Port) and serves each on a thread of its own, at most [Rpc] MaxConnections at a time; the
// handler runs their calls one at a time. Each call is bounded in time ([Rpc] CallTimeoutSeconds)
// and size (strings of 64 KiB, calls of 1 MiB); a connection that breaks a bound is closed with a
// WARN naming the console. A connection from outside [Rpc] AllowFrom is closed at its accept.
// Every call, and every connection refused at its accept, goes to the console's audit trail
// (TakConsoleTrail: an INFO record and a line of [Log] AuditFile). init() opens the port, so that
// start-up stops when it cannot be had; should serving fail later (the listening socket broken),
// the port is opened anew, and tried again every 5 s while that fails; the agents go on being
// served meanwhile. With [Rpc] TlsCert, TlsKey and TlsClientCa the port speaks TLS only and
// demands a client certificate that chains to the CA (TakRpcConnection); init() reads the files,
// and fails when they cannot be used.
class TakRpcManager : public ITakRpcManager, public ITakObject {
public:
    // The bounds of one call.
    static constexpr int32_t kMaxStringBytes = 64 * 1024;
    static constexpr uint32_t kMaxCallBytes = 1024 * 1024;
    static constexpr int32_t kMaxContainerElements = 1024;

    // sessions gives the session manager the console's calls go to, when the server is made.
    TakRpcManager(STRpcSettings settings,
                  std::function<std::shared_ptr<ITakSessionManager>()> sessions);
    ~TakRpcManager() override;

    bool init() override;
    void start() override;
    // Stops serving: calls waiting for their turn are answered with an exception, open and
    // stalled console connections are cut, and every thread of the server is joined.
    void stop() override;
    void rotateTrail() override;
    void setNodeForward(std::shared_ptr<TakNodeForward> forward) override;

    void doWork();
    int port() const { return m_settings.port; }

private:
    const STRpcSettings m_settings;
    const std::function<std::shared_ptr<ITakSessionManager>()> m_sessions;
    // A new server on a new listening socket.
    void makeServer() TAK_REQUIRES(m_mutex);

    std::shared_ptr<notifyServiceHandler> m_handler;
    // Made by init(), before the port opens; written by the connection threads and the accept.
    std::shared_ptr<TakConsoleTrail> m_trail;
    std::shared_ptr<const TakConsoleTls> m_tls;  // set by init(); empty: plain
    TakMutex m_mutex;
    std::condition_variable m_cond;
    std::shared_ptr<apache::thrift::server::TThreadedServer> m_server TAK_GUARDED_BY(m_mutex);
    std::shared_ptr<TakRpcServerSocket> m_serverSocket TAK_GUARDED_BY(m_mutex);
    bool m_stopping TAK_GUARDED_BY(m_mutex) = false;
    bool m_serving TAK_GUARDED_BY(m_mutex) = false;
    std::shared_ptr<std::thread> m_thread;
};
