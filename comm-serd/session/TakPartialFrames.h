#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "comm-serd/session/TakSessionFigures.h"
#include "common/TakLogEvery.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// Defaults of [Limits] FrameSeconds and [Limits] MaxPartialFrameBytes.
inline constexpr int kTakDefaultFrameSeconds = 60;
inline constexpr uint64_t kTakDefaultMaxPartialFrameBytes = 256ull * 1024 * 1024;

// The memory that incomplete frames hold across all sessions, kept within one bound
// ([Limits] MaxPartialFrameBytes) by pausing the reading of the sessions whose incomplete
// frames have the most still to come.
//
// Each session with a frame whose header is in and whose body is not complete (a holder)
// reports what its frame holds and its announced length. The most the incomplete frames can come
// to hold, as things stand, is what the paused ones hold now plus the whole of every frame still
// being read: that sum is kept within the bound. When it would pass it, the holders are taken in
// order of what their frames still miss, the least first, and read on while the sum allows; the
// others pause (each reading pauses after the chunk it is in, so that bytes already read are
// never lost). When a frame completes or its session goes, the sum falls and paused holders
// read again in the same order. A frame that comes in reading holds its room at once, so that
// frames of honest agents complete while one that is never finished waits for its session's
// frame deadline ([Limits] FrameSeconds): pausing does not stop that clock.
//
// Threads: any; the sessions report from their loops. The pause callbacks run with the
// account's lock held, so they must neither call back into it nor take a lock
// (TakSocketChannel::pauseReading and resumeReading take none).
class TakPartialFrames : public std::enable_shared_from_this<TakPartialFrames> {
public:
    // Pauses (true) or resumes (false) the reading of one session.
    using Pause = std::function<void(bool pause)>;

    // maxBytes: the bound; metrics receives the bytes held, the holders paused, the pauses.
    explicit TakPartialFrames(uint64_t maxBytes,
                              TakSessionFigures& metrics = TakSessionFigures::instance());
    TakPartialFrames(const TakPartialFrames&) = delete;
    TakPartialFrames& operator=(const TakPartialFrames&) = delete;

    // One session's place in the account; leaves it (and resumes the session if it was paused)
    // when destroyed or cleared.
    class Entry {
    public:
        Entry() = default;
        ~Entry() { clear(); }
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // The session's frame holds held bytes of its announced length; or, with announced 0,
        // it has no incomplete frame. Any thread, one at a time per entry.
        void update(uint64_t held, uint64_t announced);
        // Leaves the account.
        void clear();
        explicit operator bool() const { return m_owner != nullptr; }

    private:
        friend class TakPartialFrames;
        Entry(std::shared_ptr<TakPartialFrames> owner, uint64_t id)
            : m_owner(std::move(owner)), m_id(id) {}
        std::shared_ptr<TakPartialFrames> m_owner;
        uint64_t m_id = 0;
    };

    // A new session in the account, with no incomplete frame yet.
    Entry enter(Pause pause);

    uint64_t maxBytes() const { return m_maxBytes; }
    // Bytes the incomplete frames hold now.
    uint64_t heldBytes();
    // Holders paused now.
    size_t pausedCount();

private:
    struct Holder {
        Pause pause;
        uint64_t held = 0;
        uint64_t announced = 0;  // 0: no incomplete frame
        bool paused = false;
        uint64_t missing() const { return announced > held ? announced - held : 0; }
    };

    void update(uint64_t id, uint64_t held, uint64_t announced) TAK_EXCLUDES(m_mutex);
    void leave(uint64_t id) TAK_EXCLUDES(m_mutex);
    // What the frames can come to hold: what the paused ones hold and the whole of the others.
    uint64_t bound() const TAK_REQUIRES(m_mutex) { return m_held + m_missingReading; }
    // Chooses who reads and who pauses, and tells those whose lot changed.
    void rebalance() TAK_REQUIRES(m_mutex);
    void setPaused(Holder& holder, bool paused) TAK_REQUIRES(m_mutex);
    void publish() TAK_REQUIRES(m_mutex);

    const uint64_t m_maxBytes;
    TakSessionFigures& m_metrics;
    TakMutex m_mutex;
    std::map<uint64_t, Holder> m_entries TAK_GUARDED_BY(m_mutex);  // by entry id, oldest first
    uint64_t m_nextId TAK_GUARDED_BY(m_mutex) = 1;
    uint64_t m_held TAK_GUARDED_BY(m_mutex) = 0;            // held by every holder
    uint64_t m_missingReading TAK_GUARDED_BY(m_mutex) = 0;  // still missing, holders not paused
    size_t m_paused TAK_GUARDED_BY(m_mutex) = 0;
    TakLogEvery m_pauseLog TAK_GUARDED_BY(m_mutex);  // one record a minute
};
