/*
 * A durable queue of records, kept as a directory of segment files that are named by the sequence
 * number of their first record. open takes an exclusive flock on the LOCK file. recover scans the
 * segments, quarantines damaged stretches, cuts a torn tail and sets the counters. start launches
 * the spool thread. append encodes a record into m_unwritten under m_mutex. The thread writes
 * those records in batches with fdatasync, runs their onDurable callbacks, then reads durable
 * records from a cursor and hands them to the sink within windowBytes. applied advances
 * m_appliedSeq, which releases owners' byte charges and lets trim delete segments that are fully
 * read and done with. m_segments, the cursor and the file descriptors belong to the thread after
 * recover.
 */
#include "comm-serd/spool/TakSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "comm-serd/spool/TakSpoolFigures.h"
#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakSyncPoint.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"

namespace fs = std::filesystem;
using TakSpoolFormat::EParse;

namespace {

// After a refused write, the thread waits this long before trying again, unless trim frees space
// first.
constexpr auto kDiskRetry = std::chrono::seconds(1);
constexpr const char* kLockName = "LOCK";
constexpr const char* kIdentityName = "IDENTITY";
constexpr const char* kQuarantineName = "quarantine";

std::string errnoText(int err) { return std::string(std::strerror(err)); }

// Moves all size bytes at offset with op (pwrite or pread), going on after a short transfer;
// false with errno set. A transfer of nothing (the file ends earlier) is EIO.
template <typename Buffer, typename Op>
bool transferAll(int fd, Buffer data, size_t size, uint64_t offset, Op op) {
    // Example: 10 bytes to write with the first call moving 4. data, offset and the remaining size
    // advance by 4, and the loop asks for the last 6.
    while (size > 0) {
        ssize_t const n = op(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            // An interrupted call moved nothing, so it is simply repeated.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size, uint64_t offset) {
    return transferAll(fd, data, size, offset, ::pwrite);
}

bool readAll(int fd, char* data, size_t size, uint64_t offset) {
    return transferAll(fd, data, size, offset, ::pread);
}

// fsync on a directory makes a file created or renamed in it durable.
bool syncDir(const std::string& dir) {
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes a whole file durably: to a temporary name, synced, renamed over path, directory synced.
bool writeFileDurably(const std::string& dir, const std::string& name, std::string_view data) {
    // The temporary name sits in the same directory, so the rename below replaces path in one
    // step. A crash before the rename leaves the old file whole.
    std::string const path = dir + "/" + name;
    std::string const tmp = path + ".tmp";
    // O_TRUNC overwrites a .tmp left by an earlier crash. recover also removes such leftovers.
    int const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data.data(), data.size(), 0) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0 && syncDir(dir);
    // If the rename already succeeded, the .tmp no longer exists and this unlink fails with no
    // effect.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// The size comes from fstat, so a file that shrinks while it is read ends the read with EIO.
bool readFile(const std::string& path, std::string* out) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        ok = readAll(fd, out->data(), out->size(), 0);
    }
    ::close(fd);
    return ok;
}

// Used to record the fdatasync time in microseconds.
uint64_t micros(std::chrono::steady_clock::duration d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// The directory kept here has already had its trailing slashes removed by open.
TakSpool::TakSpool(const STOptions& options) : m_options(options), m_dir(options.dir) {}

// Trailing slashes are dropped, but a lone "/" is kept: "/var/spool//" becomes "/var/spool". Only
// the lock is taken here; recover is a separate step.
std::shared_ptr<TakSpool> TakSpool::open(const STOptions& options, std::string* error) {
    std::string dir = options.dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    STOptions normalised = options;
    normalised.dir = dir;
    std::shared_ptr<TakSpool> spool(new TakSpool(normalised));
    std::string why;
    if (!spool->lock(&why)) {
        if (error) *error = why;
        return nullptr;
    }
    return spool;
}

// stop joins the thread before its descriptors are closed, because the thread writes and reads
// through them.
TakSpool::~TakSpool() {
    stop();
    if (m_activeFd >= 0) ::close(m_activeFd);
    if (m_readFd >= 0) ::close(m_readFd);
    if (m_lockFd >= 0) ::close(m_lockFd);  // releases the lock
}

// ---- opening ------------------------------------------------------------------------------

bool TakSpool::lock(std::string* error) {
    // An empty directory setting is refused before any file is touched.
    if (m_dir.empty()) {
        *error = "no spool directory is configured";
        return false;
    }
    std::error_code ec;
    // Owner-only permissions are set only on a directory created here. An existing directory keeps
    // its own, and an error from setting them is ignored.
    if (!fs::is_directory(m_dir, ec)) {
        fs::create_directories(m_dir, ec);
        if (ec) {
            *error = "cannot create the spool directory " + m_dir + ": " + ec.message();
            return false;
        }
        fs::permissions(m_dir, fs::perms::owner_all, ec);
    }
    std::string const lockPath = m_dir + "/" + kLockName;
    // The file is opened without O_TRUNC so that the holder's pid can still be read when the lock
    // is refused.
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        *error = "cannot open " + lockPath + ": " + errnoText(errno);
        return false;
    }
    // LOCK_NB makes a second process fail at once instead of waiting for the holder.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        int const err = errno;
        std::string holder;
        char pid[32] = {};
        // The holder's pid is read only to name it in the message, trimmed of the newline it was
        // written with.
        if (::pread(m_lockFd, pid, sizeof pid - 1, 0) > 0) holder = std::string(pid);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
            holder.pop_back();
        }
        *error = err == EWOULDBLOCK
                     ? "the spool directory " + m_dir + " is in use by another process" +
                           (holder.empty() ? std::string() : " (pid " + holder + ")")
                     : "cannot lock " + lockPath + ": " + errnoText(err);
        ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    // Once the lock is held, the old pid is replaced by this process's pid.
    std::string const self = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_lockFd, 0) != 0 || !writeAll(m_lockFd, self.data(), self.size(), 0)) {
        // Only a hint for an operator; the lock itself holds.
    }
    return true;
}

