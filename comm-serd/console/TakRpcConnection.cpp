/*
 * A Thrift socket for one console connection that bounds each call: a time-out from its first byte
 * to its last, a maximum size, and a time-out of its own for sending the reply. m_state becomes
 * Receiving when read() gets a call's first bytes and Replying at the first write(); between
 * calls, reads wait without a limit. With TLS settings, the constructor makes an SSL object on the
 * same descriptor, the first read runs handshake() on a non-blocking socket, and
 * readTls()/writeTls() take the place of the plain paths, waiting through waitFor(), which also
 * watches the interrupt listener. Handshake refusals are counted, logged for the peer and kept in
 * m_tlsRefusal before the transport exception is thrown.
 */
#include "comm-serd/console/TakRpcConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "comm-serd/console/TakConsoleTls.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

// "a.b.c.d:port" or "[v6]:port"; an IPv4 peer of a dual-stack listener without its "::ffff:".
std::string peerOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // "unknown" when the socket has no peer address.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto const* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::string const port = std::to_string(ntohs(v6->sin6_port));
        // A dual-stack listener shows an IPv4 peer as ::ffff:a.b.c.d; bytes 12 to 15 hold the IPv4
        // address, printed dotted so the peer gets the same text either way.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + port;
        }
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + port;
    }
    return "unknown";
}

// Whole milliseconds left until the deadline, at least 1 (0 would mean "no time-out" to the
// socket); 0 when it has passed.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    // Rounding up keeps a fraction of a millisecond from becoming 0: a deadline 2.4 ms away gives
    // 3.
    auto const left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TakRpcConnection::TakRpcConnection(THRIFT_SOCKET fd,
                                   std::shared_ptr<THRIFT_SOCKET> interruptListener,
                                   std::shared_ptr<apache::thrift::TConfiguration> config,
                                   STRpcCallLimits limits, CloseHook onClose,
                                   std::shared_ptr<const TakConsoleTls> tls)
    : TSocket(fd, std::move(interruptListener), std::move(config)),
      m_fd(fd),
      m_peer(peerOf(fd)),
      m_limits(limits),
      m_onClose(std::move(onClose)),
      m_tlsSettings(std::move(tls)) {
    // Without TLS settings m_ssl stays null and the plain TSocket paths are used.
    if (!m_tlsSettings) return;
    m_ssl.reset(SSL_new(m_tlsSettings->context()));
    // The SSL object uses the descriptor TSocket owns; the handshake itself waits for the first
    // read.
    if (!m_ssl || SSL_set_fd(m_ssl.get(), fd) != 1) {
        // The server takes this as a client that went away and accepts the next one.
        throw TTransportException(TTransportException::CLIENT_DISCONNECT,
                                  "TLS: " + TakConsoleTls::lastError("SSL_new failed"));
    }
}

TakRpcConnection::~TakRpcConnection() { close(); }

uint32_t TakRpcConnection::read(uint8_t* buf, uint32_t len) {
    if (m_ssl) return readTls(buf, len);
    // Any state other than Receiving means the connection is idle: before its first call or after
    // a reply.
    if (m_state != EState::Receiving) {
        // Between calls: wait for the next one without a limit (a stop interrupts the wait).
        setRecvTimeout(0);
        uint32_t const got = TSocket::read(buf, len);
        if (got == 0) return 0;  // the console closed the connection
        m_state = EState::Receiving;
        // The call's clock starts at its first bytes, not at accept or at the previous reply, so
        // an idle connection is never timed out.
        m_callStart = std::chrono::steady_clock::now();
        m_deadline = m_callStart + m_limits.callTimeout;
        m_callBytes = got;
        return got;
    }
    int const left = millisecondsLeft(m_deadline);
    // receiveTimedOut() throws, so the read below runs only with time left.
    if (left == 0) receiveTimedOut();
    // The receive time-out is what is left of the whole call, so each read narrows the wait.
    setRecvTimeout(left);
    // Never read past the limit: the byte after it is enough to know the call is too long.
    uint64_t const room = m_limits.maxCallBytes + uint64_t{1} - m_callBytes;
    uint32_t got = 0;
    try {
        got = TSocket::read(buf, static_cast<uint32_t>(std::min<uint64_t>(len, room)));
    } catch (const TTransportException& e) {
        // TSocket reports its receive time-out as TIMED_OUT; it becomes the logged call time-out,
        // and any other error passes on unchanged.
        if (e.getType() == TTransportException::TIMED_OUT) receiveTimedOut();
        throw;
    }
    countCallBytes(got);
    return got;
}

