/*
 * Writes formatted log records to numbered files named from the directory, the file name and N
 * (NAME.N.txt), buffering text in m_buffer with each record's end offset in m_ends. A record above
 * WARN, or a buffer reaching the byte threshold, flushes it; the flush timer in flushIfDue does
 * the same, and a byte count past the roll size opens the next number. When a file cannot be
 * opened or written, the descriptor is released, further records are counted in m_dropped, and
 * retryIfDue reopens the same number after the reopen interval. resumed then writes a note with
 * the dropped count, and deleteOldFiles prunes matching files beyond the newest keep.
 */
#include "log/TakNanoFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/TakComUtil.h"
#include "log/TakNanolog.h"

namespace TakNanolog {

namespace fs = std::filesystem;

// Closes the held descriptor, if any, before taking fd, so the writer never holds two at once.
void FileWriter::Descriptor::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

FileWriter::FileWriter(std::string const& log_directory, std::string const& log_file_name,
                       uint32_t roll_size_bytes, std::chrono::milliseconds reopen_interval)
    : m_log_file_roll_size_bytes(roll_size_bytes),
      m_name(log_directory + log_file_name),
      m_first_file(log_file_name + ".1.txt"),
      m_keep_files(m_logConfigPtr->keepFiles),
      m_log_directory(log_directory),
      m_flush_interval_sec(m_logConfigPtr->flushIntervalSec),
      m_flush_threshold_bytes(static_cast<uint64_t>(m_logConfigPtr->flushThresholdKb) * 1024),
      m_reopen_interval(reopen_interval) {
    // roll_file opens the first file and prunes old files, sparing m_first_file; it also sets the
    // initial m_bytes_written.
    roll_file();
    m_last_flush = std::chrono::steady_clock::now();
}

FileWriter::~FileWriter() { close(); }

std::string FileWriter::fileName(uint32_t number) const {
    return m_name + "." + std::to_string(number) + ".txt";
}

std::string FileWriter::currentFileName() const { return fileName(m_file_number.load()); }

void FileWriter::failed(std::string const& what, int error) {
    m_fd.reset();
    m_last_open_attempt = std::chrono::steady_clock::now();
    // Only the first failure is reported on standard error; resumed clears the flag and reports
    // the reopened file.
    if (m_failure_reported) return;
    std::cerr << what << ": " << std::strerror(error)
              << "; log records are dropped until it can be written" << std::endl;
    m_failure_reported = true;
}

void FileWriter::drop(uint64_t records) {
    m_dropped += records;
    logCounters.fileDropped.fetch_add(records, std::memory_order_relaxed);
}

bool FileWriter::open(uint32_t number, bool go_on) {
    m_fd.reset();
    m_file_number.store(number);
    std::string const file_name = fileName(number);
    m_last_open_attempt = std::chrono::steady_clock::now();
    // go_on appends to an existing file (a retry under the same number); a fresh roll truncates
    // instead.
    int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | (go_on ? O_APPEND : O_TRUNC);
    int fd = ::open(file_name.c_str(), flags, 0666);
    if (fd < 0 && errno == ENOENT) {
        // The directory has gone (removed by hand, a file system unmounted under it).
        std::error_code ec;
        fs::create_directories(m_log_directory, ec);
        fd = ::open(file_name.c_str(), flags, 0666);
    }
    if (fd < 0) {
        int const error = errno;
        // A failed fresh open marks the number so that roll_file tries that number again rather
        // than skipping it.
        if (!go_on) m_open_failed = true;
        failed("log file cannot be opened: " + file_name, error);
        return false;
    }
    m_fd.reset(fd);
    m_open_failed = false;
    struct stat st {};
    // Only an appended file has a size to continue from; a truncated one counts as empty.
    off_t const size = go_on && ::fstat(fd, &st) == 0 ? st.st_size : 0;
    // m_torn says the last byte written was not a line break. Prepending one shifts every end
    // offset by one, so writeOut still counts whole records correctly.
    if (size == 0) {
        m_torn = false;
    } else if (m_torn) {
        // Half a record ends the file: the text goes on after a line break.
        m_buffer.insert(0, 1, '\n');
        for (size_t& end : m_ends) ++end;
    }
    // The byte count includes pending text, so the roll check compares against what the file will
    // hold once flushed.
    m_bytes_written = static_cast<int64_t>(size) + static_cast<int64_t>(m_buffer.size());
    return true;
}

bool FileWriter::writeOut() {
    if (m_buffer.empty()) return m_fd.valid();
    size_t done = 0;
    int error = 0;
    // A write that returns zero is taken as EIO, so the loop cannot spin without progress.
    while (m_fd.valid() && done < m_buffer.size()) {
        ssize_t const n = ::write(m_fd.get(), m_buffer.data() + done, m_buffer.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : EIO;
            break;
        }
    }
    if (!m_fd.valid()) error = EBADF;
    // Counts records whose end offset is at most done: ends {10,25,40} with done 30 gives 2
    // complete, and the third is dropped on error.
    size_t const complete =
        static_cast<size_t>(std::upper_bound(m_ends.begin(), m_ends.end(), done) - m_ends.begin());
    logCounters.written.fetch_add(complete, std::memory_order_relaxed);
    if (done > 0) m_torn = m_buffer[done - 1] != '\n';
    if (error != 0) drop(m_ends.size() - complete);
    // The buffer is cleared even on failure; the unwritten tail is already counted as dropped.
    m_buffer.clear();
    m_ends.clear();
    if (error == 0) return true;
    failed("log file cannot be written: " + currentFileName(), error);
    return false;
}

bool FileWriter::retryIfDue() {
    if (std::chrono::steady_clock::now() - m_last_open_attempt < m_reopen_interval) return false;
    // Reopens the same number in append mode, so a retry continues the file instead of truncating
    // it.
    return open(m_file_number.load(), true) && resumed();
}

bool FileWriter::resumed() {
    uint64_t const dropped = m_dropped;
    if (dropped > 0) {
        TakNanoLogLine note(LogLevel::INFO, __FILE__, __func__, __LINE__);
        note << "log records dropped while the log file could not be written:" << dropped;
        std::string_view const text = m_note_text.format(note);
        // Not among m_ends: should it fail too, it is not one more dropped record.
        m_buffer.append(text);
        m_bytes_written += static_cast<int64_t>(text.size());
    }
    if (!writeOut()) return false;
    // The note is not in m_ends, so writeOut did not count it; it is counted here once written.
    if (dropped > 0) logCounters.written.fetch_add(1, std::memory_order_relaxed);
    m_dropped = 0;
    if (m_failure_reported) {
        std::cerr << "log file opened: " << currentFileName() << std::endl;
        m_failure_reported = false;
    }
    m_last_flush = std::chrono::steady_clock::now();
    return true;
}

void FileWriter::flush() {
    writeOut();
    m_last_flush = std::chrono::steady_clock::now();
}

void FileWriter::closeFile() {
    if (m_fd.valid()) flush();
    m_fd.reset();
}

void FileWriter::close() {
    closeFile();
    if (m_dropped > 0) {
        // Not to be told in the file any more.
        std::cerr << "log records dropped while the log file could not be written: " << m_dropped
                  << std::endl;
        m_dropped = 0;
    }
}

void FileWriter::roll_file() {
    // Checked before closing, so pending text goes to a recreated file and not to an unlinked one.
    replaceIfRemoved();
    closeFile();
    // A file that could not be opened is tried again under its own number.
    uint32_t const number = m_open_failed ? m_file_number.load() : m_file_number.load() + 1;
    // Nothing new in the directory when it fails: no clean-up.
    if (!open(number, false)) return;
    // After an earlier failure, the new file starts with the dropped-records note.
    if (m_failure_reported) resumed();
    deleteLogFile(m_log_directory, static_cast<int>(m_keep_files), m_first_file);
}

void FileWriter::write(TakNanoLogLine& logline) { write(m_text.format(logline), logline.level()); }

void FileWriter::write(std::string_view text, uint8_t level) {
    // With no file, a record is dropped unless the reopen interval has passed and the reopen
    // succeeds.
    if (!m_fd.valid() && !retryIfDue()) {
        drop(1);
        return;
    }
    m_buffer.append(text.data(), text.size());
    m_ends.push_back(m_buffer.size());
    m_bytes_written += static_cast<int64_t>(text.size());
    if (level > static_cast<uint8_t>(LogLevel::WARN) ||
        m_buffer.size() >= m_flush_threshold_bytes) {
        flush();
    }
    // A failed flush releases the descriptor, so no roll is attempted until the file is back.
    if (m_fd.valid() && m_bytes_written > static_cast<int64_t>(m_log_file_roll_size_bytes)) {
        roll_file();
    }
}

void FileWriter::flushIfDue() {
    if (!m_fd.valid()) {
        retryIfDue();
        return;
    }
    auto const since = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - m_last_flush);
    // Elapsed time is truncated to whole seconds before comparison with the interval.
    if (static_cast<uint64_t>(since.count()) < m_flush_interval_sec) return;
    replaceIfRemoved();
    flush();
}