// Must come after open and before start. It rebuilds m_segments, m_recovery and the counters from
// what is on disk.
bool TakSpool::recover(std::string* error) {
    std::error_code ec;

    // Segments, oldest first; leftovers of an interrupted rewrite go.
    for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
        std::string const name = entry.path().filename().string();
        uint64_t first = 0;
        // m_segments is keyed by each segment's first sequence number, so iterating it goes oldest
        // first. Each segment's size and lastSeq are filled in by recoverSegment.
        if (TakSpoolFormat::parseSegmentName(name, &first) && entry.is_regular_file(ec)) {
            m_segments[first] = Segment{first, 0, 0};
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            fs::remove(entry.path(), ec);
        }
    }
    // Any error code left by the scan stops recovery.
    if (ec) {
        *error = "cannot read the spool directory " + m_dir + ": " + ec.message();
        return false;
    }
    // The stored identity is reused only if there are segments whose numbering it labels.
    if (!readIdentity(!m_segments.empty(), error)) return false;

    // Numbering is checked from the oldest segment's first number, or from 1 when there is none.
    uint64_t expected = m_segments.empty() ? 1 : m_segments.begin()->first;
    bool afterDamage = false;
    for (auto it = m_segments.begin(); it != m_segments.end();) {
        // Only the last segment may end in a torn write. Damage elsewhere is quarantined rather
        // than cut off.
        bool const last = std::next(it) == m_segments.end();
        if (!recoverSegment(it->second, last, &expected, &afterDamage, error)) return false;
        // Example: segments 1, 51 and 90 where 51 holds no intact record. Segment 51 is deleted,
        // and segment 90, the last, stays even if it is empty.
        if (!last && it->second.lastSeq == 0) {
            // Nothing left in it: not the active one, so it goes.
            fs::remove(m_dir + "/" + TakSpoolFormat::segmentName(it->first), ec);
            it = m_segments.erase(it);
            continue;
        }
        ++it;
    }

    // Example: the records run to 99 and the last segment is named 100 but empty. Then next is
    // 100, so the next append fits the active segment's name.
    uint64_t next = expected;
    if (!m_segments.empty()) next = std::max(next, m_segments.rbegin()->first);
    // openActiveSegment also enters the new segment into m_segments, so m_segments.begin() below
    // always exists.
    if (m_segments.empty()) {
        if (!openActiveSegment(next)) {
            *error = "cannot create a segment in " + m_dir + ": " + errnoText(errno);
            return false;
        }
    } else {
        std::string const path =
            m_dir + "/" + TakSpoolFormat::segmentName(m_segments.rbegin()->first);
        // The active segment is written with pwrite at its recorded size, not by appending, so
        // O_APPEND is not used.
        m_activeFd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_activeFd < 0) {
            *error = "cannot open " + path + ": " + errnoText(errno);
            return false;
        }
    }
    // Every record that survived is handed to the sink again from the start.
    m_cursorSegment = m_segments.begin()->first;
    m_cursorOffset = 0;
    {
        TakLockGuard lock(m_mutex);
        m_nextSeq = next;
        m_pendingRecords = m_recovery.records;
        m_pendingBytes = m_recovery.bytes;
        // Everything before the first record found is done with.
        m_appliedSeq = m_segments.begin()->first - 1;
        publish();
    }
    TakSpoolFigures& metrics = TakSpoolFigures::instance();
    metrics.replayed.add(m_recovery.records);
    metrics.quarantined.add(m_recovery.quarantinedRanges);
    return true;
}

