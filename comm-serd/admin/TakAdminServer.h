#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm-serd/base/TakAdminToken.h"
#include "comm-serd/base/TakMetrics.h"
#include "comm-serd/business/TakDeviceInventory.h"
#include "comm-serd/session/STSessionInfo.h"
#include "common/TakLogEvery.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// What one client may take of the admin endpoint (see TakAdminServer).
struct STAdminLimits {
    // From a connection's accept to the end of its answer.
    std::chrono::milliseconds requestDeadline{5000};
    // Connections of one address served at a time.
    size_t maxConnectionsPerPeer = 4;
    // The pool that serves the connections.
    size_t threads = 8;
    // From a connection's accept to the end of the database read of a /devices answer: the rest
    // of requestDeadline is left for sending it.
    std::chrono::milliseconds devicesReadTime{3000};
    // An answer may take longer than requestDeadline to send while the client takes it at least
    // this fast: every byte sent moves the deadline on by 1 / answerBytesPerSecond s.
    uint64_t answerBytesPerSecond = 256 * 1024;
};

// The operators' HTTP endpoint ([Admin] Listen), served with cpp-httplib on a thread of its own
// and a small pool of its own:
//   GET /metrics   every figure of TakMetrics in the Prometheus text format;
//   GET /healthz   200 "ok" while both listeners listen, every database is connected, the
//                  spool takes uploads and the health check it is given finds nothing wrong,
//                  otherwise 503 with one line per problem;
//   GET /sessions  the connected agents as a JSON array;
//   GET /devices   every device of the registry as a JSON array (?online=1, ?unauthorized=1
//                  keep the online, the unauthorized ones); 503 with the reason when the
//                  registry cannot be read (database down, too slow), 400 for another parameter.
// It binds only the address it is given. Given a TakAdminToken that requires a token
// ([Admin] TokenFile), it answers every request but /healthz with 401 unless it carries
// "Authorization: Bearer TOKEN" (unknown paths too, so that a client without the token learns
// nothing of what is served); each refusal is counted and logged at WARN, bounded per peer
// address. /healthz stays open for the balancers and monitors that only ask whether to send
// agents here. The daemon's other layers do not know it: it reads TakMetrics and asks the
// session and device listers it is given.
//
// Slow and greedy clients: a connection carries one request, which must have been read and
// answered within STLimits::requestDeadline of its accept, whatever the client sends meanwhile
// (a client that trickles its request a byte at a time is cut off then). A large answer (a
// registry of many devices) gets more time while the client takes it at least at
// STLimits::answerBytesPerSecond; the database read of /devices must end within
// STLimits::devicesReadTime of the accept, or the answer is a 503. One address may have at
// most STLimits::maxConnectionsPerPeer connections served at a time; one more is closed at once,
// counted and logged (at most one record a minute). The pool has more threads than that bound,
// so that a health check from another address is answered while one address holds its share.
class TakAdminServer {
public:
    using SessionLister = std::function<std::vector<STSessionInfo>()>;
    // Reads the registry's rows that pass the filter, page by page, into the sink, until the
    // deadline (TakDeviceInventory::read on the security connection).
    using DeviceLister = std::function<TakDeviceInventory::STRead(
        const TakDeviceInventory::Filter& filter, TakDeviceInventory::Clock::time_point deadline,
        const TakDeviceInventory::PageSink& sink)>;

    using STLimits = STAdminLimits;

    // databases: the connections /healthz reports as a problem when they are not connected.
    // devices may be null: /devices then answers 503.
    TakAdminServer(std::string host, int port, std::vector<std::string> databases,
                   SessionLister sessions, DeviceLister devices = nullptr,
                   TakMetrics& metrics = TakMetrics::instance(), STLimits limits = STLimits());
    // Stops serving and joins every thread of the endpoint.
    ~TakAdminServer();
    TakAdminServer(const TakAdminServer&) = delete;
    TakAdminServer& operator=(const TakAdminServer&) = delete;

