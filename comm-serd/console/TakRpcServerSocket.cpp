/*
 * Accepts console connections and keeps a table of the open ones. createSocket wraps each accepted
 * descriptor in a TakRpcConnection and records it in m_open under m_mutex; the connection's close
 * hook removes it again through forget. acceptImpl then checks the peer against allowFrom and the
 * open count against maxConnections. A refused connection is closed, which forgets it, and the
 * accept throws CLIENT_DISCONNECT. shutdownConnections walks the same table from the stopping
 * thread, so every connection's close must run before the socket's last owner goes.
 */
#include "comm-serd/console/TakRpcServerSocket.h"

#include <thrift/TConfiguration.h>

#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

using apache::thrift::TConfiguration;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

TakRpcServerSocket::TakRpcServerSocket(const std::string& address, int port, int maxConnections,
                                       STRpcCallLimits limits, TakAddressMatcher allowFrom,
                                       std::shared_ptr<TakConsoleTrail> trail,
                                       std::shared_ptr<const TakConsoleTls> tls)
    : TServerSocket(address, port),
      m_maxConnections(maxConnections),
      m_limits(limits),
      m_allowFrom(std::move(allowFrom)),
      m_trail(std::move(trail)),
      m_tls(std::move(tls)),
      // Thrift's own check of the sizes a message announces (lists, sets, maps) uses the same
      // bound as the connection's count of bytes.
      m_configuration(std::make_shared<TConfiguration>(static_cast<int>(limits.maxCallBytes))) {}

void TakRpcServerSocket::listen() {
    // A second call returns without binding again; the flag is set only after the base listen
    // returned, so a listen that throws leaves it false.
    if (m_listening.load()) return;
    TServerSocket::listen();
    m_listening.store(true);
}

std::shared_ptr<TSocket> TakRpcServerSocket::createSocket(THRIFT_SOCKET fd) {
    // The hook keeps the server socket alive while a connection may still close.
    auto connection = std::make_shared<TakRpcConnection>(
        fd, pChildInterruptSockReader_, m_configuration, m_limits,
        [self = shared_from_this()](TakRpcConnection* closing) { self->forget(closing); }, m_tls);
    // The connection is registered at creation, before acceptImpl's checks, so the count there
    // already includes it.
    TakLockGuard lock(m_mutex);
    m_open.insert(connection.get());
    return connection;
}

std::shared_ptr<TTransport> TakRpcServerSocket::acceptImpl() {
    std::shared_ptr<TTransport> accepted = TServerSocket::acceptImpl();
    auto connection = std::static_pointer_cast<TakRpcConnection>(accepted);
    // length only receives the address size; nothing here reads it.
    socklen_t length = 0;
    if (!m_allowFrom.matches(connection->getCachedAddress(&length))) {
        TAK_LOG_PEER_WARN(connection->peer(),
                          "console connection refused, its address is not in "
                          "[Rpc] AllowFrom:"
                              << connection->peer());
        noteRefusal(connection->peer(), TakConsoleFigures::ERefusal::AllowFrom);
        // close runs the hook first, so the refused connection leaves m_open before the throw.
        connection->close();
        throw TTransportException(TTransportException::CLIENT_DISCONNECT, "address not allowed");
    }
    size_t const open = openConnections();
    // open counts this connection too. With MaxConnections 4 and four others open, open is 5 > 4:
    // refused, and the log says 4 already open.
    if (open > static_cast<size_t>(m_maxConnections)) {
        TAK_LOG_PEER_WARN(connection->peer(),
                          "console connection refused, already"
                              << static_cast<uint64_t>(open - 1)
                              << "open ([Rpc] MaxConnections):" << connection->peer());
        noteRefusal(connection->peer(), TakConsoleFigures::ERefusal::MaxConnections);
        connection->close();
        // The server takes this as a client that went away and accepts the next one.
        throw TTransportException(TTransportException::CLIENT_DISCONNECT, "too many consoles");
    }
    return accepted;
}

// With a trail, the refusal is recorded only through it; without one, the counter for the reason
// is bumped here.
void TakRpcServerSocket::noteRefusal(const std::string& peer, TakConsoleFigures::ERefusal why) {
    if (m_trail) {
        m_trail->refused(peer, why);
    } else {
        TakConsoleFigures::instance().connectionsRefused[static_cast<size_t>(why)].add();
    }
}

void TakRpcServerSocket::shutdownConnections() {
    TakLockGuard lock(m_mutex);
    // shutdownNow ends the blocked reads and writes but leaves each descriptor open; m_mutex is
    // released before any connection's close can call forget.
    for (TakRpcConnection* connection : m_open) connection->shutdownNow();
}

void TakRpcServerSocket::forget(TakRpcConnection* connection) {
    TakLockGuard lock(m_mutex);
    m_open.erase(connection);
}

size_t TakRpcServerSocket::openConnections() {
    TakLockGuard lock(m_mutex);
    return m_open.size();
}