// A stored identity is accepted only if, once trailing newlines and spaces are removed, it is 1 to
// 64 alphanumeric characters.
bool TakSpool::readIdentity(bool haveSegments, std::string* error) {
    std::string text;
    if (haveSegments && readFile(m_dir + "/" + kIdentityName, &text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty() && text.size() <= 64 &&
            std::all_of(text.begin(), text.end(),
                        [](unsigned char c) { return std::isalnum(c); })) {
            m_identity = text;
            return true;
        }
    }
    // A new spool, or one whose records are gone: a new identity, so that the numbering that
    // starts again is never taken for records already stored under the old one.
    m_identity = TakComUtil::generateUUID();
    m_recovery.newIdentity = true;
    if (!writeFileDurably(m_dir, kIdentityName, m_identity + "\n")) {
        *error = "cannot write " + m_dir + "/" + kIdentityName + ": " + errnoText(errno);
        return false;
    }
    return true;
}

// The bytes are written durably under quarantine/what. Either way the caller goes on without them;
// the result only changes the log line and the return value.
bool TakSpool::quarantine(const std::string& what, std::string_view bytes) {
    std::string const dir = m_dir + "/" + kQuarantineName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool const ok = !ec && writeFileDurably(dir, what, bytes);
    if (ok) {
        TAK_LOG_ERROR("spool: damaged or refused data moved to quarantine:"
                      << dir + "/" + what << "bytes:" << static_cast<uint64_t>(bytes.size()));
    } else {
        TAK_LOG_ERROR("spool: damaged or refused data could not be kept in quarantine, dropped:"
                      << dir + "/" + what << "bytes:" << static_cast<uint64_t>(bytes.size()));
    }
    return ok;
}

// Reads the whole segment and parses it frame by frame, noting runs of intact frames. Damaged
// stretches are quarantined and the segment is rewritten from the intact runs; a torn tail on the
// last segment is cut off instead. expectedSeq and afterDamage carry over from one segment to the
// next.
bool TakSpool::recoverSegment(Segment& segment, bool last, uint64_t* expectedSeq,
                              bool* afterDamageAcross, std::string* error) {
    std::string const name = TakSpoolFormat::segmentName(segment.firstSeq);
    std::string const path = m_dir + "/" + name;
    std::string bytes;
    if (!readFile(path, &bytes)) {
        *error = "cannot read " + path + ": " + errnoText(errno);
        return false;
    }
    std::string_view const all(bytes);
    std::vector<std::pair<size_t, size_t>> kept;  // intact frames, as runs of offset and length
    size_t offset = 0;
    size_t cutAt = all.size();  // where the segment ends once recovered (a torn tail cut off)
    bool rewrite = false;
    // A quarantined stretch explains the numbers missing after it.
    bool& afterDamage = *afterDamageAcross;
    while (offset < all.size()) {
        TakSpoolFormat::STRecord record;
        size_t frame = 0;
        EParse status = TakSpoolFormat::parse(all.substr(offset), &record, &frame);
        // Example: expected 11, a frame numbered 9. It is treated as damage, because a number can
        // only rise.
        if (status == EParse::Record && record.seq < *expectedSeq) {
            status = EParse::Corrupt;  // an old or repeated frame where a newer one belongs
        }
        if (status == EParse::Record) {
            // A gap right after quarantined bytes is assumed to be those bytes' records and is not
            // counted as missing.
            if (record.seq > *expectedSeq && afterDamage) {
                // The numbers skipped were in the damaged stretch just quarantined.
            } else if (record.seq > *expectedSeq) {
                // Example: expected 11, record 15. Four records, 11 to 14, are counted and logged
                // as missing.
                uint64_t const missing = record.seq - *expectedSeq;
                m_recovery.missingRecords += missing;
                TAK_LOG_ERROR("spool: records missing (a segment was lost):"
                              << "from:" << *expectedSeq << "to:" << record.seq - 1
                              << "records:" << missing);
            }
            afterDamage = false;
            *expectedSeq = record.seq + 1;
            segment.lastSeq = record.seq;
            ++m_recovery.records;
            m_recovery.bytes += frame;
            // Neighbouring frames extend one run, so an undamaged segment ends up as a single run.
            if (!kept.empty() && kept.back().first + kept.back().second == offset) {
                kept.back().second += frame;
            } else {
                kept.emplace_back(offset, frame);
            }
            offset += frame;
            continue;
        }
        // resync gives the distance to where parsing can go on, or npos if there is no such place.
        size_t const next = TakSpoolFormat::resync(all.substr(offset), *expectedSeq);
        // Only the last segment treats an unparseable end as torn. In any other segment the same
        // bytes are damage.
        if (next == std::string_view::npos && last) {
            // Cut off by a crash or power cut while it was written: never answered.
            m_recovery.tornBytes += all.size() - offset;
            TAK_LOG_WARN("spool: torn end of the last segment discarded (never answered):"
                         << path << "bytes:" << static_cast<uint64_t>(all.size() - offset));
            cutAt = offset;
            break;
        }
        // With no resync point, damage in an earlier segment runs to the segment's end and is
        // quarantined whole.
        size_t const end = next == std::string_view::npos ? all.size() : offset + next;
        quarantine(name + "-" + std::to_string(offset) + ".bad", all.substr(offset, end - offset));
        ++m_recovery.quarantinedRanges;
        m_recovery.quarantinedBytes += end - offset;
        afterDamage = true;
        rewrite = true;
        offset = end;
    }

    // The rewrite keeps only the intact runs and goes through a temporary file and rename, so a
    // crash leaves either the old or the new segment.
    if (rewrite) {
        std::string clean;
        for (const auto& [from, size] : kept) clean.append(all.substr(from, size));
        if (!writeFileDurably(m_dir, name, clean)) {
            *error = "cannot rewrite " + path + ": " + errnoText(errno);
            return false;
        }
        segment.size = clean.size();
    } else if (cutAt < all.size()) {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool const ok =
            fd >= 0 && ::ftruncate(fd, static_cast<off_t>(cutAt)) == 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            *error = "cannot cut the torn end off " + path + ": " + errnoText(errno);
            return false;
        }
        segment.size = cutAt;
    } else {
        segment.size = all.size();
    }
    return true;
}

