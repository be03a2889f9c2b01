/*
 * Builds a Thrift console client to the daemon over a plain or a TLS socket, retries the connect
 * until the RPC port listens, and encodes raw call messages for tests that send bytes by hand.
 * Both constructors chain the socket, the buffered transport, the binary protocol and the
 * generated client, and then call open. In the TLS case the factory is built first and creates the
 * socket, and the factory member is declared ahead of the socket so the members are initialised in
 * that order.
 */
#include "support/TakTestConsole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;

namespace {

// Thrift's TLS client factory, with the versions a console offers.
class ConsoleFactory : public TSSLSocketFactory {
public:
    // TLS 1.2 is the lowest version accepted; a maxVersion of 0 leaves the top at the highest
    // version OpenSSL supports.
    explicit ConsoleFactory(int maxVersion) : TSSLSocketFactory(apache::thrift::transport::SSLTLS) {
        SSL_CTX_set_min_proto_version(ctx_->get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_->get(), maxVersion);
    }
};

std::shared_ptr<TSSLSocketFactory> tlsFactory(const TakTestConsole::STTls& tls) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a write to a connection the daemon has
    // refused must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    auto factory = std::make_shared<ConsoleFactory>(tls.maxVersion);
    // authenticate(true) makes the client check the daemon's certificate against the CA loaded
    // below.
    factory->authenticate(true);
    // An empty certificate or key is not loaded, so with both empty the console presents no
    // certificate.
    if (!tls.certificate.empty()) factory->loadCertificate(tls.certificate.c_str());
    if (!tls.key.empty()) factory->loadPrivateKey(tls.key.c_str());
    factory->loadTrustedCertificates(tls.ca.c_str());
    return factory;
}

}  // namespace

std::string TakTestConsole::peerName() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // getsockname gives this end's local address; an error, or any family other than IPv4, yields
    // "unknown".
    if (getsockname(m_socket->getSocketFD(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return "unknown";
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

TakTestConsole::TakTestConsole(int port, int recvTimeoutMs, const std::string& host)
    : m_socket(std::make_shared<TSocket>(host, port)),
      m_transport(std::make_shared<TBufferedTransport>(m_socket)),
      m_protocol(std::make_shared<TBinaryProtocol>(m_transport)),
      m_client(m_protocol) {
    open(recvTimeoutMs);
}

TakTestConsole::TakTestConsole(int port, const STTls& tls, int recvTimeoutMs)
    : m_tlsFactory(tlsFactory(tls)),
      m_socket(m_tlsFactory->createSocket("127.0.0.1", port)),
      m_transport(std::make_shared<TBufferedTransport>(m_socket)),
      m_protocol(std::make_shared<TBinaryProtocol>(m_transport)),
      m_client(m_protocol) {
    open(recvTimeoutMs);
}

void TakTestConsole::open(int recvTimeoutMs) {
    // The receive timeout is set before opening and applies to every later call.
    m_socket->setRecvTimeout(recvTimeoutMs);
    // The daemon's console port may not listen yet, and nothing tells this process when it
    // does: try again after pauses from 5 ms doubling up to 200 ms, for about 5 s in all.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::chrono::milliseconds pause(5);
    for (;;) {
        try {
            m_transport->open();
            return;
        } catch (const apache::thrift::transport::TTransportException&) {
            // Once the deadline has passed, the last exception is rethrown to the caller.
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(pause);
            // The pauses run 5, 10, 20, 40, 80 and 160 ms, then 200 ms each until the 5 s
            // deadline.
            pause = std::min(pause * 2, std::chrono::milliseconds(200));
        }
    }
}

std::string TakTestConsole::callBytes(
    const std::string& method, int32_t seqid,
    const std::function<void(apache::thrift::protocol::TProtocol&)>& args) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    // Writing into a memory buffer captures exactly the bytes the binary protocol would put on the
    // wire.
    TBinaryProtocol p(buffer);
    p.writeMessageBegin(method, apache::thrift::protocol::T_CALL, seqid);
    args(p);
    p.writeMessageEnd();
    return buffer->getBufferAsString();
}

std::string TakTestConsole::notifyPolicyBytes(int32_t seqid) {
    return callBytes("notifyPolicy", seqid, [](apache::thrift::protocol::TProtocol& p) {
        // An empty argument struct: only the field stop lies between its begin and its end.
        p.writeStructBegin("notifyPolicy_args");
        p.writeFieldStop();
        p.writeStructEnd();
    });
}