void FileWriter::replaceIfRemoved() {
    struct stat st {};
    // st_nlink 0 means the open file has no name left; the check runs only when there is pending
    // text to write.
    if (m_buffer.empty() || !m_fd.valid() || ::fstat(m_fd.get(), &st) != 0 || st.st_nlink != 0) {
        return;
    }
    // The file was deleted (alone or with its directory): what is written to it now would only
    // take disk space that nobody sees. The same name again, from empty.
    std::cerr << "log file was removed, created again: " << currentFileName() << std::endl;
    if (!open(m_file_number.load(), true)) {
        // If the name cannot be recreated, the pending records are counted as dropped and
        // discarded.
        drop(m_ends.size());
        m_buffer.clear();
        m_ends.clear();
    }
}

bool FileWriter::isLogFileName(std::string_view name) {
    // NAME.log.N.txt, N a number: what this writer names its files.
    static constexpr std::string_view kSuffix = ".txt";
    static constexpr std::string_view kInfix = ".log.";
    // "a.log.12.txt" passes: the digits are "12" and the stem is "a.log.". ".log.3.txt" fails,
    // since its stem is exactly ".log.".
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    std::string_view const rest = name.substr(0, name.size() - kSuffix.size());
    size_t const dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    for (char c : rest.substr(dot + 1)) {
        if (c < '0' || c > '9') return false;
    }
    std::string_view const stem = rest.substr(0, dot + 1);
    return stem.size() > kInfix.size() && stem.substr(stem.size() - kInfix.size()) == kInfix;
}

