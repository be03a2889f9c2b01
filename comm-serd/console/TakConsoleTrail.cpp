/*
 * Records each console call and each connection refused at its accept. call() bumps the
 * per-method, per-result counter, writes a JSON line through write(), then emits an INFO log
 * record; refused() and refusedConnection() write a line only. write() holds m_mutex, opens PATH
 * lazily through open() and appends each line with one write(2). After a failure it closes the
 * descriptor, and m_failing with m_lastAttempt limit reopen attempts to one per retry interval.
 * Once m_bytes reaches the roll size, roll() (also reached by rotate()) renames the file and
 * prunes older rolled files chosen by isRolledName; line() uses no trail state.
 */
#include "comm-serd/console/TakConsoleTrail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/TakJson.h"
#include "common/TakLockGuard.h"
#include "log/TakNanoFileWriter.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

namespace fs = std::filesystem;
using EMethod = TakConsoleFigures::EMethod;

namespace {

// "?" for a call of no method the service has; "-" for a connection refused at its accept.
std::string_view methodText(const STConsoleCallRecord& record, bool atAccept) {
    // A refusal at accept never has a method, so "-" is chosen before the method is looked at; the
    // record's default kCount would otherwise print "?".
    if (atAccept) return "-";
    return record.method == EMethod::kCount ? std::string_view("?")
                                            : TakConsoleFigures::methodName(record.method);
}

// A value the console sent, as the log keeps it: at most TakPeerText::kMaxBytes, with the length
// of the whole when cut (the JSON escaping comes later).
std::string kept(const std::string& value) {
    // peerTextKeptBytes gives how many leading bytes are kept; equal to the size means nothing is
    // cut, otherwise e.g. a 300-byte value keeps its prefix followed by "...(300 bytes)".
    size_t const n = TakNanolog::peerTextKeptBytes(value);
    if (n == value.size()) return value;
    return value.substr(0, n) + "...(" + std::to_string(value.size()) + " bytes)";
}

// "20261210_104128": the local time, as the log files are named.
std::string stamp(std::chrono::system_clock::time_point when) {
    // localtime_r is the reentrant form, so any thread may roll; rolled names use local time while
    // the lines themselves are stamped in UTC by line().
    std::time_t const t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

// Whether name is that of a rolled file of base: BASE.YYYYMMDD_HHMMSS, maybe with ".N".
bool isRolledName(const std::string& name, const std::string& base) {
    // 16 is the '.' after base plus the 15 characters of YYYYMMDD_HHMMSS, so any shorter name, or
    // one not starting with base and a dot, cannot be a rolled file.
    if (name.size() < base.size() + 16 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.') {
        return false;
    }
    std::string_view const rest = std::string_view(name).substr(base.size() + 1);
    // Position 8 of the rest must be '_', position 15 must be '.', and every other position a
    // digit, so a ".N" suffix can hold digits only.
    for (size_t i = 0; i < rest.size(); ++i) {
        char const c = rest[i];
        bool const ok =
            i == 8 ? c == '_'
                   : (i == 15 ? c == '.' : std::isdigit(static_cast<unsigned char>(c)) != 0);
        if (!ok) return false;
    }
    // A rest of exactly 15 is a bare stamp; 16 would be a stamp with a dangling '.', so it is
    // rejected; e.g. "NNNNNNNN_NNNNNN.2" (17) is accepted.
    return rest.size() == 15 || rest.size() > 16;
}

}  // namespace

// Nothing is opened here: the file is opened by the first line written.
TakConsoleTrail::TakConsoleTrail(std::string path, uint64_t rollBytes,
                                 std::chrono::milliseconds retryInterval)
    : m_path(std::move(path)), m_rollBytes(rollBytes), m_retryInterval(retryInterval) {}

// closeFile() requires m_mutex, hence the lock even in the destructor.
TakConsoleTrail::~TakConsoleTrail() {
    TakLockGuard lock(m_mutex);
    closeFile();
}

std::string TakConsoleTrail::line(const STConsoleCallRecord& record, bool atAccept,
                                  std::chrono::system_clock::time_point when) {
    // The time is split into whole seconds for gmtime_r and a six-digit fraction appended after
    // strftime; e.g. 1500000 micros gives second 1 and ".500000Z".
    auto const micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    std::time_t const secs = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char time[48];
    // strftime returns the length written without the terminator, so snprintf continues right
    // after it within the remaining space of the 48-byte buffer.
    size_t const n = std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(time + n, sizeof time - n, ".%06lldZ", static_cast<long long>(micros % 1000000));

    std::string out = "{\"time\":\"";
    out += time;
    out += "\",\"peer\":";
    // Every string goes through takJsonAppend for escaping; the console-sent values go through
    // kept() first, so cutting happens on the raw text and the "...(N bytes)" note sits inside the
    // JSON string.
    takJsonAppend(out, record.peer);
    out += ",\"method\":";
    takJsonAppend(out, methodText(record, atAccept));
    out += ",\"mac\":";
    // mac and auth are optional: absent becomes JSON null, kept distinct from an empty string or
    // false.
    if (record.mac) {
        takJsonAppend(out, kept(*record.mac));
    } else {
        out += "null";
    }
    out += ",\"auth\":";
    out += record.auth ? (*record.auth ? "true" : "false") : "null";
    out += ",\"result\":";
    takJsonAppend(out, TakConsoleFigures::resultName(record.result));
    out += ",\"reason\":";
    takJsonAppend(out, kept(record.reason));
    out += ",\"client\":";
    takJsonAppend(out, kept(record.client));
    out += ",\"micros\":";
    out += std::to_string(record.took.count());
    out += "}";
    return out;
}

void TakConsoleTrail::call(const STConsoleCallRecord& record) {
    // Any method value beyond kCount is counted in the kCount row, with calls of unknown methods.
    size_t const method = std::min(static_cast<size_t>(record.method), size_t(EMethod::kCount));
    TakConsoleFigures::instance().calls[method][static_cast<size_t>(record.result)].add();
    // The line first: once the record is seen, the line is in the file.
    if (!m_path.empty()) write(line(record, false, std::chrono::system_clock::now()));
    // The log record comes after the file line and marks an absent mac or empty reason with "-";
    // console-sent values are wrapped in TakPeerText for the log.
    std::string_view const name = methodText(record, false);
    auto const micros = static_cast<int64_t>(record.took.count());
    std::string_view const result = TakConsoleFigures::resultName(record.result);
    std::string_view const auth = !record.auth ? "-" : (*record.auth ? "on" : "off");
    TAK_LOG_INFO("console call: peer:" << std::string_view(record.peer) << "method:" << name
                                       << "mac:" << TakPeerText(record.mac ? *record.mac : "-")
                                       << "auth:" << auth << "result:" << result << "reason:"
                                       << TakPeerText(record.reason.empty() ? "-" : record.reason)
                                       << "client:" << TakPeerText(record.client)
                                       << "micros:" << micros);
}

void TakConsoleTrail::refused(const std::string& peer, TakConsoleFigures::ERefusal why) {
    // Counted by refusal kind first, so it is counted even when there is no audit file; the line
    // is the same as refusedConnection's, with the refusal's name as reason.
    TakConsoleFigures::instance().connectionsRefused[static_cast<size_t>(why)].add();
    refusedConnection(peer, std::string(TakConsoleFigures::refusalName(why)));
}

void TakConsoleTrail::refusedConnection(const std::string& peer, const std::string& reason) {
    // No path: nothing to write, and no log record is made here.
    if (m_path.empty()) return;
    // A default record: method kCount, mac and auth null, client "-", took 0; atAccept turns the
    // method into "-".
    STConsoleCallRecord record;
    record.peer = peer;
    record.result = TakConsoleFigures::EResult::Refused;
    record.reason = reason;
    write(line(record, true, std::chrono::system_clock::now()));
}

void TakConsoleTrail::rotate() {
    // m_path is const, so it can be checked before taking the lock.
    if (m_path.empty()) return;
    TakLockGuard lock(m_mutex);
    roll();
}

void TakConsoleTrail::write(const std::string& text) {
    // The line break is added before locking so line and break leave in a single write(2).
    std::string const whole = text + "\n";
    TakLockGuard lock(m_mutex);
    if (m_fd < 0) {
        auto const now = std::chrono::steady_clock::now();
        // While failing, lines within the retry interval since the last attempt are dropped
        // without any system call and counted as lost.
        if (m_failing && now - m_lastAttempt < m_retryInterval) {
            ++m_lost;
            TakConsoleFigures::instance().auditWriteFailures.add();
            return;
        }
        // Set before open() so a failed open also starts the retry interval.
        m_lastAttempt = now;
        if (!open()) {
            ++m_lost;
            TakConsoleFigures::instance().auditWriteFailures.add();
            return;
        }
    }
    ssize_t const n = ::write(m_fd, whole.data(), whole.size());
    // A short positive count sets no errno, so ENOSPC is reported for it (and for a count of 0).
    if (n != static_cast<ssize_t>(whole.size())) {
        int const error = n < 0 ? errno : ENOSPC;
        // A part written stays: the next line starts on a line of its own.
        if (n > 0) (void)!::write(m_fd, "\n", 1);
        ++m_lost;
        TakConsoleFigures::instance().auditWriteFailures.add();
        // failed() warns only for the first failure of a run; with the file closed and
        // m_lastAttempt reset, the next attempt comes a retry interval after this failure.
        failed(false, error);
        closeFile();
        m_lastAttempt = std::chrono::steady_clock::now();
        return;
    }
    // m_bytes counts the size found at open plus each line written since.
    m_bytes += whole.size();
    // The first line written after a failure ends the run, reports the lost count and restarts it
    // at zero.
    if (m_failing) {
        m_failing = false;
        TAK_LOG_INFO("console audit file written again:" << m_path << "lines lost:" << m_lost);
        m_lost = 0;
    }
    // The roll follows the whole line, so no line is split across files; with the default 5 MiB,
    // the line that brings the file to 5242880 bytes or more is its last.
    if (m_bytes >= m_rollBytes) roll();
}

bool TakConsoleTrail::open() {
    std::error_code ec;
    // Recreates a removed log directory; its error is ignored because open() below reports the
    // failure.
    fs::create_directories(fs::path(m_path).parent_path(), ec);
    // O_APPEND puts each write at the current end of the file; O_CLOEXEC keeps the descriptor out
    // of child processes; a new file gets mode 0640.
    int const fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        failed(true, errno);
        return false;
    }
    m_fd = fd;
    struct stat st {};
    // Starting from the existing size makes a file left by an earlier run roll at the same
    // threshold; 0 when fstat fails.
    m_bytes = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

void TakConsoleTrail::failed(bool opening, int error) {
    // m_failing stays set until write() succeeds again, so a run of failures warns once.
    if (m_failing) return;
    m_failing = true;
    if (opening) {
        TAK_LOG_WARN("console audit file cannot be opened, its lines are lost until it can be:"
                     << m_path << std::strerror(error));
    } else {
        TAK_LOG_WARN("console audit file cannot be written, its lines are lost until it can be:"
                     << m_path << std::strerror(error));
    }
}

void TakConsoleTrail::closeFile() {
    // m_bytes is reset too; the next open() reads the size anew.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_bytes = 0;
}

void TakConsoleTrail::roll() {
    // Only the file this trail writes is renamed: one moved away by another program (or none
    // open yet) is left alone, and the next line opens PATH anew.
    struct stat ours {};
    struct stat there {};
    // The open descriptor and the file now at PATH must be the same inode on the same device; a
    // file moved away leaves PATH missing or another file.
    bool const same = m_fd >= 0 && ::fstat(m_fd, &ours) == 0 &&
                      ::stat(m_path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
                      ours.st_ino == there.st_ino;
    // Taken before closeFile() sets m_fd to -1.
    bool const hadFile = m_fd >= 0;
    closeFile();
    if (!same) {
        // With no file open, only a non-empty leftover at PATH is rolled; with a file open but no
        // longer at PATH, nothing is renamed.
        if (!hadFile) {
            // Nothing written since the start: roll what an earlier run left, if anything.
            struct stat st {};
            if (::stat(m_path.c_str(), &st) != 0 || st.st_size == 0) return;
        } else {
            return;
        }
    }
    // Two rolls within the same second find the stamped name taken, so ".1", ".2" and so on are
    // tried until one is free.
    std::string const base = m_path + "." + stamp(std::chrono::system_clock::now());
    std::string target = base;
    for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n) {
        target = base + "." + std::to_string(n);
    }
    // On failure the file stays at PATH, and the next line reopens and appends to it.
    if (::rename(m_path.c_str(), target.c_str()) != 0) {
        TAK_LOG_WARN("console audit file cannot be rolled:" << m_path << std::strerror(errno));
        return;
    }
    // The newest kKeepFiles rolled files stay.
    fs::path const path(m_path);
    // Names are matched against PATH's file name, so other files in the directory are neither
    // counted toward kKeepFiles nor deleted.
    std::string const name = path.filename().string();
    (void)TakNanolog::FileWriter::deleteOldFiles(
        path.parent_path().string(), kKeepFiles,
        [&name](std::string_view file) { return isRolledName(std::string(file), name); });
}