// ---- appending ----------------------------------------------------------------------------

void TakSpool::start(Sink sink) {
    // m_sink is set before the thread starts, because run calls pump, and pump uses the sink, at
    // once.
    m_sink = std::move(sink);
    m_thread = std::thread(&TakSpool::run, this);
}

// The sequence number is taken under m_mutex, so m_unwritten is always in sequence order.
// Appending goes on even over the bound; callers are held back through whenBelowLimit instead. The
// owner is charged frame bytes plus kRecordCharge until m_appliedSeq passes the record.
uint64_t TakSpool::append(TakSpoolFormat::EKind kind, int32_t type, std::string mac,
                          std::string data, OwnerBytes owner, std::function<void()> onDurable) {
    STRecord record;
    record.appendedMicros = TakComUtil::nowMicros();
    record.kind = kind;
    record.type = type;
    record.mac = std::move(mac);
    record.data = std::move(data);
    {
        TakLockGuard lock(m_mutex);
        record.seq = m_nextSeq++;
        Unwritten entry;
        entry.frame = TakSpoolFormat::encode(record);
        entry.seq = record.seq;
        entry.onDurable = std::move(onDurable);
        uint64_t const bytes = entry.frame.size();
        ++m_pendingRecords;
        m_pendingBytes += bytes;
        if (owner) {
            uint64_t const charge = bytes + kRecordCharge;
            *owner += charge;
            // Pushed under the lock with rising numbers, so m_owned stays in sequence order for
            // applied to release from its front.
            m_owned.push_back(Owned{record.seq, charge, std::move(owner)});
        }
        m_unwritten.push_back(std::move(entry));
        // The over-bound warning is logged once per crossing, and applied clears the flag when the
        // spool drops below the bound.
        if (!m_overReported && overBytesLocked()) {
            m_overReported = true;
            TAK_LOG_WARN(
                "spool over its bound, uploading agents are held back until the "
                "database catches up:"
                << "pending bytes:" << m_pendingBytes << "records:" << m_pendingRecords
                << "bound:" << m_options.maxBytes);
        }
        publish();
    }
    TakSpoolFigures::instance().appended.add();
    // Wakes the spool thread to write the new record.
    m_cond.notify_all();
    return record.seq;
}

// Joins a caller to the most recent record. Example: with m_nextSeq 8, seq 7 can be joined, but
// not once 8 has been appended or once 7 has been applied.
bool TakSpool::joinLast(uint64_t seq, std::function<void()> onDurable) {
    {
        TakLockGuard lock(m_mutex);
        // Something came after it, or it is stored and done with already.
        if (seq + 1 != m_nextSeq || seq <= m_appliedSeq) return false;
        for (auto& entry : m_unwritten) {
            if (entry.seq != seq) continue;
            // Not yet on disk: answered when it is.
            if (onDurable) {
                auto first = std::move(entry.onDurable);
                // Both callbacks are chained, so the first caller's callback still runs, and runs
                // first.
                entry.onDurable = [first = std::move(first), second = std::move(onDurable)] {
                    if (first) first();
                    second();
                };
            }
            return true;
        }
    }
    // On disk already.
    if (onDurable) onDurable();
    return true;
}

