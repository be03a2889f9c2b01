/*
 * Holds a kernel-chosen TCP port on an IPv4 socket for the object's lifetime, either listening or
 * only bound, and lets it go on destruction or when release() is called.
 */
#include "support/TakHeldPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TakHeldPort::TakHeldPort(EMode mode, bool anyAddress)
    : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Any failed step closes the socket and leaves m_port at 0, which port() reports as no port.
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (mode == EMode::Listening && listen(m_fd, 8) != 0) ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        release();
        return;
    }
    m_port = ntohs(address.sin_port);
}

TakHeldPort::~TakHeldPort() { release(); }

void TakHeldPort::release() {
    if (m_fd >= 0) close(m_fd);
    // Setting -1 makes a second release, such as the destructor's after an explicit call, do
    // nothing.
    m_fd = -1;
}
