#pragma once

#include <openssl/ssl.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comm-serd/console/TakConsoleFigures.h"

class TakConsoleTls;

// What one console call may take.
struct STRpcCallLimits {
    // From the first byte of a call to its last, and again for taking the whole reply.
    std::chrono::milliseconds callTimeout{30000};
    // Bytes of one call, its message header included.
    uint32_t maxCallBytes = 1024 * 1024;
};

// One accepted console connection: a Thrift socket that bounds every call. Between calls it
// waits for the console as long as the console likes (a console may keep its connection open for
// hours); once a call has started arriving, the whole call must arrive within the call time-out
// and within maxCallBytes, and the reply must be taken within the call time-out. Otherwise the
// read or write throws, a WARN names the peer, and the server closes the connection.
//
// The server reads a call unbuffered from this socket (no read-ahead), so "the call has started"
// is exactly "a read returned bytes after the last reply". A call ends when the server starts
// writing its reply.
//
// With TLS (a TakConsoleTls given), the connection's first read runs the TLS handshake, which
// must be done within the call time-out; a console that sends no TLS, shows no client
// certificate or one that does not chain to the configured CA, or does not finish in time is
// refused (a WARN naming the peer and the reason, commserd_console_tls_refused_total) and the
// connection closed. Calls then travel inside TLS under the same limits: a call has started
// when the first bytes of a TLS record arrive after the last reply.
//
// Used by the one thread that serves the connection, except peer() and shutdownNow(), which the
// server socket calls from the stopping thread.
class TakRpcConnection : public apache::thrift::transport::TSocket {
public:
    // Called once, by the first close(), before the socket is closed.
    using CloseHook = std::function<void(TakRpcConnection*)>;

    TakRpcConnection(THRIFT_SOCKET fd, std::shared_ptr<THRIFT_SOCKET> interruptListener,
                     std::shared_ptr<apache::thrift::TConfiguration> config, STRpcCallLimits limits,
                     CloseHook onClose, std::shared_ptr<const TakConsoleTls> tls = nullptr);
    ~TakRpcConnection() override;

    uint32_t read(uint8_t* buf, uint32_t len) override;
    void write(const uint8_t* buf, uint32_t len) override;
    // Runs the close hook (the server socket's table of open connections forgets this one),
    // then closes the socket.
    void close() override;

    // "address:port" of the console, as accepted.
    const std::string& peer() const { return m_peer; }
    // Whether a call has started arriving and not been read whole yet.
    bool callInProgress() const { return m_state == EState::Receiving; }
    // When the call being read or answered (the latest) started arriving.
    std::chrono::steady_clock::time_point callStart() const { return m_callStart; }
    // Whether the connection speaks TLS.
    bool tls() const { return m_ssl != nullptr; }
    // The subject of the console's client certificate in RFC 2253 form ("CN=console,O=..."),
    // known once the TLS handshake is done, before the first call is read; empty on a plain
    // connection. For the thread that serves the connection (the call handling).
    const std::string& clientSubject() const { return m_clientSubject; }
    // Why the TLS handshake refused the console ("TLS handshake: no_certificate: ..."); empty
    // unless it did.
    const std::string& tlsRefusal() const { return m_tlsRefusal; }
    // Ends every pending and later read or write of the connection at once (shutdown(2)); the
    // descriptor stays open until close().
    void shutdownNow();

private:
    enum class EState { Idle, Receiving, Replying };

    [[noreturn]] void receiveTimedOut();
    [[noreturn]] void replyTimedOut();
    // Counts bytes of the call being received; throws when they pass the limit.
    void countCallBytes(uint32_t got);

    // ---- TLS ----
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    uint32_t readTls(uint8_t* buf, uint32_t len);
    void writeTls(const uint8_t* buf, uint32_t len);
    // The server's side of the handshake, within the call time-out; refuses the console (throws)
    // when it fails.
    void handshake();
    [[noreturn]] void refuse(TakConsoleFigures::ETlsRefusal reason, const std::string& detail);
    // One SSL_read within the deadline: the bytes read, or 0 when the console closed the
    // connection; false in *timedOut when the deadline passed first.
    uint32_t readRecord(uint8_t* buf, uint32_t len, std::chrono::steady_clock::time_point deadline,
                        bool* timedOut);
    // Waits until the socket is ready for events (POLLIN or POLLOUT) or the deadline (none: no
    // limit) passes: false then. Throws INTERRUPTED when the server stops.
    bool waitFor(short events, Deadline deadline);

    struct FreeSsl {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    int const m_fd;
    std::string const m_peer;
    STRpcCallLimits const m_limits;
    CloseHook m_onClose;  // empty once run
    EState m_state = EState::Idle;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::steady_clock::time_point m_callStart;
    uint64_t m_callBytes = 0;
    std::shared_ptr<const TakConsoleTls> const m_tlsSettings;  // keeps the context alive
    std::unique_ptr<SSL, FreeSsl> m_ssl;                       // empty: a plain connection
    bool m_handshakeDone = false;
    std::string m_clientSubject;
    std::string m_tlsRefusal;
};
