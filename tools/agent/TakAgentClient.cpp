/*
 * A blocking IPv4 TCP client for one agent connection, built around a TakAgentProtocol that does
 * all framing, encryption and envelope building. The order of use is connect, then handshake, then
 * the send and receive calls. readFrames pulls one chunk at a time off the socket through
 * m_protocol.append into the m_frames queue. receive decodes the queued bodies one by one against
 * an absolute deadline. The send helpers have m_protocol build an envelope and return its sequence
 * number, or 0 when nothing was sent. m_peerClosed records the end of the stream and stops further
 * reads until the next connect.
 */
#include "TakAgentClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

using Tak::Business::MessageData;
namespace ComDefine = Tak::ComDefine;

namespace {

// The steady clock, so deadlines are not moved by changes to the wall clock.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TakAgentClient::TakAgentClient() = default;

TakAgentClient::~TakAgentClient() { close(); }

// Reconnecting drops the old socket, queued bodies and partial frames, and returns the protocol to
// plain text. host must be a dotted IPv4 literal, since inet_pton does no name lookup: "localhost"
// fails. The port is cast to 16 bits, so 70000 becomes 4464.
bool TakAgentClient::connect(const std::string& host, int port, int timeoutMs) {
    close();
    m_peerClosed = false;
    m_frames.clear();
    m_protocol.reset();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    // Set before connect, as the receive buffer size shapes the window advertised in the TCP
    // handshake.
    if (m_receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
    }
    // Non-blocking only for the connect, so that timeoutMs bounds it. The old flags are restored
    // afterwards, so later send and recv calls block.
    int const flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // An immediate failure such as a refusal leaves rc nonzero. So does a poll that times out or
    // fails. SO_ERROR carries the outcome of the pending connect.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    // Disables Nagle's algorithm, so small frames leave at once instead of waiting to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    return true;
}

// Can be called more than once. It leaves m_peerClosed and m_frames as they are; connect clears
// them.
void TakAgentClient::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::string TakAgentClient::localAddr() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// send may write only part of the bytes, so the loop goes on with the rest. EINTR is retried,
// while 0 or another error gives false. MSG_NOSIGNAL turns a closed peer into EPIPE instead of
// SIGPIPE ending the process.
bool TakAgentClient::sendRaw(std::string_view bytes) {
    if (m_fd < 0) return false;
    while (!bytes.empty()) {
        ssize_t const n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool TakAgentClient::sendBody(std::string_view envelope) {
    return sendRaw(m_protocol.frame(envelope));
}

bool TakAgentClient::sendEnvelope(const MessageData& envelope) {
    return sendRaw(m_protocol.frame(envelope));
}

// One poll and at most one recv of up to 64 KiB; a frame split across chunks is kept whole by the
// codec until the rest arrives. recv returning 0 or an error sets m_peerClosed, and every later
// call then returns false at once.
bool TakAgentClient::readFrames(int timeoutMs) {
    if (m_fd < 0 || m_peerClosed) return false;
    pollfd p{m_fd, POLLIN, 0};
    int const r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    char buf[64 * 1024];
    ssize_t const n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        m_peerClosed = true;
        return false;
    }
    return m_protocol.append(buf, static_cast<size_t>(n),
                             [this](std::string&& body) { m_frames.push_back(std::move(body)); });
}

// The deadline is fixed once, so the repeated reads never extend the wait. Queued bodies are used
// first. A body that does not decode is dropped and the next one tried.
bool TakAgentClient::receive(MessageData& out, int timeoutMs) {
    int64_t const deadline = nowMs() + timeoutMs;
    for (;;) {
        while (!m_frames.empty()) {
            std::string body = std::move(m_frames.front());
            m_frames.pop_front();
            if (m_protocol.decode(std::move(body), out)) return true;
        }
        int64_t const left = deadline - nowMs();
        if (left <= 0) return false;
        if (!readFrames(static_cast<int>(left)) && m_frames.empty()) {
            if (m_peerClosed || nowMs() >= deadline) return false;
        }
    }
}

// One deadline covers every receipt skipped: with 5000 ms and receipts arriving over 2 s, about 3
// s remain for the envelope wanted.
bool TakAgentClient::receiveNonAck(MessageData& out, int timeoutMs) {
    int64_t const deadline = nowMs() + timeoutMs;
    for (;;) {
        int64_t const left = deadline - nowMs();
        if (left <= 0 || !receive(out, static_cast<int>(left))) return false;
        if (out.ndatatype() != ComDefine::PackDataAck) return true;
    }
}

// Anything that arrives meanwhile is read and thrown away; only the end of the stream ends the
// wait early.
bool TakAgentClient::waitClosed(int timeoutMs) {
    int64_t const deadline = nowMs() + timeoutMs;
    while (!m_peerClosed) {
        int64_t const left = deadline - nowMs();
        if (left <= 0) return false;
        readFrames(static_cast<int>(left));
        m_frames.clear();
    }
    return true;
}

// The offer is read while the session is still plain. takeOffer returns its answer already framed,
// so the answer goes out through sendRaw; sendBody would wrap it in a second frame.
bool TakAgentClient::handshake(std::string* error, int timeoutMs) {
    MessageData offer;
    if (!receive(offer, timeoutMs)) {
        if (error) *error = "no key offer";
        return false;
    }
    std::string answer;
    if (!m_protocol.takeOffer(offer, answer, error)) return false;
    if (!sendRaw(answer)) {
        if (error) *error = "cannot send the key answer";
        return false;
    }
    return true;
}

// The number is taken when the envelope is built, so it is used up even when sending fails.
// Numbers start at 1, which leaves 0 free to mean failure.
uint32_t TakAgentClient::sendNumbered(const MessageData& request) {
    return sendEnvelope(request) ? request.nseqid() : 0;
}

uint32_t TakAgentClient::sendRequest(ComDefine::EModuleType module, ComDefine::ECmdType command,
                                     const std::string& commandData, const std::string& toService) {
    return sendNumbered(m_protocol.request(module, command, commandData, toService));
}

uint32_t TakAgentClient::sendDeviceInfo(const Tak::PolicyNotify::DeviceInfoUp& info) {
    return sendNumbered(m_protocol.deviceInfo(info));
}

uint32_t TakAgentClient::sendDeviceInfo(const std::string& mac, const std::string& hostName,
                                        const std::string& localIp,
                                        const std::string& systemVersion) {
    return sendNumbered(m_protocol.deviceInfo(mac, hostName, localIp, systemVersion));
}

uint32_t TakAgentClient::sendAuditUpload(Tak::PolicyNotify::EAuditUpType type,
                                         const std::string& mac, const std::string& logData,
                                         const std::string& toService) {
    return sendNumbered(m_protocol.auditUpload(type, mac, logData, toService));
}

uint32_t TakAgentClient::sendAuditReset(Tak::PolicyNotify::EAuditUpType type,
                                        const std::string& mac, const std::string& toService) {
    return sendNumbered(m_protocol.auditReset(type, mac, toService));
}

// Builds the reply with the static protocol helpers, which echo the server's sequence number
// instead of taking a new one.
bool TakAgentClient::sendAnswer(const MessageData& request, const std::string& commandData,
                                ComDefine::EPackDataType type) {
    return sendEnvelope(TakAgentProtocol::answer(request, commandData, type));
}

bool TakAgentClient::sendPolicyError(const MessageData& push, uint32_t policyId,
                                     const std::string& errMsg) {
    return sendEnvelope(TakAgentProtocol::policyError(push, policyId, errMsg));
}