bool FileWriter::deleteLogFile(std::string const& dir, int const& keep, std::string const& spare) {
    // Only file names accepted by isLogFileName are candidates for deletion.
    std::error_code const ec = deleteOldFiles(dir, keep, isLogFileName, spare);
    if (!ec) return true;
    std::cerr << "log directory cannot be listed: " << dir << ": " << ec.message() << std::endl;
    return false;
}

std::error_code FileWriter::deleteOldFiles(std::string const& dir, int keep,
                                           std::function<bool(std::string_view)> const& ours,
                                           std::string const& spare) {
    struct Entry {
        int seconds;
        fs::file_time_type exact;
        fs::path path;
    };
    std::vector<Entry> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec;
    for (fs::directory_iterator const end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // Per-entry errors skip the check or leave a default time; they do not abort the listing.
        if (it->is_directory(entry_ec)) continue;
        // Only our files: whatever else lives in the directory is not ours to delete.
        if (!ours(it->path().filename().string())) continue;
        std::string const path = it->path().string();
        auto const exact = fs::last_write_time(it->path(), entry_ec);
        files.push_back({TakComUtil::getFilemodifyTime(path), exact, it->path()});
    }
    // Newest first; equal seconds are ordered by the exact time, so a file created just now is
    // never taken for an old one.
    std::sort(files.begin(), files.end(), [](Entry const& a, Entry const& b) {
        if (a.seconds != b.seconds) return a.seconds > b.seconds;
        return a.exact > b.exact;
    });
    // A negative keep is taken as 0. With keep 30 and 35 files, the five oldest are removed,
    // except spare.
    for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < files.size(); ++i) {
        if (!spare.empty() && files[i].path.filename() == spare) continue;
        std::error_code remove_ec;
        fs::remove(files[i].path, remove_ec);  // a file already gone is no error
    }
    return {};
}

}  // namespace TakNanolog
