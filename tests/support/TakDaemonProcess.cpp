/*
 * Runs the daemon under test as a child process in a temporary directory, then lets the test wait
 * on it and inspect what it leaves. The constructor makes the directory and reserves three ports.
 * start() merges those ports and the test's keys into the INI file, forks and execs, and keeps a
 * pidfd and, optionally, a stdout pipe. running(), waitForExit() and the waitFor* methods all reap
 * through running() into m_status; once that is set, the process counts as gone for every other
 * call. Error and log accessors reread files on each call, while piped standard output accumulates
 * in m_stdoutText only as it is read.
 */
#include "support/TakDaemonProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "agent/TakProcessFigures.h"

namespace fs = std::filesystem;

// Walked in start() to build the child's environment, where Options::environment entries override
// variables of the same name.
extern char** environ;

namespace {

// Lower-cases letters so that section and key names compare without regard to case; the cast to
// unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns the whole file as bytes; a missing file gives an empty string, because the stream just
// fails to read.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three distinct TCP ports that nothing listens on now: the sockets stay bound until all are
// known, so the kernel cannot hand out the same port twice.
std::array<int, 3> freePorts() {
    std::array<int, 3> fds{-1, -1, -1};
    std::array<int, 3> ports{0, 0, 0};
    for (size_t i = 0; i < fds.size(); ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        if (fds[i] < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Port 0 asks the kernel for any free port, which getsockname then reports back into
        // address.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no free port");
        }
        ports[i] = ntohs(address.sin_port);
    }
    // The sockets are closed only here, after every port is known, so that the daemon can bind
    // them.
    for (int fd : fds) close(fd);
    return ports;
}

// The number N of a log file "<stem>.N.txt", or -1.
long logFileNumber(const std::string& name) {
    // Example: "run.3.txt" gives stem "run.3", the dot before "3", result 3. "x.txt" has no dot in
    // its stem and "a..txt" an empty number, so both give -1, as does ".txt", which is too short.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) return -1;
    std::string const stem = name.substr(0, name.size() - 4);
    size_t const dot = stem.rfind('.');
    if (dot == std::string::npos || dot + 1 == stem.size()) return -1;
    std::string const digits = stem.substr(dot + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    return std::stol(digits);
}

}  // namespace

TakDaemonProcess::TakDaemonProcess() : TakDaemonProcess(Options{}) {}

// The working directory is made first because config/ and the default log and spool paths all lie
// under it.
TakDaemonProcess::TakDaemonProcess(Options options) : m_options(std::move(options)) {
    std::string pattern = (fs::temp_directory_path() / "tak-daemon-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp rewrites the XXXXXX in place, hence the writable, NUL-terminated copy of the
    // pattern.
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_workDir = buffer.data();
    fs::create_directories(m_workDir / "config");
    if (!m_options.configDir.empty()) fs::create_directories(m_options.configDir);

    auto const ports = freePorts();
    m_agentPort = ports[0];
    m_rpcPort = ports[1];
    m_adminPort = ports[2];
    // atoi gives 0 for a value it cannot parse, which writeConfig treats like an unset variable:
    // no [Database] Port is written.
    if (const char* db = std::getenv("TAK_TEST_DB_PORT")) m_dbPort = std::atoi(db);
}

TakDaemonProcess::~TakDaemonProcess() {
    // Only a child not yet reaped is killed and waited for, so no zombie is left; a daemon whose
    // status is already recorded is not touched.
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    // A sanitized daemon reports what it finds on standard error and may go on: that is a
    // failure of the test that drove it there.
    std::string const errors = standardError();
    // Standard error is checked even when start() was never called; the file is then missing and
    // the text empty.
    for (const char* marker :
         {"ThreadSanitizer:", "AddressSanitizer:", "LeakSanitizer:", "runtime error:"}) {
        if (errors.find(marker) != std::string::npos) {
            ADD_FAILURE() << "the daemon's sanitizer reported:\n" << errors;
            break;
        }
    }
    if (m_stdoutPipe >= 0) close(m_stdoutPipe);
    if (m_pidfd >= 0) close(m_pidfd);
    // HasFailure also counts a sanitizer failure added just above, so such a run keeps its
    // directory too.
    if (testing::Test::HasFailure()) {
        std::cerr << "daemon working directory kept for inspection: " << m_workDir << std::endl;
        return;
    }
    std::error_code ec;
    // Removal errors go into ec and are ignored, so the destructor does not throw from here.
    fs::remove_all(m_workDir, ec);
}

fs::path TakDaemonProcess::daemonPath() { return fs::path(TAK_BIN_DIR) / "comm-serd"; }

fs::path TakDaemonProcess::configDir() const {
    // Both writeConfig (through configFile) and start's key-file copy use this directory.
    return m_options.configDir.empty() ? m_workDir / "config" : m_options.configDir;
}

// The last matching entry of Options::config wins, as in writeConfig, where a later extra
// overwrites an earlier one. Only the test's values are consulted, so a key the test did not set
// gives an empty string.
std::string TakDaemonProcess::configValue(const std::string& section,
                                          const std::string& key) const {
    std::string value;
    for (const auto& v : m_options.config) {
        if (lower(v.section) == lower(section) && lower(v.key) == lower(key)) value = v.value;
    }
    return value;
}

fs::path TakDaemonProcess::logDir() const {
    // Example: a test value "mylogs" gives <workDir>/mylogs, "/var/x" stays as it is, and no value
    // gives <workDir>/logs, the same directory writeConfig writes by default.
    std::string dir = configValue("Log", "Dir");
    if (dir.empty()) return m_workDir / "logs";
    fs::path const path(dir);
    return path.is_absolute() ? path : m_workDir / path;
}

fs::path TakDaemonProcess::spoolDir() const {
    // Resolved the same way as logDir, with spool as the default under the working directory.
    std::string dir = configValue("Spool", "Dir");
    if (dir.empty()) return m_workDir / "spool";
    fs::path const path(dir);
    return path.is_absolute() ? path : m_workDir / path;
}

void TakDaemonProcess::writeConfig() const {
    // Defaults come first, then each test value either overwrites the value of a default with the
    // same section and key (keeping the default's spelling of the names) or is appended.
    std::vector<ConfigValue> values = {
        {"IPInfo", "IP", "127.0.0.1"},
        {"IPInfo", "PORT", std::to_string(m_agentPort)},
        {"Rpc", "Port", std::to_string(m_rpcPort)},
        {"Admin", "Listen", "127.0.0.1:" + std::to_string(m_adminPort)},
        {"Log", "Dir", (m_workDir / "logs").string() + "/"},
        {"Spool", "Dir", (m_workDir / "spool").string() + "/"},
    };
    if (m_dbPort > 0) values.push_back({"Database", "Port", std::to_string(m_dbPort)});
    for (const auto& extra : m_options.config) {
        auto same = std::find_if(values.begin(), values.end(), [&](const ConfigValue& v) {
            return lower(v.section) == lower(extra.section) && lower(v.key) == lower(extra.key);
        });
        if (same != values.end()) {
            same->value = extra.value;
        } else {
            values.push_back(extra);
        }
    }

    // The lines of an existing file stay; each value replaces the line of its key, or is added
    // at the end of its section, or in a new section at the end.
    std::vector<std::string> lines;
    {
        // A missing file simply gives no lines, so the first write produces a fresh file.
        std::ifstream in(configFile());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // Strips spaces, tabs and the carriage returns of CRLF files; text that is all blank becomes
    // empty.
    auto trim = [](std::string text) {
        size_t const first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    };
    // A line is a header only when, trimmed, it is enclosed in brackets; the name inside is
    // trimmed and lower-cased, so "[ Log ]" is section "log".
    auto sectionOf = [&](const std::string& line) -> std::optional<std::string> {
        std::string const t = trim(line);
        if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
        return lower(trim(t.substr(1, t.size() - 2)));
    };
    // Values are placed one after another against the lines as changed by earlier values, so two
    // values of a section new to the file end up under one header.
    for (const auto& v : values) {
        std::string const entry = v.key + " = " + v.value;
        std::optional<size_t> sectionEnd;  // one past the section's last line
        bool done = false;
        std::string current;
        // The first key line of the section that matches is replaced and the search stops; a later
        // line with the same key is left as it is.
        for (size_t i = 0; i < lines.size() && !done; ++i) {
            if (auto const s = sectionOf(lines[i])) {
                current = *s;
                continue;
            }
            if (current != lower(v.section)) continue;
            // Every non-header line of the section moves sectionEnd, including blank and comment
            // lines, so a new key goes after the last line of the section's last occurrence.
            sectionEnd = i + 1;
            std::string const t = trim(lines[i]);
            // Blank lines, ';' or '#' comments and lines without '=' cannot hold a key.
            if (t.empty() || t[0] == ';' || t[0] == '#' || t.find('=') == std::string::npos) {
                continue;
            }
            if (lower(trim(t.substr(0, t.find('=')))) == lower(v.key)) {
                lines[i] = entry;
                done = true;
            }
        }
        if (done) continue;
        // A header followed directly by another header or the end of the file sets no sectionEnd
        // above; this finds the last such header so the entry goes right under it.
        if (!sectionEnd) {
            for (size_t i = 0; i < lines.size(); ++i) {
                if (sectionOf(lines[i]) == lower(v.section)) sectionEnd = i + 1;
            }
        }
        if (sectionEnd) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*sectionEnd), entry);
        } else {
            // A section absent from the file is appended with the test's spelling of its name.
            lines.push_back("[" + v.section + "]");
            lines.push_back(entry);
        }
    }
    // The old file is truncated and every line written back with a single line feed.
    std::ofstream out(configFile(), std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
}

bool TakDaemonProcess::start() {
    // A second call on the same object is refused even after the daemon has ended, because m_pid
    // stays set.
    if (m_pid > 0) return false;
    writeConfig();
    if (!m_options.keyFile.empty()) {
        std::error_code ec;
        // overwrite_existing lets a directory that already holds the key file be reused; a copy
        // error fails the test and nothing is started.
        fs::copy_file(m_options.keyFile, configDir() / m_options.keyFileName,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) {
            ADD_FAILURE() << "cannot copy the key file " << m_options.keyFile << ": "
                          << ec.message();
            return false;
        }
    }

    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::string const program =
        (m_options.program.empty() ? daemonPath() : m_options.program).string();
    std::string const dir = m_workDir.string();
    std::string const out = (m_workDir / "stdout.txt").string();
    std::string const err = (m_workDir / "stderr.txt").string();
    std::vector<std::string> arguments = m_options.arguments;
    if (!m_options.configDir.empty()) {
        // --config DIR comes after the test's own arguments.
        arguments.push_back("--config");
        arguments.push_back(m_options.configDir.string());
    }
    // argv and envp point into program, arguments and environment, which stay alive in this frame
    // until execve in the child's copy of it.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // Example: with Options::environment {"LANG=C"}, an inherited LANG is dropped and LANG=C is
    // added at the end; all other variables pass through unchanged.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string const entry(*e);
        bool const replaced = std::any_of(
            m_options.environment.begin(), m_options.environment.end(), [&](const std::string& x) {
                return x.substr(0, x.find('=')) == entry.substr(0, entry.find('='));
            });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), m_options.environment.begin(),
                       m_options.environment.end());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The child sets this empty mask because a blocked-signal mask is inherited across fork and
    // exec.
    sigset_t none;
    sigemptyset(&none);
    int pipeEnds[2] = {-1, -1};
    if (m_options.stdoutToPipe) {
        // O_CLOEXEC keeps both ends out of the daemon; the copy that dup2 makes as standard output
        // has no close-on-exec flag and so survives.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return false;
        }
        // A sizing failure is reported, but the start goes on with the default capacity.
        if (m_options.stdoutPipeBytes > 0 &&
            fcntl(pipeEnds[1], F_SETPIPE_SZ, m_options.stdoutPipeBytes) < 0) {
            ADD_FAILURE() << "cannot size the pipe";
        }
    }

    pid_t const pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        if (pipeEnds[0] >= 0) {
            close(pipeEnds[0]);
            close(pipeEnds[1]);
        }
        return false;
    }
    if (pid == 0) {
        // The daemon must not outlive a test process that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Without a pipe, stdout.txt is truncated, so each start begins with an empty file; chdir
        // makes the working directory the daemon's current one.
        int const outFd = pipeEnds[1] >= 0
                              ? pipeEnds[1]
                              : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int const errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int const nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Exit status 126 marks a failed redirection or chdir, and 127 below a failed execve, so
        // the test can tell them apart from the daemon's own exit.
        if (outFd < 0 || errFd < 0 || nullFd < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(nullFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // The daemon inherits nothing else of the test: no listener, no client socket.
        close_range(3, ~0u, 0);
        rlimit const noCore{0, 0};
        // A core limit of 0 keeps a crashing daemon from writing a core file.
        setrlimit(RLIMIT_CORE, &noCore);
        // Ignored dispositions survive exec, so these signals are set back to default in case the
        // test process ignores them.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    m_pid = pid;
    // The pidfd becomes readable when the child ends; waitForExit and waitForText poll it instead
    // of sleeping.
    m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (m_pidfd < 0) ADD_FAILURE() << "pidfd_open failed: " << std::strerror(errno);
    if (pipeEnds[0] >= 0) {
        // The parent closes its write end so that a read sees end of file once the daemon's copy
        // is closed.
        close(pipeEnds[1]);
        m_stdoutPipe = pipeEnds[0];
    }
    return true;
}

bool TakDaemonProcess::readStandardOutput(bool untilEnd, std::chrono::milliseconds timeout) {
    // Without a pipe there is nothing to read, and the call counts as done.
    if (m_stdoutPipe < 0) return true;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_stdoutPipe, POLLIN, 0};
        // Without untilEnd, poll does not wait: the loop drains only what is buffered and returns
        // true on the first empty poll. With untilEnd, it waits up to the time left and returns
        // false when that runs out.
        int const waitMs = untilEnd ? static_cast<int>(std::max<long long>(left.count(), 0)) : 0;
        int const ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return !untilEnd;  // nothing more now, or the time ran out
        ssize_t const n = read(m_stdoutPipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of file: every write end, the daemon's included, has been closed.
        if (n <= 0) return true;  // the daemon's end is closed
        // The text only grows; it is never cleared, so standardOutput() holds everything read
        // since start.
        m_stdoutText.append(buffer, static_cast<size_t>(n));
    }
}

bool TakDaemonProcess::running() {
    // Once the status is recorded, waitpid is not called again for this pid.
    if (m_pid <= 0 || m_status) return false;
    int status = 0;
    // With WNOHANG, 0 means the daemon still runs; its pid means it has ended, and its status is
    // kept for waitForExit.
    pid_t const r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_status = status;
        return false;
    }
    return r == 0;
}

