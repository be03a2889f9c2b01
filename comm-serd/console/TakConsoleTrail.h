#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "comm-serd/console/TakConsoleFigures.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// One console call, or one console connection refused at its accept, as the trail keeps it.
struct STConsoleCallRecord {
    std::string peer;  // "address:port", as the connection names it
    // The method called; kCount: none the service has, or none could be read.
    TakConsoleFigures::EMethod method = TakConsoleFigures::EMethod::kCount;
    std::optional<std::string> mac;  // the host the call names (getDeviceHostInfo, authDevice)
    std::optional<bool> auth;        // authDevice: approve (true) or revoke (false)
    TakConsoleFigures::EResult result = TakConsoleFigures::EResult::Refused;
    // Why a call was refused (or failed); empty otherwise.
    std::string reason;
    // The subject of the console's client certificate; "-" while the port has no TLS.
    std::string client = "-";
    // From the call's first byte to its result.
    std::chrono::microseconds took{0};
};

// The console's audit trail. Every console call leaves one INFO record in the log and one line
// in the audit file; a connection refused at its accept ([Rpc] AllowFrom, MaxConnections) leaves
// a line too (its WARN, bounded per peer, is the refusing code's), with method "-".
//
// The file ([Log] AuditFile) holds one JSON object per line:
//   {"time":"2026-12-10T10:41:28.123456Z","peer":"10.0.0.5:51234","method":"authDevice",
//    "mac":"aa:bb:cc:dd:ee:ff","auth":false,"result":"succeed","reason":"","client":"-",
//    "micros":2150}
// mac and auth are null for a method without them. It is written with one write(2) per line,
// opened for appending, by the thread of the call (the accepting thread for a refusal), so that
// the line is in the file before the call's reply leaves. It is not the log: the console echo
// never drops a line, and a line is never lost to the log's level.
//
// A line that cannot be written (a full or failing disk, a directory removed) is counted
// (commserd_console_audit_write_failures_total) and the call is answered as usual; the first
// failure of a run of them is logged at WARN. The file is then tried again at most every
// kRetryInterval, at the next line (no system call for the lines between), and once it takes
// lines again an INFO says how many were lost. A write to a full disk fails at once; only a
// disk that hangs (a stalled network file system) could hold a call: keep the log directory
// local.
//
// Like the log files, the file is rolled when it passes kRollBytes and at every SIGHUP
// (rotate()): it is renamed to PATH.YYYYMMDD_HHMMSS (a number added should that name be taken)
// and a new file is started; the kKeepFiles newest rolled files are kept. A file moved away by
// another program (logrotate) is not renamed again: rotate() opens a new one at PATH.
//
// Any thread; the file is written under a leaf lock.
class TakConsoleTrail {
public:
    static constexpr uint64_t kRollBytes = 5 * 1024 * 1024;
    static constexpr int kKeepFiles = 30;
    static constexpr std::chrono::milliseconds kRetryInterval{5000};

    // An empty path: records to the log only.
    explicit TakConsoleTrail(std::string path, uint64_t rollBytes = kRollBytes,
                             std::chrono::milliseconds retryInterval = kRetryInterval);
    ~TakConsoleTrail();
    TakConsoleTrail(const TakConsoleTrail&) = delete;
    TakConsoleTrail& operator=(const TakConsoleTrail&) = delete;

    // A call: counted (commserd_console_calls_total), an INFO record and a line.
    void call(const STConsoleCallRecord& record);
    // A connection refused at its accept: counted (commserd_console_connections_refused_total)
    // and a line.
    void refused(const std::string& peer, TakConsoleFigures::ERefusal why);
    // A connection refused for reason (by its TLS handshake, which counts and logs it): a line.
    void refusedConnection(const std::string& peer, const std::string& reason);
    // Rolls the file (SIGHUP).
    void rotate();

    const std::string& path() const { return m_path; }
    // The line of a record (without its line break), as written at `when`.
    static std::string line(const STConsoleCallRecord& record, bool atAccept,
                            std::chrono::system_clock::time_point when);

private:
    void write(const std::string& text);
    // Opens PATH for appending; false (reported once) when it cannot.
    bool open() TAK_REQUIRES(m_mutex);
    // Renames the file written now to its rolled name and deletes the rolled files beyond
    // kKeepFiles, if it is still at PATH; the next line opens a new one.
    void roll() TAK_REQUIRES(m_mutex);
    void closeFile() TAK_REQUIRES(m_mutex);
    void failed(bool opening, int error) TAK_REQUIRES(m_mutex);

    std::string const m_path;
    uint64_t const m_rollBytes;
    std::chrono::milliseconds const m_retryInterval;
    TakMutex m_mutex;  // a leaf lock
    int m_fd TAK_GUARDED_BY(m_mutex) = -1;
    uint64_t m_bytes TAK_GUARDED_BY(m_mutex) = 0;  // in the file written now
    bool m_failing TAK_GUARDED_BY(m_mutex) = false;
    uint64_t m_lost TAK_GUARDED_BY(m_mutex) = 0;  // lines lost since the file failed
    std::chrono::steady_clock::time_point m_lastAttempt TAK_GUARDED_BY(m_mutex);
};
