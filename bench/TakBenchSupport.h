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

// Waits until the file holds text; false after timeout.
bool waitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::seconds timeout);

// A child process with its standard output and error in a file, killed and reaped when the
// object goes.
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
// section of its config.ini ("Level = INFO\n").
class Daemon {
public:
    Daemon(const std::filesystem::path& dir, unsigned int dbPort, const std::string& logSettings);
    // Empty when the daemon started and listens for agents; otherwise what went wrong.
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    int agentPort() const { return m_agentPort; }
    int rpcPort() const { return m_rpcPort; }
    int adminPort() const { return m_adminPort; }
    // Its /metrics text; empty when the admin endpoint does not answer.
    std::string metrics() const { return httpGet(m_adminPort, "/metrics"); }
    const TakSm2Key::Point& serverPoint() const { return m_point; }
    const std::filesystem::path& dir() const { return m_dir; }
    std::string keyPath() const { return (m_dir / "config" / "scert.dat").string(); }
    void stop(int sig) {
        if (m_child) m_child->stop(sig);
    }

private:
    std::filesystem::path m_dir;
    int m_agentPort = 0, m_rpcPort = 0, m_adminPort = 0;
    TakSm2Key::Point m_point{};
    std::unique_ptr<Child> m_child;
    std::string m_error;
};

}  // namespace TakBench
