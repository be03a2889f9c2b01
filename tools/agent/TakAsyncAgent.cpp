/*
 * Drives one simulated agent as callbacks on a shared io_context. attempt() opens a socket and
 * arms a time limit, onConnect() starts reading, readAvailable() passes framed bodies to onBody(),
 * which answers the key offer and registers, and onMessage() routes receipts, upload answers and
 * server requests. Outgoing frames go through send(): it writes directly when nothing is queued
 * and otherwise leaves them in m_out for writeQueued(). Every asynchronous handler captures
 * m_generation and does nothing once closeConnection() has bumped it, so an ended attempt cannot
 * touch the next one. end() closes, reports, and with reconnect arms a jittered back-off that
 * calls attempt() again.
 */
#include "TakAsyncAgent.h"

#include <asio/write.hpp>

#include <algorithm>
#include <array>

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;

namespace {

// Formats a duration in seconds without trailing zeros: 60000 ms gives "60.000000", then "60.",
// then "60 s"; 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds ms) {
    std::string text = std::to_string(static_cast<double>(ms.count()) / 1000.0);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + " s";
}

}  // namespace

TakAsyncAgent::TakAsyncAgent(asio::io_context& io, const Settings& settings, Events& events,
                             std::string mac, uint32_t seed)
    : m_settings(settings),
      m_events(events),
      m_mac(std::move(mac)),
      m_socket(io),
      m_timer(io),
      m_random(seed == 0 ? 1 : seed) {
    if (settings.serverPoint) m_protocol.setServerPoint(*settings.serverPoint);
}

TakAsyncAgent::~TakAsyncAgent() = default;

void TakAsyncAgent::start() {
    // Only an idle agent starts, so a second start(), or one after stop(), does nothing.
    if (m_state == State::Idle) attempt();
}

void TakAsyncAgent::stop() {
    // Set before closing, so any later end() returns at once and reports nothing.
    m_stopped = true;
    closeConnection();
    m_state = State::Ended;
}

void TakAsyncAgent::closeConnection() {
    // Bumping the generation first makes every handler still pending for this socket, timer or
    // write return without acting, even one already queued with a success code.
    ++m_generation;
    std::error_code ignored;
    m_socket.close(ignored);
    m_timer.cancel();
    m_out.clear();
    m_writing = false;
    // Upload and request progress belongs to one connection, so a reconnect starts with none
    // outstanding.
    m_uploadsLeft = 0;
    m_requestsToSend = 0;
    m_requestSeqs.clear();
}

// One timer serves two phases: in Connecting, AwaitOffer and AwaitReceipt it ends the attempt, and
// in BackingOff it starts the next one; firing while Registered or Ended does nothing.
void TakAsyncAgent::armTimer(Clock::duration after) {
    m_timer.expires_after(after);
    m_timer.async_wait([this, generation = m_generation](const std::error_code& ec) {
        // A cancel from closeConnection() or onRegistered() arrives as an error and is ignored.
        if (ec || generation != m_generation) return;
        if (m_state == State::BackingOff) {
            attempt();
        } else if (m_state == State::Connecting) {
            end("no connection within " + seconds(m_settings.timeout));
        } else if (m_state == State::AwaitOffer) {
            end("no key offer within " + seconds(m_settings.timeout));
        } else if (m_state == State::AwaitReceipt) {
            end("no registration receipt within " + seconds(m_settings.timeout));
        }
    });
}

void TakAsyncAgent::attempt() {
    // Closing first bumps the generation, so the timer and the connect handler below capture this
    // attempt's number.
    closeConnection();
    m_protocol.reset();
    m_attemptStart = Clock::now();
    m_state = State::Connecting;
    // One limit, counted from here, covers connect, key offer and receipt together; only
    // onRegistered() cancels it.
    armTimer(m_settings.timeout);
    m_socket.async_connect(m_settings.server,
                           [this, generation = m_generation](const std::error_code& ec) {
                               if (generation == m_generation) onConnect(ec);
                           });
}

void TakAsyncAgent::onConnect(const std::error_code& ec) {
    if (ec) {
        end("cannot connect: " + ec.message());
        return;
    }
    std::error_code ignored;
    // Non-blocking mode lets readAvailable() and send() read and write directly and get
    // would_block instead of stalling the loop the other agents share.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    m_socket.non_blocking(true, ignored);
    m_state = State::AwaitOffer;
    ++m_connections;
    m_events.connected(*this);
    readAvailable();
}