long TakDaemonProcess::statusField(const std::string& name) const {
    if (m_pid <= 0 || m_status) return -1;
    // Reads the figure only while the daemon is not yet reaped; after that, it returns -1 without
    // looking.
    return TakProcessFigures::statusKiB(m_pid, name).value_or(-1);
}

bool TakDaemonProcess::sendSignal(int sig) {
    // running() first reaps a daemon that has ended, so no signal goes to a pid already reaped.
    if (!running()) return false;
    return kill(m_pid, sig) == 0;
}

namespace {

// Milliseconds from now to the deadline, at least 0.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The upper bound keeps the value within int for poll; e.g. a deadline 1.5 s away gives 1500.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Reads and forgets the inotify events that have arrived.
void drainEvents(int fd) {
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so the loop stops once no event is left and read fails.
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

std::optional<int> TakDaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // Each pass reaps through running(). poll on the pidfd wakes when the daemon ends or the time
    // left runs out, and an interrupted poll just loops.
    while (running()) {
        int const left = millisecondsUntil(deadline);
        if (left == 0) return std::nullopt;
        pollfd ended{m_pidfd, POLLIN, 0};
        // Without a pidfd (it could not be opened: the test has failed already), a short pause.
        if (m_pidfd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        } else if (poll(&ended, 1, left) < 0 && errno != EINTR) {
            return std::nullopt;
        }
    }
    // Set by running(); it stays none when running() was false without reaping, as before start().
    return m_status;
}

bool TakDaemonProcess::waitForText(const std::string& text, std::chrono::milliseconds timeout,
                                   bool inLog) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // Changes of the files in the working directory (stdout.txt, a log directory made there)
    // and in the log directory, once it exists.
    int const watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    uint32_t const changes = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
    if (watch >= 0) inotify_add_watch(watch, m_workDir.c_str(), changes);
    bool logDirWatched = false;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } const closer{watch};
    for (;;) {
        if (watch >= 0 && !logDirWatched) {
            // Retried on each pass until it succeeds, since the log directory may appear only
            // after the daemon starts.
            logDirWatched = inotify_add_watch(watch, logDir().c_str(), changes) >= 0;
        }
        // alive is taken before the text is read, so text written just before the daemon ended is
        // still found once before false is returned.
        bool const alive = running();
        if (!inLog && m_stdoutPipe >= 0) readStandardOutput();
        // The log text is all log files joined in order, reread from disk on every pass.
        if ((inLog ? logText() : standardOutput()).find(text) != std::string::npos) return true;
        int const left = millisecondsUntil(deadline);
        if (!alive || left == 0) return false;
        std::array<pollfd, 3> fds{
            {{watch, POLLIN, 0}, {m_pidfd, POLLIN, 0}, {!inLog ? m_stdoutPipe : -1, POLLIN, 0}}};
        // Without the watch (inotify refused) or before the log directory exists, look again
        // after at most 50 ms; poll() skips the negative descriptors.
        int const wait = (watch >= 0 && (logDirWatched || !inLog)) ? left : std::min(left, 50);
        // An event, new output or the daemon's end only causes another look; the inotify events
        // themselves are discarded.
        if (poll(fds.data(), fds.size(), wait) > 0 && watch >= 0) drainEvents(watch);
    }
}

