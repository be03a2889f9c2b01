/*
 * Finds which other cluster nodes hold a device's session and makes a time-bounded Thrift console
 * call to one of them. make() decides once whether hops use TLS, building one client socket
 * factory from the configured files. holdersElsewhere() queries the node store on the database
 * connection within the caller's deadline and drops this node from the result. hostInfo() and
 * revoke() both go through call(), which opens a fresh socket per hop, derives every time-out from
 * the time left, runs one generated client method and classifies the outcome as Ok, Timeout or
 * Failed. Every outcome is counted in TakConsoleFigures, and each failure is logged.
 */
#include "comm-serd/TakNodeForward.h"

#include <openssl/ssl.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <exception>

#include "comm-serd/base/TakConfigReader.h"
#include "comm-serd/db/TakDbConn.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"
#include "log/TakPeerText.h"
#include "notifyService.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransportException;
using EMethod = TakConsoleFigures::EMethod;

namespace {

// Thrift's TLS client, TLS 1.2 or 1.3, as the console port speaks.
class NodeTlsFactory : public TSSLSocketFactory {
public:
    NodeTlsFactory() : TSSLSocketFactory(apache::thrift::transport::SSLTLS) {
        // Only a minimum is set, so the newest version both ends support is negotiated.
        SSL_CTX_set_min_proto_version(ctx_->get(), TLS1_2_VERSION);
    }
};

// The bounds of what a reply may hold.
constexpr int32_t kMaxReplyStringBytes = 64 * 1024;
constexpr int32_t kMaxReplyContainerElements = 1024;

// A hop that failed this close to its deadline ran out of time (the sockets' time-outs are whole
// milliseconds, and may end a little before the deadline).
constexpr std::chrono::milliseconds kSlack{20};

// Milliseconds left until deadline, at least 1 (0 would be no limit to TSocket).
int msLeft(TakNodeForward::Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - TakNodeForward::Clock::now());
    // Worked: 250 ms left gives 250; a deadline already past gives a negative count, raised to 1;
    // two minutes left is cut to 60000.
    return static_cast<int>(std::clamp<int64_t>(left.count(), 1, 60'000));
}

}  // namespace

std::shared_ptr<TakNodeForward> TakNodeForward::make(STSettings settings,
                                                     std::shared_ptr<TakDbConn> conn,
                                                     std::string* error) {
    std::shared_ptr<TSSLSocketFactory> tls;
    // Any one TLS file being set turns TLS on, and then all three are loaded; any exception while
    // loading makes make() return empty, with the reason in *error when error is given.
    if (!settings.tlsCert.empty() || !settings.tlsKey.empty() || !settings.tlsCa.empty()) {
        try {
            tls = std::make_shared<NodeTlsFactory>();
            tls->authenticate(true);
            tls->loadCertificate(settings.tlsCert.c_str());
            tls->loadPrivateKey(settings.tlsKey.c_str());
            tls->loadTrustedCertificates(settings.tlsCa.c_str());
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return nullptr;
        }
    }
    return std::make_shared<TakNodeForward>(std::move(settings), std::move(conn), std::move(tls));
}

TakNodeForward::TakNodeForward(STSettings settings, std::shared_ptr<TakDbConn> conn,
                               std::shared_ptr<TSSLSocketFactory> tls)
    : m_settings(std::move(settings)), m_conn(std::move(conn)), m_tls(std::move(tls)) {}

TakNodeForward::~TakNodeForward() = default;

std::vector<TakNodeStore::STNode> TakNodeForward::holdersElsewhere(const std::string& mac,
                                                                   Clock::time_point deadline) {
    std::vector<TakNodeStore::STNode> found;
    // Without a connection there is nothing to query, so no holder is ever reported.
    if (!m_conn) return found;
    // Runs here, on the console's thread, as soon as the connection's worker lets go of it
    // (the beats' connection: no registration storm in front of it).
    (void)m_conn
        ->sycProcessReq(
            [&] {
                // The result of sycProcessReq is discarded: if the look-up fails or does not run
                // within the time left, found stays empty and the caller sees no holder.
                auto holders = TakNodeStore(*m_conn).holders(mac, m_settings.nodeTimeoutSeconds);
                if (holders) found = std::move(*holders);
            },
            msLeft(deadline))
        .ok();
    // Worked: the store returns nodes A and B while this node is A, leaving only B, so a node
    // never forwards to itself.
    std::erase_if(
        found, [this](const TakNodeStore::STNode& node) { return node.id == m_settings.nodeId; });
    return found;
}

template <class Call>
TakNodeForward::EForward TakNodeForward::call(EMethod method, const TakNodeStore::STNode& node,
                                              const std::string& mac, Clock::time_point deadline,
                                              Call&& body) {
    EForward result = EForward::Ok;
    std::string reason;
    std::string host;
    int port = 0;
    // The address is checked before the clock, so a node without a usable Advertise counts as
    // Failed even when no time is left.
    if (!TakConfigReader::splitHostPort(node.advertise, &host, &port)) {
        result = EForward::Failed;
        reason = "no HOST:PORT address";
    } else if (Clock::now() >= deadline) {
        result = EForward::Timeout;
        reason = "no time left";
    } else {
        try {
            std::shared_ptr<TSocket> socket =
                m_tls ? m_tls->createSocket(host, port) : std::make_shared<TSocket>(host, port);
            socket->setConnTimeout(msLeft(deadline));
            socket->setSendTimeout(msLeft(deadline));
            // Each time-out is computed when it is set, so all three share the one deadline.
            // Worked: with 500 ms left the receive limit starts at 500; if the connection and
            // handshake take 120 ms, it is set again to about 380 after open.
            socket->setRecvTimeout(msLeft(deadline));
            auto transport = std::make_shared<TBufferedTransport>(socket);
            // A reply is three numbers or one: whatever the other end sends, no string or
            // container beyond these bounds is read into memory.
            tak::rpc::notify::notifyServiceClient client(std::make_shared<TBinaryProtocol>(
                transport, kMaxReplyStringBytes, kMaxReplyContainerElements, false, true));
            transport->open();
            // The reply must come within what is left once the connection (and handshake) is
            // made.
            socket->setRecvTimeout(msLeft(deadline));
            // body makes the one generated client call; its exceptions land in the handlers below,
            // and the explicit close is reached only when it returns.
            body(client);
            transport->close();
        } catch (const apache::thrift::transport::TTransportException& e) {
            bool const late =
                e.getType() == TTransportException::TIMED_OUT || Clock::now() + kSlack >= deadline;
            result = late ? EForward::Timeout : EForward::Failed;
            reason = e.what();
        } catch (const std::exception& e) {
            // Other exceptions, such as a protocol error from a reply past the bounds above,
            // follow the same deadline rule.
            result = Clock::now() + kSlack >= deadline ? EForward::Timeout : EForward::Failed;
            reason = e.what();
        }
    }
    // Every attempt is counted, including those turned away before a socket was made; the column
    // is the EForward value itself, so its order must match the table.
    TakConsoleFigures::instance()
        .forwarded[TakConsoleFigures::forwardedRow(method)][static_cast<size_t>(result)]
        .add();
    if (result != EForward::Ok) {
        TAK_LOG_PEER_WARN(
            node.advertise,
            "console call not passed on to the node that holds the device:"
                << node.id << "advertise:" << TakPeerText(node.advertise) << "method:"
                << std::string(TakConsoleFigures::methodName(method)) << "mac:" << TakPeerText(mac)
                << (result == EForward::Timeout ? "timed out:" : "failed:") << TakPeerText(reason));
    } else {
        TAK_LOG_DEBUG("console call passed on to node:"
                      << node.id
                      << "method:" << std::string(TakConsoleFigures::methodName(method)));
    }
    return result;
}

TakNodeForward::EForward TakNodeForward::hostInfo(const TakNodeStore::STNode& node,
                                                  const std::string& mac,
                                                  tak::rpc::notify::STHostInfo& out,
                                                  Clock::time_point deadline) {
    // The answer goes to a local first, so out is left untouched unless the call succeeded.
    tak::rpc::notify::STHostInfo answer;
    EForward const result = call(EMethod::GetDeviceHostInfo, node, mac, deadline,
                                 [&](tak::rpc::notify::notifyServiceClient& client) {
                                     client.getDeviceHostInfo(answer, mac);
                                 });
    if (result == EForward::Ok) out = answer;
    return result;
}

TakNodeForward::EForward TakNodeForward::revoke(const TakNodeStore::STNode& node,
                                                const std::string& mac,
                                                Clock::time_point deadline) {
    // The bool that authDevice returns is ignored: Ok means only that the node replied in time,
    // whatever it answered.
    return call(EMethod::AuthDevice, node, mac, deadline,
                [&](tak::rpc::notify::notifyServiceClient& client) {
                    (void)client.authDevice(mac, false);
                });
}
