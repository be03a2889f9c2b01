#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include "TakAgentProtocol.h"
#include "comm-serd/protocol/TakSm2Key.h"

// One simulated agent on an io_context, without a thread of its own: many share one loop. It
// connects, takes the key offer and answers it, registers its device (its MAC), waits for the
// registration receipt, makes the uploads it is set to (each waiting for its answer), and then
// stays connected, answering host queries and policy pushes. With reconnect set, a connection
// that ends or cannot be made is made again after a short randomised back-off, and the device
// registers again.
//
// Everything runs on the io_context's thread, start() and stop() included; the agent must
// outlive the io_context's run (the engine destroys its agents after joining the loop thread).
class TakAsyncAgent {
public:
    using Clock = std::chrono::steady_clock;

    // What every agent of a run does; read-only while the agents run.
    struct Settings {
        asio::ip::tcp::endpoint server;
        std::optional<TakSm2Key::Point> serverPoint;  // checks the key offer when set
        std::string hostName = "sim-host";
        TakAgentProtocol::HostFigures figures;  // the answer to host queries
        std::string policyError;                // when set, every policy push is answered so
        int uploads = 0;                        // after the first registration
        int lines = 100;                        // system-log lines per upload
        int type = 4;                           // their upload type
        // After the uploads: requests that the server only acknowledges with a receipt (a
        // command the device service has no handler for), requestBytes of command data each,
        // at most requestWindow of them awaiting their receipt at a time.
        int requests = 0;
        int requestBytes = 256;
        int requestWindow = 8;
        bool reconnect = false;
        // From the start of a connection attempt to the registration receipt; a slower attempt
        // fails.
        std::chrono::milliseconds timeout{60000};
        // Back-off before the n-th consecutive attempt: a random time up to
        // min(backoffMax, backoffFirst * 2^n), at least backoffFirst / 2.
        std::chrono::milliseconds backoffFirst{200};
        std::chrono::milliseconds backoffMax{3000};
    };

    // What an agent reports, on its io_context's thread.
    class Events {
    public:
        virtual ~Events() = default;
        // The TCP connection is made (every attempt).
        virtual void connected(TakAsyncAgent& agent) = 0;
        // The registration receipt came, latency after the attempt started; again: the agent
        // had registered before.
        virtual void registered(TakAsyncAgent& agent, Clock::duration latency, bool again) = 0;
        // An attempt ended before its registration receipt. willRetry: with reconnect.
        virtual void attemptFailed(TakAsyncAgent& agent, const std::string& reason,
                                   bool willRetry) = 0;
        // A registered connection ended.
        virtual void lost(TakAsyncAgent& agent, const std::string& reason, bool willRetry) = 0;
        virtual void hostQueryAnswered(TakAsyncAgent& agent) = 0;
        virtual void policyPushed(TakAsyncAgent& agent, Clock::time_point at) = 0;
        virtual void uploadAnswered(TakAsyncAgent& agent) = 0;
        // The receipt of one of the requests came; last: it was the agent's last one.
        virtual void requestReceipted(TakAsyncAgent& agent, bool last) = 0;
    };

    TakAsyncAgent(asio::io_context& io, const Settings& settings, Events& events, std::string mac,
                  uint32_t seed);
    ~TakAsyncAgent();
    TakAsyncAgent(const TakAsyncAgent&) = delete;
    TakAsyncAgent& operator=(const TakAsyncAgent&) = delete;

    // Starts the first connection attempt.
    void start();
    // Closes the connection for good: no reconnect, no more events.
    void stop();

    const std::string& mac() const { return m_mac; }
    bool registered() const { return m_state == State::Registered; }
    int registrations() const { return m_registrations; }
    int connections() const { return m_connections; }

private:
    enum class State { Idle, Connecting, AwaitOffer, AwaitReceipt, Registered, BackingOff, Ended };

    void attempt();
    void onConnect(const std::error_code& ec);
    void readAvailable();
    void onBody(std::string&& body);
    void onMessage(const Tak::Business::MessageData& m);
    void onRegistered();
    void sendUpload();
    // After the uploads: the request stream, if any.
    void startRequests();
    void sendRequest();
    void send(std::string frame);
    void writeQueued();
    // Ends the current attempt or connection; reconnects after a back-off when set to.
    void end(const std::string& reason);
    // Closes the socket and forgets the attempt's timer, output and uploads.
    void closeConnection();
    void armTimer(Clock::duration after);

    const Settings& m_settings;
    Events& m_events;
    const std::string m_mac;
    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_timer;  // the attempt's time limit, then the back-off
    TakAgentProtocol m_protocol;
    // Frames the socket has not taken yet, in order. A deque: the front one, being written,
    // stays where it is while more are queued behind it.
    std::deque<std::string> m_out;
    bool m_writing = false;
    State m_state = State::Idle;
    uint64_t m_generation = 0;  // one per attempt: handlers of an ended attempt do nothing
    Clock::time_point m_attemptStart;
    uint32_t m_registrationSeq = 0, m_uploadSeq = 0;  // the requests whose answers count
    int m_uploadsLeft = 0;
    int m_requestsToSend = 0;
    std::deque<uint32_t> m_requestSeqs;          // the requests awaiting their receipt, in order
    std::string m_requestData;                   // the command data of every request
    int m_registrations = 0, m_connections = 0;  // so far
    int m_failedInARow = 0;                      // attempts since the last registration
    bool m_stopped = false;
    std::minstd_rand m_random;
};