bool TakDaemonProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return waitForText(text, timeout, false);
}

bool TakDaemonProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    return waitForText(text, timeout, true);
}

std::string TakDaemonProcess::standardOutput() const {
    // Piped output is what has been read so far, not what still waits in the pipe; otherwise
    // stdout.txt is reread on each call.
    return m_stdoutPipe >= 0 ? m_stdoutText : readAll(m_workDir / "stdout.txt");
}

std::string TakDaemonProcess::standardError() const { return readAll(m_workDir / "stderr.txt"); }

std::vector<fs::path> TakDaemonProcess::logFiles() const {
    struct File {
        std::string stem;
        long number;
        fs::path path;
    };
    std::vector<File> files;
    std::error_code ec;
    // A missing log directory sets ec and gives no files rather than throwing.
    for (fs::directory_iterator it(logDir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        long const number = logFileNumber(name);
        if (number < 0 || !it->is_regular_file()) continue;
        // Cuts at the dot before the number: e.g. "run.7.txt" gives stem "run" and number 7.
        std::string const stem = name.substr(0, name.rfind('.', name.size() - 5));
        files.push_back({stem, number, it->path()});
    }
    // The start-up time stamp orders the runs, the number the files of one run.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
        return a.stem != b.stem ? a.stem < b.stem : a.number < b.number;
    });
    std::vector<fs::path> paths;
    for (const auto& f : files) paths.push_back(f.path);
    return paths;
}

std::vector<std::string> TakDaemonProcess::auditLines() const {
    std::string const text = readAll(logDir() / "audit.log");
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text up to the last '\n' is split; for "a\nb\nc" the lines are "a" and "b".
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string TakDaemonProcess::logText() const {
    std::string text;
    for (const auto& file : logFiles()) text += readAll(file);
    return text;
}