    // Binds the address and listens, without serving yet: connections wait in the listen queue
    // until start(). False (logged at ERROR, with the reason in lastError()) when the address
    // cannot be bound. Once only.
    [[nodiscard]] bool bind();
    // Starts serving, binding first unless bind() has. False as for bind().
    [[nodiscard]] bool start();
    // Why bind() failed ("Address already in use"), or empty.
    const std::string& lastError() const { return m_lastError; }
    // Problems of the daemon that /healthz reports besides those of STHealth::now (each a line;
    // none: nothing wrong). Called on a pool thread for each /healthz; set before start().
    using HealthCheck = std::function<std::vector<std::string>()>;
    void setHealthCheck(HealthCheck check) { m_healthCheck = std::move(check); }
    // The token the requests must carry (see above); none, or one that requires no token: every
    // request is answered. Shared with the reload, which may replace the token while the
    // endpoint serves. Set before start().
    void setToken(std::shared_ptr<const TakAdminToken> token) { m_token = std::move(token); }
    // Stops serving: connections being read or written are cut at once, requests being answered
    // are finished; returns once every thread of the endpoint has ended. Any thread, more than
    // once.
    void stop();
    // The port bound (useful with port 0); 0 before start().
    int port() const { return m_boundPort; }

    // The /sessions body. Every text is escaped, and bytes that are not UTF-8 are replaced, so
    // that what an agent reported cannot break the document.
    static std::string sessionsJson(const std::vector<STSessionInfo>& sessions,
                                    std::chrono::system_clock::time_point now);
    // The /devices objects of these rows appended to out, each on a line of its own as in
    // /sessions: after "\n" for the answer's first object (first: none came before), after
    // ",\n" otherwise. Every text is escaped as by takJsonString: a host name is whatever its agent
    // sent.
    static void appendDevicesJson(std::string& out,
                                  const std::vector<TakDeviceInventory::Entry>& rows, bool first);

private:
    class HttpServer;  // cpp-httplib's server, serving each connection within the limits
    class WakeEvent;   // readable once the endpoint stops: wakes every wait on a client
    friend class HttpServer;

    void routes();
    // A request of peer ("address:port") for path is answered 401 for want of the right token:
    // counted, and logged (bounded per peer address).
    static void refused(const std::string& peer, const std::string& path,
                        TakAdminToken::EVerdict verdict);
    // The answer of GET /devices.
    void answerDevices(const std::multimap<std::string, std::string>& params, int* status,
                       std::string* body, std::string* contentType);
    // A connection from the address peer starts being served: false when that address already
    // has its maximum (the connection is then refused: counted, logged at most once a minute).
    bool admit(const std::string& peer);
    // It ended; expired: it was cut at its deadline (counted, logged at most once a minute).
    void release(const std::string& peer, bool expired);

    const std::string m_host;
    const int m_port;
    const std::vector<std::string> m_databases;
    const SessionLister m_sessions;
    const DeviceLister m_devices;
    HealthCheck m_healthCheck;
    std::shared_ptr<const TakAdminToken> m_token;
    TakMetrics& m_metrics;
    const STLimits m_limits;
    std::unique_ptr<WakeEvent> m_wake;
    std::unique_ptr<HttpServer> m_server;
    int m_boundPort = 0;
    bool m_bound = false;
    std::string m_lastError;

    // Connections being served, by the peer's address (no port).
    TakMutex m_peerMutex;
    std::map<std::string, size_t> m_open TAK_GUARDED_BY(m_peerMutex);
    // At most one record a minute for each kind of refusal.
    TakLogEvery m_refusedLog TAK_GUARDED_BY(m_peerMutex);
    TakLogEvery m_expiredLog TAK_GUARDED_BY(m_peerMutex);

    std::thread m_thread;
    TakMutex m_mutex;
    std::condition_variable m_cond;
    bool m_finished TAK_GUARDED_BY(m_mutex) = false;  // the listening loop has returned
};