void TakRpcConnection::countCallBytes(uint32_t got) {
    m_callBytes += got;
    // One byte over the limit ends the connection with END_OF_FILE after a warning under the
    // peer's name.
    if (m_callBytes > m_limits.maxCallBytes) {
        TAK_LOG_PEER_WARN(m_peer, "console call longer than"
                                      << m_limits.maxCallBytes
                                      << "bytes, connection closed:" << m_peer);
        throw TTransportException(TTransportException::END_OF_FILE, "call too long");
    }
}

void TakRpcConnection::write(const uint8_t* buf, uint32_t len) {
    // The first write marks the call as read whole; later writes of the same reply keep this
    // deadline, and the next read, seeing Replying, starts a new call.
    if (m_state != EState::Replying) {
        // The call has been read whole: its reply starts, with a time-limit of its own.
        m_state = EState::Replying;
        m_deadline = std::chrono::steady_clock::now() + m_limits.callTimeout;
    }
    if (m_ssl) {
        writeTls(buf, len);
        return;
    }
    uint32_t sent = 0;
    while (sent < len) {
        int const left = millisecondsLeft(m_deadline);
        if (left == 0) replyTimedOut();
        setSendTimeout(left);
        // Each pass sets the send time-out to what is left of the reply's time and resumes after
        // the bytes already sent.
        uint32_t const n = write_partial(buf + sent, len - sent);  // 0: the send time-out
        if (n == 0) replyTimedOut();
        sent += n;
    }
}

void TakRpcConnection::close() {
    // The hook is cleared before it runs, so a second close(), such as the destructor's, does not
    // call it again.
    if (m_onClose) {
        CloseHook const hook = std::exchange(m_onClose, nullptr);
        hook(this);
    }
    // Only after a completed handshake; its result is ignored and the error queue is cleared on
    // both sides so no stale error reaches a later OpenSSL call on this thread.
    if (m_ssl && m_handshakeDone) {
        // A close_notify for the console, if the socket takes it at once; never waited for.
        m_handshakeDone = false;
        ERR_clear_error();
        (void)SSL_shutdown(m_ssl.get());
        ERR_clear_error();
    }
    TSocket::close();
}

// shutdown(2) ends both directions but leaves the descriptor open, so a thread blocked on it
// returns instead of waiting; closing stays with close().
void TakRpcConnection::shutdownNow() { ::shutdown(m_fd, SHUT_RDWR); }

void TakRpcConnection::receiveTimedOut() {
    TAK_LOG_PEER_WARN(m_peer, "console call not complete within"
                                  << static_cast<int64_t>(m_limits.callTimeout.count() / 1000)
                                  << "s, connection closed:" << m_peer);
    throw TTransportException(TTransportException::TIMED_OUT, "call time-out");
}

void TakRpcConnection::replyTimedOut() {
    TAK_LOG_PEER_WARN(m_peer, "console reply not taken within"
                                  << static_cast<int64_t>(m_limits.callTimeout.count() / 1000)
                                  << "s, connection closed:" << m_peer);
    throw TTransportException(TTransportException::TIMED_OUT, "reply time-out");
}

// ---- TLS ----

uint32_t TakRpcConnection::readTls(uint8_t* buf, uint32_t len) {
    // The handshake runs at the first read, in the reading thread; it throws on any refusal, so no
    // call is read from a console that failed it.
    if (!m_handshakeDone) handshake();
    bool timedOut = false;
    if (m_state != EState::Receiving) {
        // Between calls: wait without a limit for the first bytes of the next call (a stop
        // interrupts the wait); from them on, the call has its time-out.
        if (SSL_pending(m_ssl.get()) == 0) (void)waitFor(POLLIN, std::nullopt);
        // Unlike the plain path, the deadline is set before the first record is read, since a
        // record may arrive in pieces and SSL_read must be bounded.
        m_callStart = std::chrono::steady_clock::now();
        m_deadline = m_callStart + m_limits.callTimeout;
        uint32_t const got = readRecord(buf, len, m_deadline, &timedOut);
        if (timedOut) receiveTimedOut();
        // Zero without a time-out: a close_notify or a plain close by the console.
        if (got == 0) return 0;  // the console closed the connection
        m_state = EState::Receiving;
        m_callBytes = got;
        return got;
    }
    // Checked up front; readRecord() also stops at the deadline while it waits.
    if (millisecondsLeft(m_deadline) == 0) receiveTimedOut();
    uint64_t const room = m_limits.maxCallBytes + uint64_t{1} - m_callBytes;
    uint32_t const got = readRecord(buf, static_cast<uint32_t>(std::min<uint64_t>(len, room)),
                                    m_deadline, &timedOut);
    if (timedOut) receiveTimedOut();
    countCallBytes(got);
    return got;
}