// stored false means the sink gave the record up. The lookup happens under the lock, but the file
// work happens outside it.
void TakSpool::applied(uint64_t seq, bool stored) {
    if (!stored) {
        // Kept in quarantine before it counts as done: once done, a later record's note in the
        // database covers its number, and a restart would skip it.
        std::optional<InFlight> where;
        {
            TakLockGuard lock(m_mutex);
            for (const InFlight& f : m_inFlight) {
                if (f.seq == seq) where = f;
            }
        }
        if (where) quarantineGivenUp(*where);
    }
    {
        TakLockGuard lock(m_mutex);
        // Records are looked up by number, so an answer that comes out of order is still accepted
        // after it is logged.
        auto it = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                               [seq](const InFlight& f) { return f.seq == seq; });
        if (it == m_inFlight.end()) {
            TAK_LOG_ERROR("spool: a record reported done that was not handed on:" << seq);
            return;
        }
        InFlight const done = *it;
        if (it != m_inFlight.begin()) {
            TAK_LOG_ERROR("spool: records reported done out of order:" << seq << "expected:"
                                                                       << m_inFlight.front().seq);
        }
        m_inFlight.erase(it);
        // The std::min caps the subtraction at the current value.
        m_inFlightBytes -= std::min(m_inFlightBytes, done.frameBytes);
        // Everything before the oldest record still out is done with.
        m_appliedSeq =
            m_inFlight.empty() ? std::max(m_appliedSeq, seq) : m_inFlight.front().seq - 1;
        --m_pendingRecords;
        m_pendingBytes -= std::min(m_pendingBytes, done.frameBytes);
        // Charges are released only up to m_appliedSeq. A record answered ahead of an older one
        // keeps its owner charged until the older one is done.
        while (!m_owned.empty() && m_owned.front().seq <= m_appliedSeq) {
            Owned& owned = m_owned.front();
            *owned.owner -= std::min(owned.owner->load(), owned.charge);
            m_owned.pop_front();
        }
        // m_wake makes the thread go round once more: trim, pump and the waiters.
        m_wake = true;
        if (m_overReported && !overBytesLocked()) {
            m_overReported = false;
            TAK_LOG_INFO("spool below its bound again:"
                         << "pending bytes:" << m_pendingBytes);
        }
        publish();
        // Wakes drain callers once nothing is pending.
        if (m_pendingRecords == 0) m_drained.notify_all();
    }
    m_cond.notify_all();
}

// True once nothing is pending, false if the deadline passes first.
bool TakSpool::drain(std::chrono::steady_clock::time_point deadline) {
    TakUniqueLock lock(m_mutex);
    return m_drained.wait_until(lock.native(), deadline,
                                [this]() TAK_REQUIRES(m_mutex) { return m_pendingRecords == 0; });
}

// Each pending record counts as its frame bytes plus kRecordCharge. Example: 1000 bytes in 3
// records are over the bound if 1000 + 3 × kRecordCharge ≥ maxBytes.
bool TakSpool::overBytesLocked() const {
    return m_pendingBytes + kRecordCharge * m_pendingRecords >= m_options.maxBytes;
}

bool TakSpool::overLimitLocked() const { return m_diskFull || overBytesLocked(); }

bool TakSpool::overLimit() const {
    TakLockGuard lock(m_mutex);
    return overLimitLocked();
}

// If there is room both overall and for this owner, fn runs at once on the caller's thread after
// the lock is released. Otherwise it waits for the spool thread, unless the spool is stopping, in
// which case it is dropped.
void TakSpool::whenBelowLimit(OwnerBytes owner, uint64_t ownerLimit, std::function<void()> fn) {
    if (!fn) return;
    {
        TakLockGuard lock(m_mutex);
        if (overLimitLocked() || (owner && owner->load() >= ownerLimit)) {
            if (m_stopping) return;  // the spool stops: nothing will be read any more
            m_waiters.push_back(Waiter{std::move(owner), ownerLimit, std::move(fn)});
            return;
        }
    }
    fn();
}

// Called with m_mutex held. Nothing is released while the spool as a whole is over its limit.
// Waiters whose owner is still at its own limit keep their order at the front.
std::vector<std::function<void()>> TakSpool::takeReadyWaiters() {
    std::vector<std::function<void()>> ready;
    if (m_waiters.empty() || overLimitLocked()) return ready;
    auto keep = m_waiters.begin();
    for (auto& waiter : m_waiters) {
        if (waiter.owner && waiter.owner->load() >= waiter.ownerLimit) {
            *keep++ = std::move(waiter);
        } else {
            ready.push_back(std::move(waiter.fn));
        }
    }
    m_waiters.erase(keep, m_waiters.end());
    return ready;
}

TakSpool::STPending TakSpool::pending() const {
    TakLockGuard lock(m_mutex);
    return STPending{m_pendingRecords, m_pendingBytes};
}

