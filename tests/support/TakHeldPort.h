#pragma once

// A TCP port held for as long as this lives, as another program holding it would: the kernel
// picks a free one, so no other program can be on it.
//   Listening  connections complete in its backlog, and nothing ever reads them
//   BoundOnly  bound and not listening: connections to it are refused
// On 127.0.0.1, or on every address (anyAddress), so that nothing else can bind the port at all.
class TakHeldPort {
public:
    enum class EMode { Listening, BoundOnly };

    explicit TakHeldPort(EMode mode = EMode::Listening, bool anyAddress = false);
    ~TakHeldPort();
    TakHeldPort(const TakHeldPort&) = delete;
    TakHeldPort& operator=(const TakHeldPort&) = delete;

    // 0 when the port could not be had.
    int port() const { return m_port; }
    // The socket (-1 once released, or when the port could not be had).
    int fd() const { return m_fd; }
    // Lets the port go now (port() still says which it was).
    void release();

private:
    int m_fd;
    int m_port = 0;
};
