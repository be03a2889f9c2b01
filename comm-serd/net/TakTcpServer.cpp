/*
 * Opens the listening socket on the acceptor loop's context, then runs a chain of accepts that
 * each hand the new socket to the next worker loop in turn and then arm the next accept. start()
 * builds the worker loops before it posts the first accept and starts the acceptor thread.
 * stopAccepting() closes the acceptor on its own loop and waits for that; stop() then stops the
 * workers. The open count rises with each accept and falls in each channel's server close hook.
 */
#include "comm-serd/net/TakTcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <future>

#include "log/TakNanolog.h"

namespace {

// Connections the kernel completes and keeps until the acceptor takes them.
constexpr int kListenBacklog = 65535;

}  // namespace

TakTcpServer::TakTcpServer() = default;

TakTcpServer::~TakTcpServer() { stop(); }

int TakTcpServer::createsocket(int port, const char* host) {
    std::error_code ec;
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_acceptorThread.loop().context());
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host, ec),
                                     static_cast<unsigned short>(port));
    if (!ec) acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    // The kernel caps the backlog at net.core.somaxconn: an operator who raises that for a
    // reconnect storm gets the larger queue without a change here.
    if (!ec) acceptor->listen(kListenBacklog, ec);
    if (ec) {
        m_lastError = ec.message();
        // A positive error value is returned negated (an error of value 13 gives -13); any other
        // value gives -1.
        return ec.value() > 0 ? -ec.value() : -1;
    }
    // With port 0 this reads back the port the kernel chose.
    m_port = acceptor->local_endpoint(ec).port();
    m_acceptor = std::move(acceptor);
    return m_acceptor->native_handle();
}

void TakTcpServer::start() {
    // start runs at most once, and never after stop.
    if (m_started || m_stopped) return;
    m_started = true;
    for (size_t i = 0; i < m_threadNum; ++i) {
        m_workers.push_back(std::make_unique<TakEventLoopThread>("tak-net-" + std::to_string(i)));
        m_workers.back()->start(true);
    }
    m_retryTimer = std::make_unique<asio::steady_timer>(m_acceptorThread.loop().context());
    // Without createsocket no accept is armed, and the server runs its loops without accepting.
    if (m_acceptor) m_acceptorThread.loop().post([this] { doAccept(); });
    m_acceptorThread.start(true);
}

TakEventLoopThread& TakTcpServer::nextWorker() {
    // The shared counter picks workers in turn: with 3 workers, counts 0, 1, 2, 3 pick workers 0,
    // 1, 2, 0.
    return *m_workers[m_nextWorker.fetch_add(1) % m_workers.size()];
}

void TakTcpServer::doAccept() {
    if (!m_acceptor || !m_acceptor->is_open()) return;
    TakEventLoopThread& worker = nextWorker();
    std::shared_ptr<TakEventLoop> loop = worker.loopPtr();
    m_acceptor->async_accept(
        loop->context(), [this, loop](const std::error_code& ec, asio::ip::tcp::socket socket) {
            // Closing the acceptor in stopAccepting aborts the pending accept, and returning here
            // ends the chain.
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors or a transient fault: wait a little instead of spinning.
                TAK_LOG_WARN("accept failed:" << ec.message());
                m_retryTimer->expires_after(std::chrono::milliseconds(100));
                m_retryTimer->async_wait([this](const std::error_code& wait_ec) {
                    // A timer cancelled by stopAccepting ends with an error, so no accept is armed
                    // again.
                    if (!wait_ec) doAccept();
                });
                return;
            }
            if (m_keepAliveIdle > 0) enableKeepAlive(socket.native_handle());
            // The id counter is used only on the acceptor loop, so it needs no atomic; ids start
            // at 1.
            auto channel = std::make_shared<TakSocketChannel>(m_nextConnId++, loop,
                                                              std::move(socket), m_maxOutputBytes);
            m_open.fetch_add(1);
            channel->setServerCloseHook([this] { m_open.fetch_sub(1); });
            // Posted to the worker that owns the channel, so the connection callback can set the
            // read and close callbacks before startRead lets any byte in.
            loop->post([this, channel] {
                if (m_onConnection) m_onConnection(channel);
                channel->startRead();
            });
            doAccept();
        });
}

void TakTcpServer::enableKeepAlive(int fd) const {
    int on = 1;
    int idle = m_keepAliveIdle;
    // Values below 1 are raised to 1: setKeepAlive(30, 0, 0) probes after 30 s, every second, and
    // gives up after one unanswered probe.
    int interval = m_keepAliveInterval > 0 ? m_keepAliveInterval : 1;
    int count = m_keepAliveCount > 0 ? m_keepAliveCount : 1;
    // The chain stops at the first failing call, so errno in the warning is that call's.
    bool const ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
    if (!ok) TAK_LOG_WARN("TCP keepalive could not be set:" << std::strerror(errno) << "fd:" << fd);
}

void TakTcpServer::stopAccepting() {
    if (!m_started || m_acceptStopped) {
        m_acceptStopped = true;
        return;
    }
    m_acceptStopped = true;

    // Stop accepting, on the acceptor loop, and wait for it.
    std::promise<void> closed;
    // The acceptor and timer are used only on the acceptor loop, so they are closed there; waiting
    // on the future keeps the promise on this stack alive until the posted task has run.
    m_acceptorThread.loop().post([this, &closed] {
        std::error_code ec;
        if (m_acceptor) m_acceptor->close(ec);
        m_retryTimer->cancel();
        closed.set_value();
    });
    closed.get_future().wait();
    m_acceptorThread.stop(true);
}

void TakTcpServer::stop() {
    if (!m_started || m_stopped) {
        m_stopped = true;
        return;
    }
    m_stopped = true;
    stopAccepting();
    // Workers stop only after accepting has, so no new connection is posted to a stopped loop.
    for (auto& worker : m_workers) worker->stop(true);
    // The timer and acceptor are destroyed only once their loop has stopped.
    m_retryTimer.reset();
    m_acceptor.reset();
}

size_t TakTcpServer::connectionNum() { return m_open.load(); }