// Called with m_mutex held. The age of the oldest pending record comes from the oldest record
// handed on. Records only waiting to be written count as appended now.
void TakSpool::publish() {
    TakSpoolFigures& metrics = TakSpoolFigures::instance();
    metrics.pendingRecords.set(static_cast<int64_t>(m_pendingRecords));
    metrics.pendingBytes.set(static_cast<int64_t>(m_pendingBytes));
    uint64_t oldest = 0;
    if (!m_inFlight.empty()) {
        oldest = m_inFlight.front().appendedMicros;
    } else if (!m_unwritten.empty()) {
        oldest = TakComUtil::nowMicros();  // being written now
    }
    metrics.oldestPendingMicros.set(static_cast<int64_t>(oldest));
    metrics.diskFull.set(m_diskFull ? 1 : 0);
    metrics.overBound.set(overBytesLocked() ? 1 : 0);
}

// ---- the spool thread ---------------------------------------------------------------------

void TakSpool::run() {
    // The first pump replays what recover found before any new record is written.
    TakComUtil::nameThisThread("tak-spool");
    pump();
    auto retryAt = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<Unwritten> batch;
        bool stopping = false;
        {
            TakUniqueLock lock(m_mutex);
            for (;;) {
                // The thread waits until a stop, an m_wake, or unwritten records. While the disk
                // is full, those records wait until retryAt.
                if (m_stopping || m_wake) break;
                if (!m_unwritten.empty()) {
                    if (!m_diskFull || std::chrono::steady_clock::now() >= retryAt) break;
                    m_cond.wait_until(lock.native(), retryAt);
                    continue;
                }
                m_cond.wait(lock.native());
            }
            m_wake = false;
            stopping = m_stopping;
            // At a stop the batch is taken even while the disk is full, so that one last write is
            // tried.
            if (!m_unwritten.empty() &&
                (stopping || !m_diskFull || std::chrono::steady_clock::now() >= retryAt)) {
                batch.swap(m_unwritten);
            }
        }

        std::vector<std::function<void()>> callbacks;
        if (!batch.empty()) {
            TAK_SYNC_POINT("TakSpool::run:beforeWrite");
            // The write happens outside the lock, so append goes on meanwhile. m_segments and
            // m_activeFd are touched only by this thread.
            bool const wrote = writeBatch(batch);
            TakUniqueLock lock(m_mutex);
            if (wrote) {
                if (m_diskFull) {
                    TAK_LOG_INFO("spool: the disk takes writes again; uploads are answered again");
                }
                m_diskFull = false;
                m_diskFullReported = false;
                // The callbacks are gathered under the lock and run after it is released.
                for (auto& entry : batch) {
                    if (entry.onDurable) callbacks.push_back(std::move(entry.onDurable));
                }
            } else {
                m_diskFull = true;
                retryAt = std::chrono::steady_clock::now() + kDiskRetry;
                // Back in front of what arrived meanwhile, in order.
                batch.insert(batch.end(), std::make_move_iterator(m_unwritten.begin()),
                             std::make_move_iterator(m_unwritten.end()));
                m_unwritten.swap(batch);
                if (stopping) {
                    // Kept for the warning after the loop. These records are never written.
                    m_unwrittenAtStop = m_unwritten.size();
                }
            }
            publish();
            lock.unlock();
            if (!wrote) TAK_SYNC_POINT("TakSpool::run:refused");
        }
        for (auto& callback : callbacks) callback();
        callbacks.clear();
        // At a stop, only the final write and its callbacks run: no trim, no pump.
        if (stopping) break;

        // Deleting a segment may have freed the space a refused write needed.
        if (trim()) retryAt = std::chrono::steady_clock::now();  // space freed: try again now
        pump();
        {
            TakLockGuard lock(m_mutex);
            // Waiters are taken under the lock and called after it is released.
            callbacks = takeReadyWaiters();
            publish();
        }
        for (auto& callback : callbacks) callback();
    }
    uint64_t const unwritten = m_unwrittenAtStop.load();
    if (unwritten != 0) {
        TAK_LOG_WARN("spool: records the disk refused at stop, never answered:" << unwritten);
    }
}

// O_EXCL refuses a name that already exists. On failure errno is kept for the caller's message,
// and a half-made file is unlinked.
bool TakSpool::openActiveSegment(uint64_t firstSeq) {
    std::string const path = m_dir + "/" + TakSpoolFormat::segmentName(firstSeq);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!syncDir(m_dir)) {
        int const err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        return false;
    }
    // The previous active segment's descriptor is closed. That segment is now only read.
    if (m_activeFd >= 0) ::close(m_activeFd);
    m_activeFd = fd;
    m_segments[firstSeq] = Segment{firstSeq, 0, 0};
    return true;
}