uint32_t TakRpcConnection::readRecord(uint8_t* buf, uint32_t len,
                                      std::chrono::steady_clock::time_point deadline,
                                      bool* timedOut) {
    *timedOut = false;
    // SSL_read with no room would tell nothing, so a zero length returns 0 at once.
    if (len == 0) return 0;
    for (;;) {
        ERR_clear_error();
        int const n =
            SSL_read(m_ssl.get(), buf, static_cast<int>(std::min<uint32_t>(len, 1u << 30)));
        if (n > 0) return static_cast<uint32_t>(n);
        int const error = SSL_get_error(m_ssl.get(), n);
        // SSL_read can need the socket writable as well as readable, so the wait follows what
        // OpenSSL asks for.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                *timedOut = true;
                return 0;
            }
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        // A system-call error with no queued OpenSSL error is a close without close_notify; it is
        // taken as a close, like a clean one.
        if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed, or cut
        throw TTransportException(TTransportException::UNKNOWN,
                                  "TLS read: " + TakConsoleTls::lastError("failed"));
    }
}

void TakRpcConnection::writeTls(const uint8_t* buf, uint32_t len) {
    uint32_t sent = 0;
    while (sent < len) {
        // Checked before each SSL_write, since a reply may go out in several pieces.
        if (millisecondsLeft(m_deadline) == 0) replyTimedOut();
        ERR_clear_error();
        int const n = SSL_write(m_ssl.get(), buf + sent,
                                static_cast<int>(std::min<uint32_t>(len - sent, 1u << 30)));
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        int const error = SSL_get_error(m_ssl.get(), n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, m_deadline)) {
                replyTimedOut();
            }
            continue;
        }
        // Any other write error is reported as a closed connection (END_OF_FILE).
        throw TTransportException(TTransportException::END_OF_FILE,
                                  "TLS write: " + TakConsoleTls::lastError("connection closed"));
    }
}

