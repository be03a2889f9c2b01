#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/TakTestSocket.h"

// A client that never finishes its HTTP request: it connects (from a chosen local address), then
// sends a request line and header lines one byte every pace, on a thread of its own, until the
// server closes the connection or the client is destroyed (which stops and joins the thread).
// It is the slow client an endpoint must not wait for; the test waits for the server's close.
class TakSlowClient {
public:
    // Connects to host:port from the address from (numeric IPv4; empty: the system's choice)
    // and starts trickling. The connection failed when !connected() (the reason in error()).
    TakSlowClient(const std::string& host, int port, const std::string& from,
                  std::chrono::milliseconds pace);
    ~TakSlowClient();
    TakSlowClient(const TakSlowClient&) = delete;
    TakSlowClient& operator=(const TakSlowClient&) = delete;

    bool connected() const { return m_connected; }
    const std::string& error() const { return m_error; }
    // Waits until the server has closed the connection (end of file, reset, or a refused byte);
    // false when the time ran out first.
    [[nodiscard]] bool waitClosed(std::chrono::milliseconds timeout);
    // Whether the server has closed it by now.
    bool closed();
    // From the connect to the server's close; nothing while it is open.
    std::optional<std::chrono::milliseconds> openFor();

private:
    void trickle();

    TakTestSocket m_socket;
    bool m_connected = false;
    std::string m_error;
    std::chrono::milliseconds const m_pace;
    std::chrono::steady_clock::time_point m_connectedAt;
    int m_stopPipe[2] = {-1, -1};  // the destructor writes to [1]; the thread polls [0]

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::optional<std::chrono::steady_clock::time_point> m_closedAt;  // guarded by m_mutex
    std::thread m_thread;
};
