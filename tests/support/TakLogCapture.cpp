/*
 * Routes every log record into one process-wide buffer while a TakLogCapture lives, so tests can
 * read it, count matches in it and wait on it. The first constructor installs the logger's echo
 * callback and sets loglevel to 0, once per process. The callback appends a record under the
 * sink's mutex only while active is set, and then wakes any waiters. The constructor clears the
 * buffer and activates it; the destructor optionally prints it, deactivates it and clears it.
 * Records logged between two instances are therefore dropped.
 */
#include "support/TakLogCapture.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "log/TakNanolog.h"

namespace {

struct Sink {
    std::mutex mutex;
    std::condition_variable cond;
    bool active = false;               // guarded by mutex
    std::vector<std::string> records;  // guarded by mutex
};

Sink& sink() {
    // Never destroyed: logging threads may outlive the test's statics.
    static Sink& s = *new Sink;
    return s;
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        TakNanolog::loglevel.store(0);
        TakNanolog::m_callback = [](std::string text) {
            Sink& s = sink();
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                // A record that arrives while no capture lives is dropped here, so the next
                // instance starts empty.
                if (!s.active) return;
                s.records.push_back(std::move(text));
            }
            // The notification is sent after the lock is released, so a woken waitFor can take the
            // mutex at once.
            s.cond.notify_all();
        };
    });
}

}  // namespace

TakLogCapture::TakLogCapture() {
    installOnce();
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.clear();
    s.active = true;
}

TakLogCapture::~TakLogCapture() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (std::getenv("TAK_TEST_SHOW_LOG") != nullptr) {
        for (const auto& record : s.records) std::cerr << record;
    }
    s.active = false;
    s.records.clear();
}

std::vector<std::string> TakLogCapture::records() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns a copy taken under the lock, so callers can iterate over it while logging threads
    // keep appending.
    return s.records;
}

std::string TakLogCapture::text() {
    std::string out;
    // Each record is followed by one newline.
    for (const auto& record : records()) out.append(record).push_back('\n');
    return out;
}

size_t TakLogCapture::count(std::string_view text, std::string_view also) {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t n = 0;
    for (const auto& record : s.records) {
        // An empty also matches every record, and so does an empty text, because find of an empty
        // view returns 0.
        if (record.find(text) != std::string::npos &&
            (also.empty() || record.find(also) != std::string::npos)) {
            ++n;
        }
    }
    return n;
}

bool TakLogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
    Sink& s = sink();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The predicate rescans every record, including those logged before the call, so a record that
    // is already there makes it return true at once; it returns false only when timeout passes
    // with no match.
    return s.cond.wait_for(lock, timeout, [&] {
        for (const auto& record : s.records) {
            if (record.find(text) != std::string::npos) return true;
        }
        return false;
    });
}

void TakLogCapture::clear() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.clear();
}