bool TakRpcConnection::waitFor(short events, Deadline deadline) {
    for (;;) {
        // -1 makes poll wait without a time-out when there is no deadline.
        int timeout = -1;
        if (deadline) {
            timeout = millisecondsLeft(*deadline);
            if (timeout == 0) return false;
        }
        // The second slot is for the interrupt listener; with none, count stays 1 and poll ignores
        // it.
        pollfd fds[2] = {{m_fd, events, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (interruptListener_) {
            fds[1].fd = *interruptListener_;
            count = 2;
        }
        int const ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            // On EINTR the loop polls again with the time left recomputed, so the overall deadline
            // holds.
            if (errno == EINTR) continue;
            throw TTransportException(TTransportException::UNKNOWN,
                                      std::string("poll: ") + std::strerror(errno));
        }
        // A stop is checked before readiness, so it wins even when data is waiting.
        if (count == 2 && (fds[1].revents & POLLIN)) {
            throw TTransportException(TTransportException::INTERRUPTED, "interrupted");
        }
        // Zero ready means poll timed out; the next pass then finds no time left and returns
        // false.
        if (ready > 0) return true;  // ready, or an error or hang-up the next call reports
    }
}

void TakRpcConnection::handshake() {
    using ETlsRefusal = TakConsoleFigures::ETlsRefusal;
    // The handshake gets a full callTimeout of its own, counted from its start.
    auto const deadline = std::chrono::steady_clock::now() + m_limits.callTimeout;
    // Waits without blocking the thread past the deadline: OpenSSL gets WANT_READ/WANT_WRITE.
    int const flags = ::fcntl(m_fd, F_GETFL, 0);
    // The socket stays non-blocking for the rest of the connection; with TLS, every read and write
    // goes through SSL calls and waitFor().
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw TTransportException(TTransportException::UNKNOWN,
                                  std::string("fcntl: ") + std::strerror(errno));
    }
    // A TLS client's first byte starts a handshake record (22): anything else is a console that
    // does not speak TLS, told apart from a broken handshake.
    for (;;) {
        if (!waitFor(POLLIN, deadline)) refuse(ETlsRefusal::Timeout, "");
        unsigned char first = 0;
        // MSG_PEEK leaves the byte in the socket for SSL_accept to read.
        ssize_t const n = ::recv(m_fd, &first, 1, MSG_PEEK);
        if (n == 1) {
            if (first != 22) refuse(ETlsRefusal::NotTls, "the console does not speak TLS");
            break;
        }
        if (n == 0) {
            // Connected and closed, having sent nothing (a port check): no console to refuse.
            throw TTransportException(TTransportException::END_OF_FILE, "closed before TLS");
        }
        // A readiness that yields no byte is polled again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw TTransportException(TTransportException::END_OF_FILE,
                                  std::string("recv: ") + std::strerror(errno));
    }
    for (;;) {
        ERR_clear_error();
        int const result = SSL_accept(m_ssl.get());
        if (result == 1) break;
        int const error = SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                refuse(ETlsRefusal::Timeout, "");
            }
            continue;
        }
        // Causes are tried from most specific to least: expired or not-yet-valid certificate,
        // other verification failures, no certificate, a console that hung up, then anything else;
        // refuse() throws, so the first match wins.
        long const verified = SSL_get_verify_result(m_ssl.get());
        unsigned long const code = ERR_peek_error();
        if (verified == X509_V_ERR_CERT_HAS_EXPIRED || verified == X509_V_ERR_CERT_NOT_YET_VALID) {
            refuse(ETlsRefusal::ExpiredCertificate, X509_verify_cert_error_string(verified));
        }
        if (verified != X509_V_OK) {
            refuse(ETlsRefusal::UntrustedCertificate, X509_verify_cert_error_string(verified));
        }
        if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
            ERR_GET_REASON(code) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
            refuse(ETlsRefusal::NoCertificate, "the console showed no client certificate");
        }
        if (error == SSL_ERROR_SYSCALL && code == 0) {
            refuse(ETlsRefusal::Failed, "the console closed the connection during the handshake");
        }
        refuse(ETlsRefusal::Failed, TakConsoleTls::lastError("handshake failed"));
    }
    // Leaves the thread's error queue empty after a successful handshake.
    ERR_clear_error();
    m_handshakeDone = true;
    // The subject is kept for the calls of this connection; subjectOf() returns empty when there
    // is no certificate.
    m_clientSubject = TakConsoleTls::subjectOf(SSL_get0_peer_certificate(m_ssl.get()));
    TakConsoleFigures::instance().tlsAccepted.add();
    TAK_LOG_DEBUG("console TLS connection:" << m_peer
                                            << "client certificate:" << TakPeerText(m_clientSubject)
                                            << SSL_get_version(m_ssl.get()));
}

void TakRpcConnection::refuse(TakConsoleFigures::ETlsRefusal reason, const std::string& detail) {
    ERR_clear_error();
    TakConsoleFigures::instance().tlsRefused[static_cast<size_t>(reason)].add();
    // m_tlsRefusal holds e.g. "TLS handshake: <name>: the console does not speak TLS" for whoever
    // reads it after the exception.
    m_tlsRefusal = "TLS handshake: " + std::string(TakConsoleFigures::tlsRefusalName(reason));
    if (!detail.empty()) m_tlsRefusal += ": " + detail;
    if (reason == TakConsoleFigures::ETlsRefusal::Timeout) {
        TAK_LOG_PEER_WARN(m_peer, "console TLS handshake not complete within"
                                      << static_cast<int64_t>(m_limits.callTimeout.count() / 1000)
                                      << "s, connection closed:" << m_peer);
    } else {
        TAK_LOG_PEER_WARN(m_peer, "console TLS handshake refused, connection closed:"
                                      << m_peer << TakConsoleFigures::tlsRefusalName(reason)
                                      << TakPeerText(detail));
    }
    // END_OF_FILE, like other disconnects, so the server drops this connection.
    throw TTransportException(TTransportException::END_OF_FILE, "TLS handshake refused");
}