bool TakSpool::writeBatch(const std::vector<Unwritten>& batch) {
    Segment* active = &m_segments.rbegin()->second;
    // A new segment starts only when the active one is at segmentBytes and already holds a record.
    // It is named after the batch's first number.
    if (active->size >= m_options.segmentBytes && active->lastSeq != 0) {
        if (!openActiveSegment(batch.front().seq)) {
            int const err = errno;
            if (!m_diskFullReported) {
                m_diskFullReported = true;
                TAK_LOG_WARN("spool: cannot start a new segment, uploads wait unanswered:"
                             << m_dir << errnoText(err));
            }
            return false;
        }
        active = &m_segments.rbegin()->second;
    }
    std::string buffer;
    size_t total = 0;
    for (const auto& entry : batch) total += entry.frame.size();
    buffer.reserve(total);
    for (const auto& entry : batch) buffer.append(entry.frame);

    // The batch is written at the recorded size, so bytes left by a refused write are overwritten.
    uint64_t const at = active->size;
    bool ok = writeAll(m_activeFd, buffer.data(), buffer.size(), at);
    int err = ok ? 0 : errno;
    if (ok) {
        auto const start = std::chrono::steady_clock::now();
        // The fdatasync time is recorded in the fsync histogram.
        ok = ::fdatasync(m_activeFd) == 0;
        if (!ok) err = errno;
        TakSpoolFigures::instance().fsync.observe(micros(std::chrono::steady_clock::now() - start));
    }
    if (!ok) {
        // Nothing of the batch may stay behind: it is written again, whole, later.
        if (::ftruncate(m_activeFd, static_cast<off_t>(at)) != 0) {
            // The next write goes to the same offset and overwrites it in any case.
        }
        if (!m_diskFullReported) {
            m_diskFullReported = true;
            // The lock is taken only to read the pending counters for the warning.
            TakLockGuard lock(m_mutex);
            TAK_LOG_WARN(
                "spool: the disk refused a write, uploads wait unanswered and their "
                "agents are held back:"
                << m_dir << errnoText(err)
                << "records waiting:" << static_cast<uint64_t>(batch.size() + m_unwritten.size())
                << "pending bytes:" << m_pendingBytes);
        }
        return false;
    }
    // Size and lastSeq change only after a synced write, so readNext never reads past durable
    // bytes.
    active->size += buffer.size();
    active->lastSeq = batch.back().seq;
    return true;
}

// Reads the frame at the cursor and advances past it. At a segment's end it moves on to the next
// segment. When nothing durable is left, it returns false.
bool TakSpool::readNext(STRecord* record, InFlight* where) {
    for (;;) {
        auto it = m_segments.find(m_cursorSegment);
        if (it == m_segments.end()) return false;
        const Segment& segment = it->second;
        if (m_cursorOffset >= segment.size) {
            auto next = std::next(it);
            if (next == m_segments.end()) return false;
            m_cursorSegment = next->first;
            m_cursorOffset = 0;
            continue;
        }
        // The read descriptor is reopened only when the cursor has moved to another segment.
        if (m_readFd < 0 || m_readSegment != segment.firstSeq) {
            if (m_readFd >= 0) ::close(m_readFd);
            std::string const path = m_dir + "/" + TakSpoolFormat::segmentName(segment.firstSeq);
            m_readFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            m_readSegment = segment.firstSeq;
        }
        std::string frame(TakSpoolFormat::kFrameHeaderBytes, '\0');
        bool ok = m_readFd >= 0 && segment.size - m_cursorOffset >= frame.size() &&
                  readAll(m_readFd, frame.data(), frame.size(), m_cursorOffset);
        if (ok) {
            uint32_t length = 0;
            // The first four header bytes are the body length, least significant first: 10 00 00
            // 00 gives 16.
            for (int i = 3; i >= 0; --i) {
                length = (length << 8) | static_cast<unsigned char>(frame[static_cast<size_t>(i)]);
            }
            // The length must fit inside the segment's recorded size, so a damaged length cannot
            // read past it.
            ok = length <= segment.size - m_cursorOffset - frame.size();
            if (ok) {
                frame.resize(TakSpoolFormat::kFrameHeaderBytes + length);
                ok = readAll(m_readFd, frame.data() + TakSpoolFormat::kFrameHeaderBytes, length,
                             m_cursorOffset + TakSpoolFormat::kFrameHeaderBytes);
            }
        }
        size_t frameSize = 0;
        if (ok && TakSpoolFormat::parse(frame, record, &frameSize) == EParse::Record) {
            where->seq = record->seq;
            where->frameBytes = frameSize;
            where->appendedMicros = record->appendedMicros;
            where->segment = segment.firstSeq;
            where->offset = m_cursorOffset;
            m_cursorOffset += frameSize;
            return true;
        }
        // Written and synced (or checked at start), yet unreadable now: the rest of the
        // segment is kept in quarantine and reading goes on with the next one.
        std::string rest;
        // The rest of the segment is read from the cursor to the recorded size. If that read
        // fails, an empty file is quarantined instead.
        if (m_readFd >= 0) {
            rest.resize(segment.size - m_cursorOffset);
            if (!readAll(m_readFd, rest.data(), rest.size(), m_cursorOffset)) rest.clear();
        }
        quarantine(TakSpoolFormat::segmentName(segment.firstSeq) + "-" +
                       std::to_string(m_cursorOffset) + ".bad",
                   rest);
        TakSpoolFigures::instance().quarantined.add();
        m_cursorOffset = segment.size;
        // The records lost with it are pending no more.
        if (std::next(it) == m_segments.end()) return false;
    }
}

