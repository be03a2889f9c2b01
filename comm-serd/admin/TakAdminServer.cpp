#include "comm-serd/admin/TakAdminServer.h"

#include "comm-serd/admin/TakAdminFigures.h"
#include "comm-serd/admin/TakHealth.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/TakComUtil.h"
#include "common/TakJson.h"
#include "common/TakLockGuard.h"
#include "common/TakSyncPoint.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

namespace {

constexpr size_t kMaxRequestBody = 4096;

const char* const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::string isoTime(std::chrono::system_clock::time_point when) {
    std::time_t const t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    size_t const n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

using Clock = std::chrono::steady_clock;

// When the listening thread accepted the connection that this pool thread is about to serve:
// set by AcceptStampingPool right before the connection's task runs.
thread_local Clock::time_point t_acceptedAt;
// When the connection this pool thread serves now was accepted (for a handler's own bounds).
thread_local Clock::time_point t_servingSince;

// httplib's pool, whose tasks are the accepted connections (the listening thread queues each
// one right after accept): each task carries the time it was queued to the thread that runs it,
// so that a connection's deadline counts from its accept, also when it waited for a thread.
class AcceptStampingPool : public httplib::ThreadPool {
public:
    using ThreadPool::ThreadPool;
    void enqueue(std::function<void()> fn) override {
        ThreadPool::enqueue([fn = std::move(fn), at = Clock::now()] {
            t_acceptedAt = at;
            fn();
        });
    }
};

// The numeric address and port of the socket's peer (peer) or of its own end; "" and 0 when
// unknown. An IPv4 address mapped into IPv6 is given as IPv4: the same host either way.
void socketAddress(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* const name = reinterpret_cast<sockaddr*>(&address);
    ip.clear();
    port = 0;
    if ((peer ? getpeername(sock, name, &length) : getsockname(sock, name, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto const* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A client connection read and written within a deadline: every wait for the socket ends at the
// deadline (the stream then fails and says it expired) or when the endpoint stops (the wake
// descriptor is readable), whatever the client sends or takes meanwhile. Each byte the client
// takes moves the deadline on by 1 / bytesPerSecond s, so that a large answer is cut only when
// the client takes it slower than that.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int sock, int wakeFd, Clock::time_point deadline, uint64_t bytesPerSecond)
        : m_sock(sock),
          m_wakeFd(wakeFd),
          m_deadline(deadline),
          m_bytesPerSecond(bytesPerSecond == 0 ? 1 : bytesPerSecond) {}

    bool is_readable() const override { return m_begin < m_end || wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_begin == m_end) {
            if (!wait(POLLIN)) return -1;
            ssize_t const n = ::recv(m_sock, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
            if (n <= 0) return n == 0 ? 0 : -1;
            m_begin = 0;
            m_end = static_cast<size_t>(n);
        }
        size_t const n = std::min(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer + m_begin, n);
        m_begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT)) return -1;
        ssize_t const sent = ::send(m_sock, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            m_deadline += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(sent) / static_cast<double>(m_bytesPerSecond)));
        }
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(m_sock, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(m_sock, false, ip, port);
    }
    socket_t socket() const override { return m_sock; }

    // A wait ended at the deadline.
    bool expired() const { return m_expired; }

private:
    // Waits until the socket is ready for events: false at the deadline, when the endpoint
    // stops, or when the socket failed (the next call on it reports that).
    bool wait(short events) const {
        for (;;) {
            auto const left =
                std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
            if (left.count() <= 0) {
                m_expired = true;
                return false;
            }
            pollfd fds[2] = {{m_sock, events, 0}, {m_wakeFd, POLLIN, 0}};
            int const ready = ::poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    int const m_sock;
    int const m_wakeFd;
    Clock::time_point m_deadline;
    uint64_t const m_bytesPerSecond;
    mutable bool m_expired = false;
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
};

}  // namespace

// An eventfd that becomes readable, for good, when the endpoint stops.
class TakAdminServer::WakeEvent {
public:
    WakeEvent() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeEvent() {
        if (m_fd >= 0) ::close(m_fd);
    }
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void signal() {
        uint64_t const one = 1;
        ssize_t const n = ::write(m_fd, &one, sizeof one);
        (void)n;  // a full counter is readable already
    }

private:
    int const m_fd;
};

// cpp-httplib serves every accepted connection through process_and_close_socket. Here it
// carries one request ("Connection: close"), is served only while its address has fewer than
// the maximum of connections being served, and is read and written within its deadline.
class TakAdminServer::HttpServer : public httplib::Server {
public:
    explicit HttpServer(TakAdminServer& owner) : m_owner(owner) {}

    // Closes the socket of a server bound but never served (the library closes it only in
    // stop(), and only once it has served).
    void closeUnserved() {
        socket_t const sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        Clock::time_point const acceptedAt =
            t_acceptedAt == Clock::time_point() ? Clock::now() : t_acceptedAt;
        t_acceptedAt = Clock::time_point();
        std::string peer;
        int port = 0;
        socketAddress(sock, true, peer, port);
        bool ok = false;
        if (m_owner.admit(peer)) {
            TAK_SYNC_POINT("TakAdminServer::connection:admitted");
            DeadlineStream stream(sock, m_owner.m_wake->fd(),
                                  acceptedAt + m_owner.m_limits.requestDeadline,
                                  m_owner.m_limits.answerBytesPerSecond);
            bool closed = false;
            t_servingSince = acceptedAt;
            ok = process_request(stream, true, closed, nullptr);
            t_servingSince = Clock::time_point();
            m_owner.release(peer, stream.expired());
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    TakAdminServer& m_owner;
};

TakAdminServer::TakAdminServer(std::string host, int port, std::vector<std::string> databases,
                               SessionLister sessions, DeviceLister devices, TakMetrics& metrics,
                               STLimits limits)
    : m_host(std::move(host)),
      m_port(port),
      m_databases(std::move(databases)),
      m_sessions(std::move(sessions)),
      m_devices(std::move(devices)),
      m_metrics(metrics),
      m_limits(limits) {}

TakAdminServer::~TakAdminServer() { stop(); }

std::string TakAdminServer::sessionsJson(const std::vector<STSessionInfo>& sessions,
                                         std::chrono::system_clock::time_point now) {
    std::string out = "[";
    for (size_t i = 0; i < sessions.size(); ++i) {
        const STSessionInfo& s = sessions[i];
        auto const seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - s.connectedSince).count();
        out += i == 0 ? "\n" : ",\n";
        out += "{\"mac\":" + takJsonString(s.mac) + ",\"peer\":" + takJsonString(s.peer) +
               ",\"connectedSince\":" + takJsonString(isoTime(s.connectedSince)) +
               ",\"connectedSeconds\":" + std::to_string(seconds < 0 ? 0 : seconds) +
               ",\"keyExchanged\":" + (s.keyExchanged ? "true" : "false") +
               ",\"registered\":" + (s.registered ? "true" : "false") +
               ",\"authorized\":" + (s.authorized ? "true" : "false") + "}";
    }
    out += sessions.empty() ? "]\n" : "\n]\n";
    return out;
}

void TakAdminServer::appendDevicesJson(std::string& out,
                                       const std::vector<TakDeviceInventory::Entry>& rows,
                                       bool first) {
    auto const optional = [&out](const std::optional<std::string>& text) {
        if (text) {
            takJsonAppend(out, *text);
        } else {
            out += "null";
        }
    };
    for (const TakDeviceInventory::Entry& row : rows) {
        out += first ? "\n{\"mac\":" : ",\n{\"mac\":";
        first = false;
        takJsonAppend(out, row.mac);
        out += ",\"hostName\":";
        takJsonAppend(out, row.hostName);
        out += ",\"ip\":";
        takJsonAppend(out, row.ip);
        out += ",\"peer\":";
        takJsonAppend(out, row.peer);
        out += row.online ? ",\"online\":true" : ",\"online\":false";
        out += row.authorized ? ",\"authorized\":true" : ",\"authorized\":false";
        out += ",\"updated\":";
        optional(row.updated);
        out += ",\"group\":";
        optional(row.group);
        out += '}';
    }
}

void TakAdminServer::answerDevices(const std::multimap<std::string, std::string>& params,
                                   int* status, std::string* body, std::string* contentType) {
    *contentType = "text/plain; charset=utf-8";
    TakDeviceInventory::Filter filter;
    for (const auto& [name, value] : params) {
        bool* const target = name == "online"         ? &filter.online
                             : name == "unauthorized" ? &filter.unauthorized
                                                      : nullptr;
        if (target == nullptr) {
            *status = 400;
            *body = "unknown parameter " + takJsonString(name) +
                    ": /devices takes online and unauthorized\n";
            return;
        }
        if (value.empty() || value == "1" || value == "true") {
            *target = true;
        } else if (value == "0" || value == "false") {
            *target = false;
        } else {
            *status = 400;
            *body = name + " takes 1 or 0 (true or false), not " + takJsonString(value) + "\n";
            return;
        }
    }
    if (!m_devices) {
        *status = 503;
        *body = "the device registry cannot be read: the endpoint has no database\n";
        return;
    }
    // From the accept, as the request's own deadline: the rest is left for sending.
    Clock::time_point const since =
        t_servingSince == Clock::time_point() ? Clock::now() : t_servingSince;
    std::string json = "[";
    TakDeviceInventory::STRead const read =
        m_devices(filter, since + m_limits.devicesReadTime,
                  [&json](const std::vector<TakDeviceInventory::Entry>& page) {
                      appendDevicesJson(json, page, json.size() == 1);
                  });
    if (read.outcome != TakDeviceInventory::EOutcome::Done) {
        *status = 503;
        *body = "the device registry cannot be read: " + read.reason + "\n";
        return;
    }
    json += read.rows == 0 ? "]\n" : "\n]\n";
    *status = 200;
    *body = std::move(json);
    *contentType = "application/json";
}

void TakAdminServer::refused(const std::string& peer, const std::string& path,
                             TakAdminToken::EVerdict verdict) {
    if (verdict == TakAdminToken::EVerdict::BadToken) {
        TakAdminFigures::instance().refusedBadToken.add();
        TAK_LOG_PEER_WARN(peer, "admin request refused, wrong bearer token:" << peer << "path:"
                                                                             << TakPeerText(path));
    } else {
        TakAdminFigures::instance().refusedNoToken.add();
        TAK_LOG_PEER_WARN(peer, "admin request refused, no bearer token:" << peer << "path:"
                                                                          << TakPeerText(path));
    }
}

void TakAdminServer::routes() {
    // Before any route, unknown paths included: only /healthz is answered without the token.
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!m_token || req.path == "/healthz") return httplib::Server::HandlerResponse::Unhandled;
        TakAdminToken::EVerdict const verdict =
            m_token->check(req.get_header_value("Authorization"));
        if (verdict == TakAdminToken::EVerdict::Allowed) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        refused(req.remote_addr + ":" + std::to_string(req.remote_port), req.path, verdict);
        res.status = 401;
        res.set_header("WWW-Authenticate",
                       verdict == TakAdminToken::EVerdict::BadToken
                           ? "Bearer realm=\"comm-serd\", error=\"invalid_token\""
                           : "Bearer realm=\"comm-serd\"");
        res.set_content(verdict == TakAdminToken::EVerdict::BadToken
                            ? "unauthorized: wrong bearer token\n"
                            : "unauthorized: a bearer token is required\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    m_server->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(m_metrics.render(), kMetricsType);
    });
    m_server->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        STHealth health = STHealth::now(m_databases);
        if (m_healthCheck) {
            for (std::string& problem : m_healthCheck())
                health.problems.push_back(std::move(problem));
        }
        // Serving: "ok". Not serving as it should: 503, one line per problem.
        std::string body = health.problems.empty() ? "ok\n" : "";
        for (const std::string& problem : health.problems) body += problem + "\n";
        if (!health.problems.empty()) res.status = 503;
        res.set_content(body, "text/plain; charset=utf-8");
    });
    m_server->Get("/sessions", [this](const httplib::Request&, httplib::Response& res) {
        std::vector<STSessionInfo> const sessions =
            m_sessions ? m_sessions() : std::vector<STSessionInfo>();
        res.set_content(sessionsJson(sessions, std::chrono::system_clock::now()),
                        "application/json");
    });
    m_server->Get("/devices", [this](const httplib::Request& req, httplib::Response& res) {
        // The answer is built in the response's body itself, as set_content would copy it: a
        // registry's answer may be megabytes.
        std::string type;
        answerDevices(req.params, &res.status, &res.body, &type);
        res.set_header("Content-Type", type);
    });
    m_server->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown exception";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            std::string const peer = req.remote_addr + ":" + std::to_string(req.remote_port);
            TAK_LOG_PEER_ERROR(peer, "admin endpoint request failed:" << TakPeerText(req.path)
                                                                      << TakPeerText(what)
                                                                      << "peer:" << peer);
            res.status = 500;
            res.set_content("internal error\n", "text/plain; charset=utf-8");
        });
}

