#include "comm-serd/TakRpcManager.h"

#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <chrono>
#include <exception>

#include "comm-serd/base/TakMetrics.h"
#include "comm-serd/base/TakServiceNotifier.h"
#include "comm-serd/console/TakConsoleTls.h"
#include "comm-serd/console/TakConsoleTrail.h"
#include "comm-serd/console/TakRpcConnection.h"
#include "comm-serd/console/TakRpcServerSocket.h"
#include "comm-serd/notifyServiceHandler.h"
#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"
#include "notifyService.h"

using apache::thrift::TProcessor;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace {

// Says when the server socket listens: serve() calls it once the port is open.
class ListenReport : public apache::thrift::server::TServerEventHandler {
public:
    ListenReport(int port, std::string bind) : m_port(port), m_bind(std::move(bind)) {}
    void preServe() override {
        if (m_bind.empty()) {
            TAK_LOG_INFO("rpc server listen on port:" << m_port);
        } else {
            TAK_LOG_INFO("rpc server listen on port:" << m_port << m_bind);
        }
        TakServiceNotifier::instance().consoleListenerOpen(m_port);
        TakMetrics::instance().consoleListenerUp.set(1);
    }

private:
    int m_port;
    std::string m_bind;
};

// Notes the method of the call being read, once its name is known (before its arguments are).
class MethodNames : public apache::thrift::TProcessorEventHandler {
public:
    explicit MethodNames(std::shared_ptr<STConsoleConnectionState> state)
        : m_state(std::move(state)) {}
    void* getContext(const char* functionName, void*) override {
        std::string_view name(functionName);
        if (auto const dot = name.rfind('.'); dot != std::string_view::npos) {
            name.remove_prefix(dot + 1);
        }
        m_state->method = TakConsoleFigures::EMethod::kCount;
        for (size_t m = 0; m < size_t(TakConsoleFigures::EMethod::kCount); ++m) {
            auto const method = static_cast<TakConsoleFigures::EMethod>(m);
            if (TakConsoleFigures::methodName(method) == name) m_state->method = method;
        }
        return nullptr;
    }

private:
    std::shared_ptr<STConsoleConnectionState> m_state;
};

// The generated processor of one connection. A call that cannot be read (a size beyond the
// limits, a negative size, bad nesting) is logged at WARN naming the console, and the server
// then closes the connection. Every call the handler did not see (unreadable, not complete in
// time, of a method the service does not have) is written to the trail as refused; the handler
// writes the others.
class CallTrail : public TProcessor {
public:
    CallTrail(std::shared_ptr<TProcessor> inner, std::shared_ptr<STConsoleConnectionState> state,
              std::shared_ptr<TakConsoleTrail> trail)
        : m_inner(std::move(inner)), m_state(std::move(state)), m_trail(std::move(trail)) {}
    bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
                 void* connectionContext) override {
        m_state->method = TakConsoleFigures::EMethod::kCount;
        m_state->recorded = false;
        try {
            bool const goOn = m_inner->process(in, out, connectionContext);
            // Answered by the processor itself: a method the service does not have, or a
            // message that is no call (the connection is then closed).
            if (!m_state->recorded) refused(goOn ? "no such method" : "not a call");
            return goOn;
        } catch (const TProtocolException& e) {
            std::string const& peer = m_state->peer;
            TAK_LOG_PEER_WARN(peer, "console call refused, connection closed:"
                                        << (peer.empty() ? std::string_view("unknown") : peer)
                                        << TakPeerText(e.what()));
            if (!m_state->recorded) refused(e.what());
            throw;
        } catch (const TTransportException& e) {
            // Between calls this is the console going away, and no call.
            auto const connection = m_state->connection.lock();
            if (!m_state->recorded && connection && connection->callInProgress()) {
                refused(e.what());
            } else if (connection && !connection->tlsRefusal().empty() && m_trail) {
                m_trail->refusedConnection(m_state->peer, connection->tlsRefusal());
            }
            throw;
        }
    }

private:
    void refused(const std::string& reason) {
        STConsoleCallRecord record = m_state->startRecord();
        record.result = TakConsoleFigures::EResult::Refused;
        record.reason = reason;
        m_state->recorded = true;
        if (m_trail) m_trail->call(record);
    }

    std::shared_ptr<TProcessor> m_inner;
    std::shared_ptr<STConsoleConnectionState> m_state;
    std::shared_ptr<TakConsoleTrail> m_trail;
};

// A processor for each console connection, with the connection's state: its peer, and the call
// being read.
class ConsoleProcessors : public apache::thrift::TProcessorFactory {
public:
    ConsoleProcessors(std::shared_ptr<notifyServiceHandler> handler,
                      std::shared_ptr<TakConsoleTrail> trail)
        : m_handler(std::move(handler)), m_trail(std::move(trail)) {}
    std::shared_ptr<TProcessor> getProcessor(
        const apache::thrift::TConnectionInfo& connection) override {
        auto state = std::make_shared<STConsoleConnectionState>();
        auto const accepted = std::dynamic_pointer_cast<TakRpcConnection>(connection.transport);
        state->peer = accepted ? accepted->peer() : std::string("unknown");
        state->connection = accepted;
        auto processor = std::make_shared<tak::rpc::notify::notifyServiceProcessor>(
            std::make_shared<notifyServiceConnection>(m_handler, m_trail, state));
        processor->setEventHandler(std::make_shared<MethodNames>(state));
        return std::make_shared<CallTrail>(std::move(processor), std::move(state), m_trail);
    }

private:
    std::shared_ptr<notifyServiceHandler> m_handler;
    std::shared_ptr<TakConsoleTrail> m_trail;
};

// Thrift's own diagnostics (a connection reset, a failed send) go to the log, not to stderr.
void thriftOutput(const char* message) { TAK_LOG_DEBUG("thrift:" << TakPeerText(message)); }

}  // namespace