// Reads what the socket holds, then waits until it is readable again. The buffer is the
// loop thread's, not the agent's: an idle agent holds no receive buffer. Reading until the
// socket is empty before waiting again also catches bytes that came before the wait began.
void TakAsyncAgent::readAvailable() {
    thread_local std::array<char, 64 * 1024> buffer;
    uint64_t const generation = m_generation;
    for (;;) {
        std::error_code ec;
        size_t const n = m_socket.read_some(asio::buffer(buffer), ec);
        // would_block means the socket is drained, so the loop stops and waits for readability.
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::interrupted) continue;
        if (ec) {
            end(ec == asio::error::eof ? "closed by the server" : ec.message());
            return;
        }
        // One read may complete several bodies or none; append() returns false on a frame that is
        // too long.
        bool const framed =
            m_protocol.append(buffer.data(), n, [this, generation](std::string&& b) {
                if (generation == m_generation) onBody(std::move(b));
            });
        if (generation != m_generation) return;  // the bodies ended this connection
        if (!framed) {
            end("a frame longer than the protocol allows");
            return;
        }
    }
    m_socket.async_wait(asio::socket_base::wait_read,
                        [this, generation](const std::error_code& ec) {
                            if (generation != m_generation) return;
                            if (ec) {
                                end(ec.message());
                                return;
                            }
                            readAvailable();
                        });
}

void TakAsyncAgent::onBody(std::string&& body) {
    MessageData m;
    if (!m_protocol.decode(std::move(body), m)) return;  // as the daemon does: dropped
    // Once the offer is answered, every later message goes to onMessage().
    if (m_state != State::AwaitOffer) {
        onMessage(m);
        return;
    }
    std::string answer;
    std::string error;
    if (!m_protocol.takeOffer(m, answer, &error)) {
        end(error);
        return;
    }
    // The answer goes out before the device info, and send() keeps that order even when frames are
    // queued.
    send(std::move(answer));
    MessageData const info = m_protocol.deviceInfo(m_mac, m_settings.hostName);
    // Only a receipt carrying this sequence number completes the registration.
    m_registrationSeq = info.nseqid();
    m_state = State::AwaitReceipt;
    send(m_protocol.frame(info));
}

void TakAsyncAgent::onMessage(const MessageData& m) {
    if (m.ndatatype() == ComDefine::PackDataAck) {
        if (m_state == State::AwaitReceipt && m.nseqid() == m_registrationSeq) {
            onRegistered();
        } else if (!m_requestSeqs.empty() && m.nseqid() == m_requestSeqs.front()) {
            // Receipts come in the order the requests were sent.
            m_requestSeqs.pop_front();
            // last is true only when every request has been sent and all their receipts have come.
            m_events.requestReceipted(*this, m_requestsToSend == 0 && m_requestSeqs.empty());
            // Each receipt frees a slot in the window: with 20 requests and a window of 8, eight
            // go out at first and the other twelve one per receipt.
            if (m_requestsToSend > 0) sendRequest();
        }
        return;
    }
    if (m.ndatatype() == ComDefine::PackDataAsr) {
        // Uploads go one at a time: only the answer to the latest upload counts, and after the
        // last answer the request stream begins.
        if (m_uploadsLeft > 0 && m.nseqid() == m_uploadSeq) {
            m_events.uploadAnswered(*this);
            if (--m_uploadsLeft > 0) {
                sendUpload();
            } else {
                startRequests();
            }
        }
        return;
    }
    // Server requests other than host queries and policy pushes are ignored.
    if (m.ndatatype() != ComDefine::PackDataReq) return;
    auto const business = TakAgentProtocol::businessOf(m);
    auto const command = business.moduledata().ncommandid();
    if (command == ComDefine::hostInfo_getSystemRes) {
        send(m_protocol.frame(
            TakAgentProtocol::answer(m, TakAgentProtocol::hostFiguresData(m_settings.figures))));
        m_events.hostQueryAnswered(*this);
    } else if (command == ComDefine::policy_notify) {
        m_events.policyPushed(*this, Clock::now());
        // Every push is reported, but an error reply carrying the pushed policy's nid is sent only
        // when policyError is set.
        if (!m_settings.policyError.empty()) {
            Tak::PolicyNotify::BusinessPolicyDown down;
            down.ParsePartialFromString(business.moduledata().commanddata());
            send(m_protocol.frame(
                TakAgentProtocol::policyError(m, down.nid(), m_settings.policyError)));
        }
    }
}