bool TakAdminServer::admit(const std::string& peer) {
    uint64_t unlogged = 0;
    {
        TakLockGuard lock(m_peerMutex);
        size_t& open = m_open[peer];
        if (open < m_limits.maxConnectionsPerPeer) {
            ++open;
            TakAdminFigures::instance().connections.add();
            return true;
        }
        TakAdminFigures::instance().connectionsRefused.add();
        auto const due = m_refusedLog.due();
        if (!due) return false;
        unlogged = *due;
    }
    TAK_LOG_WARN("admin connection refused, its address has the most it may have open:"
                 << peer << "open:" << static_cast<uint64_t>(m_limits.maxConnectionsPerPeer)
                 << "refused and not logged since the last record:" << unlogged);
    return false;
}

void TakAdminServer::release(const std::string& peer, bool expired) {
    uint64_t unlogged = 0;
    {
        TakLockGuard lock(m_peerMutex);
        auto it = m_open.find(peer);
        if (it != m_open.end() && --it->second == 0) m_open.erase(it);
        TakAdminFigures::instance().connections.sub();
        if (!expired) return;
        TakAdminFigures::instance().requestsExpired.add();
        auto const due = m_expiredLog.due();
        if (!due) return;
        unlogged = *due;
    }
    TAK_LOG_WARN("admin request not complete in time, connection closed:"
                 << peer
                 << "seconds:" << static_cast<double>(m_limits.requestDeadline.count()) / 1000.0
                 << "cut and not logged since the last record:" << unlogged);
}

