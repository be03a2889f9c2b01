#pragma once

#include <thrift/transport/TServerSocket.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "comm-serd/base/TakAddressMatcher.h"
#include "comm-serd/console/TakConsoleTrail.h"
#include "comm-serd/console/TakRpcConnection.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The console's listening socket. Every accepted connection is a TakRpcConnection with the call
// limits. A connection from an address allowFrom does not match is closed at once, and so is
// one beyond maxConnections open at a time: each is logged (WARN with its peer, bounded per
// peer), counted and written to the audit trail, and the console behind it gets an immediate end
// of connection instead of waiting unseen in the listen queue. The table of open connections lets
// a stop cut them all, whatever they are blocked in.
//
// With a TakConsoleTls, every connection speaks TLS and must show a trusted client certificate
// (see TakRpcConnection); the handshake runs on the connection's own thread, not here.
//
// Always owned by a shared_ptr (the connections keep their server socket alive).
class TakRpcServerSocket : public apache::thrift::transport::TServerSocket,
                           public std::enable_shared_from_this<TakRpcServerSocket> {
public:
    // An empty address listens on every interface.
    // trail may be null (no trail).
    TakRpcServerSocket(const std::string& address, int port, int maxConnections,
                       STRpcCallLimits limits, TakAddressMatcher allowFrom = {},
                       std::shared_ptr<TakConsoleTrail> trail = nullptr,
                       std::shared_ptr<const TakConsoleTls> tls = nullptr);

    // Opens the listening socket, once: the start-up opens it, and the server's serve() then
    // finds it open. Throws TTransportException when the address cannot be bound.
    void listen() override;

    // Shuts every open connection down (see TakRpcConnection::shutdownNow).
    void shutdownConnections();
    // A connection closes (its close hook).
    void forget(TakRpcConnection* connection);
    size_t openConnections();

protected:
    std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;
    std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET fd) override;

private:
    // Counts a connection refused at its accept and writes it to the trail.
    void noteRefusal(const std::string& peer, TakConsoleFigures::ERefusal why);

    std::atomic<bool> m_listening{false};
    int const m_maxConnections;
    STRpcCallLimits const m_limits;
    TakAddressMatcher const m_allowFrom;
    std::shared_ptr<TakConsoleTrail> const m_trail;
    std::shared_ptr<const TakConsoleTls> const m_tls;  // empty: plain
    std::shared_ptr<apache::thrift::TConfiguration> m_configuration;
    TakMutex m_mutex;  // a leaf lock
    std::set<TakRpcConnection*> m_open TAK_GUARDED_BY(m_mutex);
};