void TakAsyncAgent::onRegistered() {
    m_timer.cancel();
    m_state = State::Registered;
    m_failedInARow = 0;
    // Post-increment: the first registration compares 0 and is not counted as again.
    bool const again = m_registrations++ > 0;
    m_events.registered(*this, Clock::now() - m_attemptStart, again);
    // Uploads and requests follow only the first registration; a reconnected agent just stays
    // connected.
    if (again) return;
    if (m_settings.uploads > 0) {
        m_uploadsLeft = m_settings.uploads;
        sendUpload();
    } else {
        startRequests();
    }
}

void TakAsyncAgent::startRequests() {
    if (m_settings.requests <= 0) return;
    // A negative requestBytes gives empty command data.
    m_requestData.assign(static_cast<size_t>(std::max(0, m_settings.requestBytes)), 'r');
    m_requestsToSend = m_settings.requests;
    // A window of zero or less still sends one request at a time.
    for (int i = 0; i < std::max(1, m_settings.requestWindow) && m_requestsToSend > 0; ++i) {
        sendRequest();
    }
}

// A request to the device service for a command it has no handler for: the server sends the
// receipt and then drops it, so the stream measures the session path alone.
void TakAsyncAgent::sendRequest() {
    MessageData const request = m_protocol.request(
        ComDefine::Module_Policy, ComDefine::hostInfo_getSystemRes, m_requestData, "takNetDevice");
    // The sequence is queued in sending order, because receipts are matched against the front
    // only.
    --m_requestsToSend;
    m_requestSeqs.push_back(request.nseqid());
    send(m_protocol.frame(request));
}

void TakAsyncAgent::sendUpload() {
    MessageData const upload =
        m_protocol.auditUpload(static_cast<Tak::PolicyNotify::EAuditUpType>(m_settings.type), m_mac,
                               TakAgentProtocol::systemLogLines(m_settings.lines, 5, m_mac));
    m_uploadSeq = upload.nseqid();
    send(m_protocol.frame(upload));
}

// Writes at once what the socket takes; the rest waits in m_out, in order, for the loop.
void TakAsyncAgent::send(std::string frame) {
    // With no open socket the frame is dropped.
    if (!m_socket.is_open()) return;
    // A direct write is made only when nothing is queued; otherwise the new frame must wait behind
    // the queue to keep order.
    if (m_out.empty()) {
        std::error_code ec;
        size_t const n = m_socket.write_some(asio::buffer(frame), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            end(ec.message());
            return;
        }
        if (n == frame.size()) return;
        // After a partial write only the unwritten tail is queued; after would_block the whole
        // frame is queued.
        frame.erase(0, n);
    }
    m_out.push_back(std::move(frame));
    // Only one async_write chain runs at a time, and a running chain reaches the new frame by
    // itself.
    if (!m_writing) writeQueued();
}

void TakAsyncAgent::writeQueued() {
    m_writing = true;
    asio::async_write(m_socket, asio::buffer(m_out.front()),
                      [this, generation = m_generation](const std::error_code& ec, size_t) {
                          if (generation != m_generation) return;
                          if (ec) {
                              end(ec.message());
                              return;
                          }
                          m_out.pop_front();
                          if (m_out.empty()) {
                              m_writing = false;
                          } else {
                              writeQueued();
                          }
                      });
}

void TakAsyncAgent::end(const std::string& reason) {
    // A second end() for the same connection, or one after stop(), does nothing.
    if (m_stopped || m_state == State::Ended || m_state == State::BackingOff) return;
    bool const wasRegistered = m_state == State::Registered;
    closeConnection();
    bool const retry = m_settings.reconnect;
    m_state = retry ? State::BackingOff : State::Ended;
    if (wasRegistered) {
        m_events.lost(*this, reason, retry);
    } else {
        m_events.attemptFailed(*this, reason, retry);
    }
    if (!retry) return;
    // Full jitter over a window that doubles with each failure in a row, so that agents cut off
    // together spread their attempts instead of coming back in one wave.
    auto const window =
        std::min<int64_t>(m_settings.backoffMax.count(), m_settings.backoffFirst.count()
                                                             << std::min(m_failedInARow, 16));
    // The window uses the count before this failure: with backoffFirst 200 ms and backoffMax 3000
    // ms, 0, 3 and 4 failures in a row give 200, 1600 and 3000 ms (3200 capped).
    ++m_failedInARow;
    int64_t const low = m_settings.backoffFirst.count() / 2;
    // The floor is half of backoffFirst, 100 ms here, and the upper bound never drops below it.
    std::uniform_int_distribution<int64_t> pick(low, std::max(low, window));
    armTimer(std::chrono::milliseconds(pick(m_random)));
}
