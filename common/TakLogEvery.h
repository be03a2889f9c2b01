#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// One record a period about something that may happen often, with the number of times it
// happened and was not recorded since the last record. Not thread-safe: the lock or thread of
// its owner guards it.
class TakLogEvery {
public:
    using Clock = std::chrono::steady_clock;

    explicit TakLogEvery(Clock::duration period = std::chrono::minutes(1)) : m_period(period) {}

    // It happened at now: when a record may be written, the times not recorded since the last
    // record; otherwise none, and this time is counted.
    std::optional<uint64_t> due(Clock::time_point now = Clock::now()) {
        if (m_next && now < *m_next) {
            ++m_unlogged;
            return std::nullopt;
        }
        m_next = now + m_period;
        uint64_t const unlogged = m_unlogged;
        m_unlogged = 0;
        return unlogged;
    }

private:
    Clock::duration m_period;
    std::optional<Clock::time_point> m_next;
    uint64_t m_unlogged = 0;
};