bool TakAdminServer::bind() {
    if (m_server) return false;
    m_wake = std::make_unique<WakeEvent>();
    if (!m_wake->valid()) {
        m_lastError = std::strerror(errno);
        TAK_LOG_ERROR("admin endpoint cannot listen ([Admin] Listen):"
                      << m_host << static_cast<int32_t>(m_port) << m_lastError);
        m_wake.reset();
        return false;
    }
    m_server = std::make_unique<HttpServer>(*this);
    size_t const threads = m_limits.threads;
    m_server->new_task_queue = [threads] { return new AcceptStampingPool(threads); };
    m_server->set_payload_max_length(kMaxRequestBody);
    // SO_REUSEADDR only (a restart binds while old connections linger): the library's default,
    // SO_REUSEPORT, would let a second process bind the same port and share the requests.
    m_server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    routes();

    // Bound here, on the caller's thread: a failure is known (and logged) before this returns.
    // The library gives no reason; the bind or listen that failed left it in errno.
    errno = 0;
    bool bound = false;
    if (m_port == 0) {
        int const port = m_server->bind_to_any_port(m_host);
        bound = port > 0;
        if (bound) m_boundPort = port;
    } else {
        bound = m_server->bind_to_port(m_host, m_port);
        if (bound) m_boundPort = m_port;
    }
    if (!bound) {
        m_lastError = errno != 0 ? std::strerror(errno) : "cannot bind the address";
        TAK_LOG_ERROR("admin endpoint cannot listen ([Admin] Listen):"
                      << m_host << static_cast<int32_t>(m_port) << m_lastError);
        m_server.reset();
        m_wake.reset();
        return false;
    }
    m_bound = true;
    TAK_LOG_INFO("admin endpoint listen on:" << m_host << static_cast<int32_t>(m_boundPort));
    return true;
}

bool TakAdminServer::start() {
    if (m_thread.joinable()) return false;
    if (!m_bound && !bind()) return false;
    m_thread = std::thread([this] {
        TakComUtil::nameThisThread("tak-admin");
        m_server->listen_after_bind();
        TakLockGuard lock(m_mutex);
        m_finished = true;
        m_cond.notify_all();
    });
    return true;
}

void TakAdminServer::stop() {
    if (!m_thread.joinable()) {
        if (m_server) m_server->closeUnserved();
        m_server.reset();
        m_wake.reset();
        m_bound = false;
        return;
    }
    // A stop that comes before the listening loop has begun is not seen by it: repeat it until
    // the loop has returned.
    // Clients being waited for are cut now, so that the pool's threads end promptly.
    m_wake->signal();
    TakUniqueLock lock(m_mutex);
    while (!m_finished) {
        m_server->stop();
        m_cond.wait_for(lock.native(), std::chrono::milliseconds(20));
    }
    lock.unlock();
    m_thread.join();
    m_server.reset();
    m_wake.reset();
    m_bound = false;
}
