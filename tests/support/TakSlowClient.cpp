/*
 * Runs a client thread that trickles an endless HTTP request over a connected socket, one byte per
 * pace, and records when the server ends the connection. The constructor connects, opens a
 * close-on-exec stop pipe, stamps the connect time and only then starts the thread; if either step
 * fails, no thread runs and m_error holds the reason. The thread publishes m_closedAt under the
 * mutex and notifies, and waitClosed, closed and openFor read it under the same mutex. The
 * destructor wakes the thread through the pipe and joins it before closing the pipe.
 */
#include "support/TakSlowClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TakSlowClient::TakSlowClient(const std::string& host, int port, const std::string& from,
                             std::chrono::milliseconds pace)
    : m_pace(pace) {
    if (!m_socket.connect(host, port, 0, from)) {
        m_error = m_socket.error();
        return;
    }
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        m_error = std::strerror(errno);
        return;
    }
    m_connected = true;
    m_connectedAt = std::chrono::steady_clock::now();
    m_thread = std::thread([this] { trickle(); });
}

TakSlowClient::~TakSlowClient() {
    if (m_thread.joinable()) {
        char const stop = 1;
        // One byte on the pipe makes the thread's poll return with fds[1] readable; the result is
        // ignored because the thread may already have exited.
        ssize_t const n = ::write(m_stopPipe[1], &stop, 1);
        (void)n;
        m_thread.join();
    }
    // Descriptors still at -1 (pipe2 failed or was never reached) are skipped.
    for (int fd : m_stopPipe) {
        if (fd >= 0) ::close(fd);
    }
}

void TakSlowClient::trickle() {
    // A request that never ends: header lines follow one another for as long as it is sent.
    std::string const request = "GET /healthz HTTP/1.1\r\nHost: slow\r\n";
    std::string const more = "X-Slow: 1\r\n";
    size_t sent = 0;
    int wait = 0;  // the first byte at once
    for (;;) {
        // Between two bytes, the server's close or the destructor's word end the wait.
        pollfd fds[2] = {{m_socket.fd(), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        int const ready = ::poll(fds, 2, wait);
        // The first poll times out at once, and every later one waits a full pace.
        wait = static_cast<int>(m_pace.count());
        if (ready < 0 && errno == EINTR) continue;
        // A poll error other than EINTR, or the stop byte, ends the thread without recording a
        // close.
        if (ready < 0 || fds[1].revents != 0) return;
        bool closedNow = false;
        if (fds[0].revents != 0) {
            char buffer[4096];
            ssize_t const n = ::recv(m_socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            // Data from the server is read and discarded; only end of file or a hard error counts
            // as closed.
            closedNow = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        } else {
            char const byte =
                sent < request.size() ? request[sent] : more[(sent - request.size()) % more.size()];
            ssize_t const n = ::send(m_socket.fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A byte refused with EAGAIN is not counted, so the same byte is tried again on the
            // next round.
            if (n == 1) ++sent;
            closedNow = n < 0 && errno != EAGAIN && errno != EINTR;
        }
        if (closedNow) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_closedAt = std::chrono::steady_clock::now();
            }
            m_cond.notify_all();
            return;
        }
    }
}

bool TakSlowClient::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_closedAt.has_value(); });
}

bool TakSlowClient::closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closedAt.has_value();
}

std::optional<std::chrono::milliseconds> TakSlowClient::openFor() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closedAt) return std::nullopt;
    // Measured from the steady-clock stamp taken just before the thread started.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*m_closedAt - m_connectedAt);
}