// Records are added to m_inFlight before the sink gets them, so applied can always find them. The
// window check lets one record through when nothing is in flight, even one larger than
// windowBytes. The sink is called without the lock.
void TakSpool::pump() {
    for (;;) {
        // As many durable records as the window and a batch allow, handed on together.
        std::vector<STRecord> batch;
        uint64_t batchBytes = 0;
        for (;;) {
            {
                TakLockGuard lock(m_mutex);
                if (m_stopping) return;
                if (!m_inFlight.empty() && m_inFlightBytes >= m_options.windowBytes) break;
            }
            // A batch ends at kBatchRecords records or kBatchBytes bytes, whichever comes first.
            if (batch.size() >= kBatchRecords || batchBytes >= kBatchBytes) break;
            STRecord record;
            InFlight where;
            if (!readNext(&record, &where)) break;
            {
                TakLockGuard lock(m_mutex);
                m_inFlight.push_back(where);
                m_inFlightBytes += where.frameBytes;
                publish();
            }
            batchBytes += where.frameBytes;
            batch.push_back(std::move(record));
        }
        if (batch.empty()) return;
        m_sink(std::move(batch));
    }
}

// Reads the given-up frame again from its segment at the noted offset. If that read fails, an
// empty file is quarantined.
void TakSpool::quarantineGivenUp(const InFlight& where) {
    std::string const path = m_dir + "/" + TakSpoolFormat::segmentName(where.segment);
    std::string frame(where.frameBytes, '\0');
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool const ok = fd >= 0 && readAll(fd, frame.data(), frame.size(), where.offset);
    if (fd >= 0) ::close(fd);
    if (!ok) frame.clear();
    char name[48];
    // Example: seq 42 gives "00000000000000000042.rec". Padding to 20 digits keeps the names
    // sorting in number order.
    std::snprintf(name, sizeof name, "%020llu.rec", static_cast<unsigned long long>(where.seq));
    quarantine(name, frame);
    TakSpoolFigures::instance().quarantined.add();
}

// Deletes the oldest segments while each is fully read and its last record is applied. The last
// segment is never deleted. Example: segment 1 ends at 50, applied is 50 and the cursor is in 51,
// so segment 1 goes.
bool TakSpool::trim() {
    uint64_t applied = 0;
    {
        TakLockGuard lock(m_mutex);
        applied = m_appliedSeq;
    }
    bool removed = false;
    while (m_segments.size() > 1) {
        auto it = m_segments.begin();
        const Segment& segment = it->second;
        bool const read = m_cursorSegment != segment.firstSeq || m_cursorOffset >= segment.size;
        if (!read || (segment.lastSeq != 0 && segment.lastSeq > applied)) break;
        if (m_readFd >= 0 && m_readSegment == segment.firstSeq) {
            ::close(m_readFd);
            m_readFd = -1;
        }
        std::string const path = m_dir + "/" + TakSpoolFormat::segmentName(segment.firstSeq);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            TAK_LOG_WARN("spool: cannot delete a stored segment:" << path << errnoText(errno));
            break;
        }
        // If the cursor sat at the end of the deleted segment, it moves to the start of the next
        // one.
        if (m_cursorSegment == segment.firstSeq) {
            m_cursorSegment = std::next(it)->first;
            m_cursorOffset = 0;
        }
        m_segments.erase(it);
        removed = true;
    }
    return removed;
}

// The waiters are cleared, so none of them is called after the stop. After the join the thread is
// no longer joinable, so a second stop, such as the destructor's, only sets the flags.
void TakSpool::stop() {
    {
        TakLockGuard lock(m_mutex);
        m_stopping = true;
        m_wake = true;
        m_waiters.clear();
    }
    m_cond.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// Runs trim on the caller's thread once the spool thread has ended.
void TakSpool::trimAfterStop() { (void)trim(); }
