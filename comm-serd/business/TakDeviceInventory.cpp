#include "comm-serd/business/TakDeviceInventory.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include "comm-serd/business/TakBsDeviceInfo.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "common/TakLockGuard.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"
#include "common/TakUniqueLock.h"

namespace {

// One page between the worker that reads it and the thread that waits for it. Shared by both:
// the waiter may give up and go while the task is still queued.
class PageHandOver {
public:
    using Rows = std::optional<std::vector<TakDeviceInventory::Entry>>;

    // The worker: whether the page is still wanted (not yet read, its waiter still there).
    bool wanted() {
        TakLockGuard lock(m_mutex);
        return !m_done && !m_abandoned;
    }
    // The worker: the page read (none: its query failed). Only the first counts (a task run again
    // after a lost connection hands nothing more).
    void hand(Rows rows) {
        {
            TakLockGuard lock(m_mutex);
            if (m_done) return;
            m_rows = std::move(rows);
            m_done = true;
        }
        m_cond.notify_all();
    }
    // The waiter: the page as handed (itself none when its query failed), or nothing when it
    // has not come by the deadline (the page is then abandoned).
    std::optional<Rows> await(TakDeviceInventory::Clock::time_point deadline) {
        TakUniqueLock lock(m_mutex);
        if (!m_cond.wait_until(lock.native(), deadline,
                               [this]() TAK_REQUIRES(m_mutex) { return m_done; })) {
            m_abandoned = true;
            return std::nullopt;
        }
        return std::move(m_rows);
    }

private:
    TakMutex m_mutex;
    std::condition_variable m_cond;
    bool m_done TAK_GUARDED_BY(m_mutex) = false;
    bool m_abandoned TAK_GUARDED_BY(m_mutex) = false;
    Rows m_rows TAK_GUARDED_BY(m_mutex);
};

// What a read that gives up had read, for the reason.
std::string rowsSoFar(uint64_t rows) {
    return rows == 0 ? std::string() : " (after " + std::to_string(rows) + " rows)";
}

}  // namespace

TakDeviceInventory::STRead TakDeviceInventory::read(const std::shared_ptr<TakDbConn>& conn,
                                                    const Filter& filter,
                                                    Clock::time_point deadline,
                                                    const PageSink& sink, size_t pageRows) {
    STRead read;
    auto const notConnected = [&read] {
        read.outcome = EOutcome::NotConnected;
        read.reason =
            "database " + g_strSecurityDbName + " is not connected" + rowsSoFar(read.rows);
        return read;
    };
    if (pageRows == 0) pageRows = kPageRows;
    std::optional<std::string> after;
    for (;;) {
        // A connection that is down would hold the page until the server is back.
        if (!conn || !conn->isConnected()) return notConnected();
        auto page = std::make_shared<PageHandOver>();
        // Replaceable: a read left at the stop loses nothing. It carries no bytes of its own
        // toward the queue's bound.
        bool const queued = conn->offerReq(
            TakBsDeviceInfo::kNoSessionTaskId, STDbTaskInfo{"asset_auth_record", 0, true},
            [page, filter, after, pageRows](TakDbConn& c) {
                if (!page->wanted()) return;
                page->hand(TakDeviceStore(c).devicePage(filter, after, pageRows));
            });
        if (!queued) {
            read.outcome = EOutcome::Stopping;
            read.reason = "the daemon is stopping" + rowsSoFar(read.rows);
            return read;
        }
        std::optional<PageHandOver::Rows> rows = page->await(deadline);
        if (!rows) {
            read.outcome = EOutcome::TimedOut;
            std::string const late = "the security database did not give the rows in time";
            read.reason = late + ": it is busy or slow" + rowsSoFar(read.rows);
            return read;
        }
        if (!*rows) {
            if (!conn->isConnected()) return notConnected();
            read.outcome = EOutcome::Failed;
            read.reason = "the query was refused (see the daemon's log)" + rowsSoFar(read.rows);
            return read;
        }
        std::vector<Entry> const& entries = **rows;
        if (!entries.empty()) {
            sink(entries);
            read.rows += entries.size();
            after = entries.back().mac;
        }
        if (entries.size() < pageRows) return read;
    }
}