TakRpcManager::TakRpcManager(STRpcSettings settings,
                             std::function<std::shared_ptr<ITakSessionManager>()> sessions)
    : m_settings(std::move(settings)), m_sessions(std::move(sessions)) {}

TakRpcManager::~TakRpcManager() { stop(); }

bool TakRpcManager::init() {
    apache::thrift::GlobalOutput.setOutputFunction(&thriftOutput);
    if (m_settings.tls()) {
        std::string error;
        m_tls = TakConsoleTls::load(m_settings.tlsCert, m_settings.tlsKey, m_settings.tlsClientCa,
                                    &error);
        if (!m_tls) {
            TAK_LOG_ERROR("console TLS cannot be set up:" << error);
            return false;
        }
        TAK_LOG_INFO("console port speaks TLS only, client certificates of:"
                     << m_settings.tlsClientCa << "server certificate:" << m_settings.tlsCert);
    }
    m_handler = std::make_shared<notifyServiceHandler>(m_sessions ? m_sessions() : nullptr);
    m_trail = std::make_shared<TakConsoleTrail>(m_settings.auditFile);
    if (!m_settings.allowFrom.empty()) {
        TAK_LOG_INFO("console connections allowed from:" << m_settings.allowFrom.text());
    }
    TakLockGuard lock(m_mutex);
    makeServer();
    try {
        // Serving later finds the socket listening (TakRpcServerSocket::listen opens it once).
        m_serverSocket->listen();
    } catch (const std::exception& e) {
        TAK_LOG_ERROR("rpc server cannot listen on port:" << static_cast<int32_t>(m_settings.port)
                                                          << m_settings.bind << e.what());
        m_server.reset();
        m_serverSocket.reset();
        m_handler.reset();
        m_trail.reset();
        return false;
    }
    return true;
}

void TakRpcManager::makeServer() {
    STRpcCallLimits limits;
    limits.callTimeout = std::chrono::seconds(m_settings.callTimeoutSeconds);
    limits.maxCallBytes = kMaxCallBytes;
    m_serverSocket = std::make_shared<TakRpcServerSocket>(m_settings.bind, m_settings.port,
                                                          m_settings.maxConnections, limits,
                                                          m_settings.allowFrom, m_trail, m_tls);
    auto protocols = std::make_shared<TBinaryProtocolFactory>(kMaxStringBytes,
                                                              kMaxContainerElements, false, true);
    // Calls are read straight from the connection, which counts their bytes and time (see
    // TakRpcConnection); replies are buffered and sent whole.
    m_server = std::make_shared<TThreadedServer>(
        std::make_shared<ConsoleProcessors>(m_handler, m_trail), m_serverSocket,
        std::make_shared<TTransportFactory>(), std::make_shared<TBufferedTransportFactory>(),
        protocols, protocols, std::make_shared<apache::thrift::concurrency::ThreadFactory>(false));
    m_server->setServerEventHandler(
        std::make_shared<ListenReport>(m_settings.port, m_settings.bind));
}

void TakRpcManager::start() {
    if (m_thread || !m_handler) return;
    m_thread = std::make_shared<std::thread>(&TakRpcManager::doWork, this);
}

void TakRpcManager::doWork() {
    // The console's connection threads, started from here, take this name too.
    TakComUtil::nameThisThread("tak-rpc");
    bool reported = false;
    for (;;) {
        std::shared_ptr<TThreadedServer> server;
        {
            TakLockGuard lock(m_mutex);
            if (m_stopping) return;
            if (!m_server) makeServer();
            server = m_server;
            m_serving = true;
        }
        std::string failure;
        try {
            // Returns once stopped, after every connection's thread has ended and been joined.
            server->serve();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        TakMetrics::instance().consoleListenerUp.set(0);
        TakUniqueLock lock(m_mutex);
        m_serving = false;
        if (m_stopping) return;
        m_server.reset();  // a fresh server socket for the next attempt
        m_serverSocket.reset();
        if (failure.empty()) continue;  // serve() returned without a stop: serve again
        if (!reported) {
            TAK_LOG_ERROR("rpc server cannot serve on port:"
                          << static_cast<int32_t>(m_settings.port) << failure
                          << "retrying every 5 s");
            TakServiceNotifier::instance().status(
                "console port " + std::to_string(m_settings.port) + " cannot be opened (" +
                failure + "), retrying every 5 s");
            reported = true;
        }
        m_cond.wait_for(lock.native(), std::chrono::seconds(5),
                        [this]() TAK_REQUIRES(m_mutex) { return m_stopping; });
    }
}

void TakRpcManager::rotateTrail() {
    if (m_trail) m_trail->rotate();
}

void TakRpcManager::setNodeForward(std::shared_ptr<TakNodeForward> forward) {
    if (m_handler) m_handler->setForward(std::move(forward));
}

void TakRpcManager::stop() {
    if (!m_thread) return;
    {
        TakLockGuard lock(m_mutex);
        m_stopping = true;
    }
    m_cond.notify_all();
    m_handler->stop();
    // A stop that reaches the server before it listens is lost, so repeat it until the serving
    // thread has ended. Each round also cuts the connections the server waits for: a console
    // that sends nothing, or takes no reply, would otherwise hold its thread until its time-out.
    for (int i = 0; i < 100; ++i) {
        std::shared_ptr<TThreadedServer> server;
        std::shared_ptr<TakRpcServerSocket> socket;
        bool serving = false;
        {
            TakLockGuard lock(m_mutex);
            server = m_server;
            socket = m_serverSocket;
            serving = m_serving;
        }
        if (!serving) break;
        if (server) server->stop();
        if (socket) socket->shutdownConnections();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
}
