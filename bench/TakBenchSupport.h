#pragma once

#include <mysql.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/protocol/TakSm2Key.h"

// What the benchmarks that drive the built daemon share: child processes, free ports, a plain
// database client, and the daemon itself started in a directory of its own.
namespace TakBench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0);

// A TCP port on the loopback that nothing listens on at the moment of asking.
int freePort();

// The body of GET path from the HTTP server on 127.0.0.1:port (Connection: close); empty when
// it does not answer within five seconds or answers other than 200.
std::string httpGet(int port, const std::string& path);

// The value of a sample in Prometheus text exposition, named as printed (with its labels, if
// any: "name{a=\"b\"}"); -1 when it is not there.
double metricValue(const std::string& text, const std::string& sample);

// Waits until the file holds text, looking every poll; false after timeout.
bool waitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::seconds timeout,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// A child process with its standard output and error in a file, killed and reaped when the
// object goes. It inherits no other descriptor of this process (the agents' sockets of a load
// generator are not close-on-exec).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          const std::filesystem::path& out);
    ~Child() { stop(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Exit status, once ended.
    int wait();
    void stop(int sig);

private:
    pid_t m_pid = -1;
};

// A plain client of the test server (user tak), autocommit on.
class DbClient {
public:
    DbClient(unsigned int port, const char* database);
    ~DbClient();
    DbClient(const DbClient&) = delete;
    DbClient& operator=(const DbClient&) = delete;

    bool ok() const { return m_ok; }
    MYSQL* handle() { return &m_mysql; }
    std::string error() { return mysql_error(&m_mysql); }
    bool exec(const std::string& sql);
    // The first column of the first row as a number; -1 when there is none.
    long long number(const std::string& sql);
    std::string escape(const std::string& text);

private:
    MYSQL m_mysql{};
    bool m_ok = false;
};

// A program of the daemon's: beside the benchmark in a build tree (build/bin/), else where the
// packages install it, found from the benchmark's place (lib/comm-serd/bench): installedFromHere
// is the way from there to the program's directory ("../../../sbin").
std::filesystem::path program(const std::string& name, const char* installedFromHere);

// The daemon (comm-serd beside the benchmark, or installed: see program()) in dir with a fresh
// key (tak-keygen), against the MariaDB on 127.0.0.1:dbPort, on free agent, console and admin
// (/metrics) ports, with its spool in dir/spool/. logSettings are lines added to the [Log]
// section of its config.ini ("Level = INFO\n"). Its output goes to dir/stdout.txt.
class Daemon {
public:
    Daemon(const std::filesystem::path& dir, unsigned int dbPort, const std::string& logSettings);
    // Empty when the daemon started and listens for agents; otherwise what went wrong.
    const std::string& error() const { return m_error; }
    // Kills the daemon (SIGKILL, reaped) and starts it again at once: the same configuration,
    // key, ports, spool and database; the output of the killed one is kept as stdout.N.txt.
    // False when the new one did not come to listen for agents (error() says why).
    bool restart();
    // The latest start: when the program was started, and when it was seen listening for agents
    // (its "server listen on port:" line, looked for every 2 ms: seen up to about 12 ms late, as
    // the daemon's log writer writes every 10 ms; its console and admin ports open right after).
    Clock::time_point startedAt() const { return m_startedAt; }
    Clock::time_point listeningAt() const { return m_listeningAt; }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    int agentPort() const { return m_agentPort; }
    int rpcPort() const { return m_rpcPort; }
    int adminPort() const { return m_adminPort; }
    // Its /metrics text; empty when the admin endpoint does not answer.
    std::string metrics() const { return httpGet(m_adminPort, "/metrics"); }
    // One sample of /metrics (see metricValue); -1 when it or the endpoint is not there.
    double metric(const std::string& sample) const { return metricValue(metrics(), sample); }
    const TakSm2Key::Point& serverPoint() const { return m_point; }
    const std::filesystem::path& dir() const { return m_dir; }
    std::string keyPath() const { return (m_dir / "config" / "scert.dat").string(); }
    void stop(int sig) {
        if (m_child) m_child->stop(sig);
    }

private:
    // Starts the program on the configuration in place and waits until it listens for agents.
    bool launch();

    std::filesystem::path m_dir;
    int m_restarts = 0;
    Clock::time_point m_startedAt, m_listeningAt;
    int m_agentPort = 0, m_rpcPort = 0, m_adminPort = 0;
    TakSm2Key::Point m_point{};
    std::unique_ptr<Child> m_child;
    std::string m_error;
};

}  // namespace TakBench
