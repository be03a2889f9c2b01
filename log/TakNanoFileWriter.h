#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "log/TakNanoLogLine.h"
#include "log/TakNanoRecordText.h"

namespace TakNanolog {

// Turns records into text in the current log file; flushes by time and size, starts a new file
// once the current one passes the roll size and keeps the directory down to the newest files,
// and the first file of its own (number 1, which holds the daemon's start-up record) however
// many files came after it.
// The text is collected in a buffer and written with write(2), so that every failure of the
// file is seen where it happens. Used by the writer thread only.
//
// A file that cannot be opened or written (a full or failing disk, a directory removed) never
// holds the writer up: the failure is reported on standard error once, the records that did not
// reach the file and those that come while it fails are dropped and counted
// (logCounters.fileDropped), and no system call is made for them. Every reopen_interval, at the
// next record or when the writer has caught up, the file is opened again under the same number
// (created again, with its directory, when it has gone) and written from its end, after a line
// break if a failed write left half a record there. The first text written then is an INFO
// record with the number of records dropped.
class FileWriter {
public:
    static constexpr std::chrono::milliseconds kReopenInterval{5000};

    FileWriter(std::string const& log_directory, std::string const& log_file_name,
               uint32_t roll_size_bytes,
               std::chrono::milliseconds reopen_interval = kReopenInterval);
    ~FileWriter();
    FileWriter(FileWriter const&) = delete;
    FileWriter& operator=(FileWriter const&) = delete;

    void write(TakNanoLogLine& logline);
    // Writes a record's text (as RecordText formats it); a record above WARN is flushed at once.
    void write(std::string_view text, uint8_t level);
    // Flushes if the flush interval has passed since the last flush: the writer has caught up.
    // A file removed meanwhile is created again first (the records would go nowhere), and a
    // failed file is retried when its time has come.
    void flushIfDue();
    // Flushes and closes the current file.
    void close();
    void roll_file();

    // Deletes every log file of dir (a name isLogFileName takes) after the `keep` newest ones (by
    // modification time), except the file named spare (a name in dir, not a path), which stays
    // whatever its age: there are then at most keep + 1 log files. Anything else in dir stays.
    // Never throws; reports a failed scan on standard error and returns false.
    static bool deleteLogFile(std::string const& dir, int const& keep,
                              std::string const& spare = {});
    // The same for the files of dir whose names ours takes (other files that roll beside the
    // log, such as the console's audit trail), saying nothing: the error of a failed scan.
    static std::error_code deleteOldFiles(std::string const& dir, int keep,
                                          std::function<bool(std::string_view)> const& ours,
                                          std::string const& spare = {});
    // Whether name is that of a log file as this writer names them: NAME.log.N.txt.
    static bool isLogFileName(std::string_view name);

    // The file written now, or the one being retried. Any thread.
    std::string currentFileName() const;
    bool isOpen() const { return m_fd.valid(); }
    // Records dropped since the file last failed, not reported in it yet.
    uint64_t unreportedDrops() const { return m_dropped; }

private:
    // Owns a file descriptor.
    class Descriptor {
    public:
        Descriptor() = default;
        ~Descriptor() { reset(); }
        Descriptor(Descriptor const&) = delete;
        Descriptor& operator=(Descriptor const&) = delete;
        int get() const { return m_fd; }
        bool valid() const { return m_fd >= 0; }
        void reset(int fd = -1);

    private:
        int m_fd = -1;
    };

    // Opens file `number`: a new one, or, to go on after a failure, the existing one at its end
    // (created when missing, with the directory). False, with the failure reported, if it does
    // not open; nothing can be written then.
    bool open(uint32_t number, bool go_on);
    // Writes the buffer out. On failure, what did not reach the file is dropped, the file closed
    // and the failure reported; false.
    bool writeOut();
    // Tries the failed file again if the time for that has come; true when it is writable again
    // and has been told how many records were dropped.
    bool retryIfDue();
    // After an open that ends a failure: writes the record of the dropped ones; false if that
    // fails too.
    bool resumed();
    // Moves the buffered text to a new file of the same name when the current one was deleted.
    void replaceIfRemoved();
    void flush();
    void closeFile();
    void failed(std::string const& what, int error);
    void drop(uint64_t records);
    std::string fileName(uint32_t number) const;

    std::atomic<uint32_t> m_file_number{0};
    int64_t m_bytes_written = 0;  // in the current file, the buffered text included
    uint32_t const m_log_file_roll_size_bytes;
    std::string const m_name;
    // The name (in the directory) of this writer's first file: never deleted by its clean-ups.
    std::string const m_first_file;
    Descriptor m_fd;
    std::string m_buffer;        // text not written to the file yet
    std::vector<size_t> m_ends;  // end offset in m_buffer of each record in it
    uint64_t m_keep_files;
    std::string const m_log_directory;
    uint32_t m_flush_interval_sec;
    std::chrono::steady_clock::time_point m_last_flush;
    uint64_t m_flush_threshold_bytes;
    std::chrono::milliseconds const m_reopen_interval;
    // The current number has never opened: a roll tries it again rather than the next one.
    bool m_open_failed = false;
    bool m_failure_reported = false;
    // The current file ends inside a record (a write failed in the middle of one).
    bool m_torn = false;
    uint64_t m_dropped = 0;
    std::chrono::steady_clock::time_point m_last_open_attempt;
    RecordText m_text;       // for write(TakNanoLogLine&)
    RecordText m_note_text;  // for the record of the dropped ones
};

}  // namespace TakNanolog
