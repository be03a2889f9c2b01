#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm-serd/net/TakEventLoop.h"

// One accepted TCP connection, owned by one event loop and shared by pointer.
//
// The loop owns the channel's state: the callbacks, the reading and the output. The read and
// close callbacks are replaceable; set them on the loop thread (the connection callback of the
// server runs there). The read callback receives each chunk as it is read. The close callback
// runs once, on the loop thread, whichever side closes, before the descriptor is released.
// write() runs on the loop thread; send() hands bytes over to it from any thread. What the
// socket does not take at once is queued and sent by the loop, in order. A connection whose
// unsent output would pass the bound given at construction is closed.
class TakSocketChannel : public std::enable_shared_from_this<TakSocketChannel> {
public:
    using ReadCallback = std::function<void(const char* data, size_t size)>;
    using CloseCallback = std::function<void()>;
    // Why the connection closed, as far as the channel knows: the first cause noted wins.
    enum class ECloseCause : uint8_t {
        None,             // still open
        Owner,            // close() was called
        PeerClosed,       // the peer closed or reset the connection
        Keepalive,        // TCP keepalive found the peer gone (ETIMEDOUT)
        Failed,           // any other error of the connection
        OutputOverLimit,  // unsent output would have passed the channel's bound
    };

    // The channel keeps its loop's io_context alive for as long as it exists.
    // id names the connection for its whole life; the server never gives it to another one.
    TakSocketChannel(uint64_t id, std::shared_ptr<TakEventLoop> loop, asio::ip::tcp::socket socket,
                     uint64_t maxOutputBytes);
    ~TakSocketChannel();
    TakSocketChannel(const TakSocketChannel&) = delete;
    TakSocketChannel& operator=(const TakSocketChannel&) = delete;

    uint64_t id() const { return m_id; }
    int fd() const { return m_fd; }
    // The peer's address as "ip:port"; empty when it could not be read.
    const std::string& peeraddr() const { return m_peer; }
    TakEventLoop& loop() { return *m_loop; }

    void setReadCallback(ReadCallback cb) { m_onRead = std::move(cb); }
    void setCloseCallback(CloseCallback cb) { m_onClose = std::move(cb); }
    // Bookkeeping of the server that owns the connection; runs after the close callback.
    void setServerCloseHook(CloseCallback cb) { m_serverHook = std::move(cb); }

    // Who holds the reading back: each holds and releases it on its own, and reading goes on
    // only once none holds it.
    enum class EReadHold : uint32_t {
        Uploads = 1u << 0,        // the session's uploads wait to be stored
        PartialFrames = 1u << 1,  // incomplete frames of all sessions are at their bound
        Security = 1u << 2,       // the session's work for the security database is over its bound
        KeyAnswer = 1u << 3,      // the session's key answer is being decrypted
    };

    // Starts reading; call once, on the loop thread.
    void startRead();
    // Stops reading after the chunk being read, also a wait for input armed before (the peer's
    // sending then stalls once the socket's buffers are full), until every holder has called
    // resumeReading(). Any thread.
    void pauseReading(EReadHold holder);
    void resumeReading(EReadHold holder);

    // Loop thread: sends the bytes as one block. Returns the number of bytes taken (sent or
    // queued), or -1 when the connection is closed or closing, or would pass its output bound
    // (it is then closed, with an ERROR record). What the read callback writes is gathered and
    // sent in one go when it returns (the receipts of the frames of one chunk, say).
    int write(const void* data, size_t size);
    int write(const std::string& data) { return write(data.data(), data.size()); }
    // Any thread: writes the bytes on the loop thread (now when called there), in the order
    // handed over.
    void send(std::string data);

    // Closes the connection. On the loop thread and not async: now; otherwise queued to the loop.
    // Queued output is dropped.
    void close(bool async = false);
    // False once closing has begun, from either side.
    bool isConnected() const { return !m_closing.load(); }
    // Why it closed (None while it is open); any thread, final once the close callback runs.
    ECloseCause closeCause() const { return m_cause.load(); }
    // Bytes accepted by write() and not yet handed to the socket. Any thread.
    size_t pendingOutputBytes() const { return m_pendingBytes.load(); }

private:
    // Waits until the socket is readable, then reads what it holds into the loop's buffer.
    void doRead();
    // Reads until the socket is empty (or a few chunks have been read): true to wait for more.
    bool readAvailable();
    void doClose();
    // Notes why the connection closes, unless a cause was noted before.
    void noteCause(ECloseCause cause);
    // The cause of a failed call on the socket with this errno.
    static ECloseCause causeOf(int error);
    void waitWritable();  // requires: loop thread
    void flushQueued();   // requires: loop thread
    // After the read callback: sends what it wrote, or queues it for the socket.
    void flushGathered();                            // requires: loop thread
    bool sendSome(const char*& data, size_t& size);  // requires: loop thread
    void notePending();                              // requires: loop thread

    const uint64_t m_id;
    std::shared_ptr<TakEventLoop> m_loop;  // declared before the socket: outlives it
    asio::ip::tcp::socket m_socket;
    int const m_fd;
    std::string m_peer;
    uint64_t const m_maxOutputBytes;

    ReadCallback m_onRead;                 // loop thread only
    CloseCallback m_onClose;               // loop thread only
    CloseCallback m_serverHook;            // loop thread only
    bool m_reading = false;                // loop thread only: a wait for input is armed
    std::atomic<uint32_t> m_readHolds{0};  // the EReadHold bits of those holding reading back

    std::atomic<bool> m_closing{false};
    std::atomic<ECloseCause> m_cause{ECloseCause::None};
    bool m_closed = false;  // loop thread only

    std::string m_output;                   // loop thread only: bytes not yet sent
    size_t m_outputOffset = 0;              // loop thread only
    bool m_waitingWritable = false;         // loop thread only
    bool m_gathering = false;               // loop thread only: the read callback runs
    std::atomic<size_t> m_pendingBytes{0};  // a copy of the unsent count, for any thread
};
