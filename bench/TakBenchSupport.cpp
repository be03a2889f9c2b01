/*
 * Helpers for benchmarks that run the daemon as a child process and read its results. The Daemon
 * constructor first runs tak-keygen in a Child and reads the public point it writes. It then takes
 * three free ports, writes config.ini, and calls launch(). launch() starts comm-serd in another
 * Child and polls its stdout file with waitForText until the listen line shows. restart() destroys
 * that Child, keeps the old output file, and calls launch() again on the same configuration.
 * httpGet and metricValue together read one sample from the admin /metrics, and DbClient wraps one
 * MySQL connection for plain queries.
 */
#include "TakBenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/TakAgentProtocol.h"

namespace fs = std::filesystem;

namespace TakBench {

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int freePort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // sin_port is zero from value-initialization, so bind lets the kernel pick a port, which
    // getsockname reads back; if socket, bind or getsockname fails, the result stays 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

std::string httpGet(int port, const std::string& path) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // Both timeouts bound the read loop: a timed-out recv returns -1 and ends it with whatever has
    // arrived.
    timeval timeout{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string const request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            ssize_t n = 0;
            // With Connection: close, the server ends the body by closing, so reading until recv
            // returns 0 collects the whole response.
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                response.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    size_t const body = response.find("\r\n\r\n");
    // rfind at position 0 is a prefix test on the status line; the body is everything after the
    // first blank line, as received.
    if (response.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return {};
    return response.substr(body + 4);
}

double metricValue(const std::string& text, const std::string& sample) {
    std::string const start = sample + ' ';
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // The sample must start a line and be followed by one space, so sample "x" matches neither
        // "x_total 3" nor "x{a=\"b\"} 3". For text "a 1\nb 2.5\n" and sample "b", the match is at
        // 4 and strtod returns 2.5.
        if (text.compare(at, start.size(), start) == 0) {
            return std::strtod(text.c_str() + at + start.size(), nullptr);
        }
        at = end + 1;
    }
    return -1;
}

bool waitForText(const fs::path& file, const std::string& text, std::chrono::seconds timeout,
                 std::chrono::milliseconds poll) {
    auto const end = Clock::now() + timeout;
    std::uintmax_t seen = 0;
    while (Clock::now() < end) {
        std::error_code ec;
        std::uintmax_t const size = fs::file_size(file, ec);
        // The file is re-read only when its size changed since the last read; a missing file just
        // waits for the next poll.
        if (!ec && size != seen) {
            seen = size;
            std::ifstream in(file);
            std::stringstream s;
            s << in.rdbuf();
            if (s.str().find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(poll);
    }
    return false;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string const dirText = dir.string();
    std::string const outText = out.string();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // This bounds the fallback close loop and is computed before fork. It is capped at 1<<20
    // descriptors, so a soft limit of 1024 closes 3 through 1023.
    int const lastFd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1;
    m_pid = fork();
    if (m_pid == 0) {
        // The child gets SIGKILL if this process dies first.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int const fd = open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit codes 126 (setup failed) and 127 (execv failed) reach wait() as status. started()
        // is still true, because fork succeeded.
        if (fd < 0 || chdir(dirText.c_str()) != 0) _exit(126);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // Sockets left open here would hold connections of this process open in the child, and
        // use up the child's descriptors.
        if (close_range(3, ~0U, 0) != 0) {
            for (int other = 3; other <= lastFd; ++other) close(other);
        }
        // execv does not search PATH, so argv[0] must be a path.
        execv(args[0], args.data());
        _exit(127);
    }
}

int Child::wait() {
    int status = 0;
    // This returns the raw waitpid status, not the exit code, and 0 when there is no child; any
    // signal death or non-zero exit is therefore non-zero.
    if (m_pid > 0) waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
}

void Child::stop(int sig) {
    // After wait() sets m_pid to -1, later calls, including the destructor's, send no signal.
    if (m_pid <= 0) return;
    kill(m_pid, sig);
    wait();
}

DbClient::DbClient(unsigned int port, const char* database) {
    mysql_init(&m_mysql);
    m_ok = mysql_real_connect(&m_mysql, "127.0.0.1", "tak", "kertowan582", database, port, nullptr,
                              0) != nullptr;
}

DbClient::~DbClient() { mysql_close(&m_mysql); }

bool DbClient::exec(const std::string& sql) {
    if (mysql_real_query(&m_mysql, sql.data(), sql.size()) != 0) return false;
    // A statement that returns columns leaves a result that must be stored and freed before the
    // next query on this connection.
    if (mysql_field_count(&m_mysql) != 0) mysql_free_result(mysql_store_result(&m_mysql));
    return true;
}

long long DbClient::number(const std::string& sql) {
    if (mysql_real_query(&m_mysql, sql.data(), sql.size()) != 0) return -1;
    MYSQL_RES* res = mysql_store_result(&m_mysql);
    if (res == nullptr) return -1;
    long long value = -1;
    // A NULL first column, no row or a failure all give -1, so a real value of -1 cannot be told
    // apart.
    if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) value = std::atoll(row[0]);
    mysql_free_result(res);
    return value;
}

std::string DbClient::escape(const std::string& text) {
    // 2n+1 is the largest output mysql_real_escape_string can write; the string is then cut to the
    // length it returns.
    std::string out(text.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(&m_mysql, out.data(), text.data(), text.size()));
    return out;
}

fs::path program(const std::string& name, const char* installedFromHere) {
    fs::path const here = fs::read_symlink("/proc/self/exe").parent_path();
    if (fs::exists(here / name)) return here / name;
    // lexically_normal folds the "../" segments without checking that the result exists.
    return (here / installedFromHere / name).lexically_normal();
}

Daemon::Daemon(const fs::path& dir, unsigned int dbPort, const std::string& logSettings)
    : m_dir(dir) {
    fs::create_directories(dir / "config");
    {
        fs::path const keygenProgram = program("tak-keygen", TAK_BENCH_TO_BIN);
        Child keygen({keygenProgram.string(), "--dir", (dir / "config").string()}, dir,
                     dir / "keygen.txt");
        if (!keygen.started() || keygen.wait() != 0) {
            m_error =
                keygenProgram.string() + " failed (see " + (dir / "keygen.txt").string() + ")";
            return;
        }
    }
    if (!TakAgentProtocol::readServerPoint((dir / "config" / "scert-pub.hex").string(), m_point)) {
        m_error = "no public key from tak-keygen";
        return;
    }
    m_agentPort = freePort();
    m_rpcPort = freePort();
    m_adminPort = freePort();
    {
        std::ofstream ini(dir / "config" / "config.ini");
        ini << "[IPInfo]\nIP = 127.0.0.1\nPORT = " << m_agentPort
            << "\n\n[Rpc]\nPort = " << m_rpcPort
            << "\n\n[Admin]\nListen = 127.0.0.1:" << m_adminPort
            << "\n\n[Log]\nDir = " << (dir / "logs").string() << "/\n"
            << logSettings << "\n[Database]\nPort = " << dbPort
            << "\n\n[Spool]\nDir = " << (dir / "spool").string() << "/\n"
            // The phases of one run register more distinct devices than the default limit
            // admits (and the rows of earlier runs stay): refused agents would reconnect again
            // and again and the figures would be those of the refusals.
            << "\n[Limits]\nDeviceLimit = 1000000000\n";
    }
    (void)launch();
}

bool Daemon::launch() {
    m_startedAt = Clock::now();
    m_child = std::make_unique<Child>(
        std::vector<std::string>{program("comm-serd", TAK_BENCH_TO_SBIN).string()}, m_dir,
        m_dir / "stdout.txt");
    // The leading newline means the text matches only at the start of a line after the first. The
    // file is polled every 2 ms for up to 10 s.
    if (!m_child->started() ||
        !waitForText(m_dir / "stdout.txt", "\nserver listen on port:", std::chrono::seconds(10),
                     std::chrono::milliseconds(2))) {
        m_error = "the daemon did not start (see " + (m_dir / "stdout.txt").string() + ")";
        return false;
    }
    m_listeningAt = Clock::now();
    return true;
}

bool Daemon::restart() {
    // launch() also sets m_error, so one failed start blocks every later restart.
    if (!m_error.empty()) return false;
    // The Child destructor sends SIGKILL and reaps, so the old process has released its ports
    // before the new one binds the same ports.
    m_child.reset();  // SIGKILL, reaped
    std::error_code ec;
    // m_restarts is incremented first, so the first restart keeps stdout.1.txt. If the rename
    // fails, the new Child truncates stdout.txt.
    fs::rename(m_dir / "stdout.txt", m_dir / ("stdout." + std::to_string(++m_restarts) + ".txt"),
               ec);
    return launch();
}

}  // namespace TakBench
