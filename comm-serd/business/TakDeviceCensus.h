#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/TakLogEvery.h"
#include "common/TakMutex.h"

// What the registrations of all sessions share: the number of authorized devices against
// [Limits] DeviceLimit, and the pace of first-time registrations against
// [Limits] NewDevicesPerMinute.
//
// The authorized count is not counted at every registration (a scan of the registry): it is
// read once, kept in step with the daemon's own changes (a device admitted for the first time,
// an authorization the console changed through the daemon), and read again after kRecount, so
// that rows the console changed in the database directly are seen within that time.
//
// Thread-safe; its lock is a leaf (the count is read with it released).
class TakDeviceCensus {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRecount{10};
    // Share of the limit past which a WARN says the registry is nearly full.
    static constexpr int kNearlyFullPercent = 90;

    // newDevicesPerMinute 0: no bound on first-time registrations.
    TakDeviceCensus(int deviceLimit, int newDevicesPerMinute);

    int deviceLimit() const { return m_deviceLimit.load(); }
    // New limits for the registrations to come (a configuration reload); the count and the
    // places already earned stay.
    void setLimits(int deviceLimit, int newDevicesPerMinute);

    // The authorized devices: count() reads them from the registry when the figure is unknown
    // or older than kRecount (nullopt: the count failed; the figure kept is used, or 0).
    int authorized(const std::function<std::optional<int>()>& count, Clock::time_point now);
    // The daemon changed a device's authorization by delta (+1, -1) in the registry.
    void changed(int delta);

    // Whether a first-time registration may go in now; takes its place when it may. Always
    // true without a bound.
    bool takeNewDevice(Clock::time_point now);
    int newDevicesPerMinute() const { return m_newDevicesPerMinute.load(); }
    // A first-time registration was refused: the refusals not logged since the last record
    // when one may be logged now (one a minute), otherwise none.
    std::optional<uint64_t> refusedOverRate(Clock::time_point now);

private:
    void publish(int authorized) TAK_REQUIRES(m_mutex);

    std::atomic<int> m_deviceLimit;
    std::atomic<int> m_newDevicesPerMinute;
    TakMutex m_mutex;
    std::optional<int> m_authorized TAK_GUARDED_BY(m_mutex);
    Clock::time_point m_counted TAK_GUARDED_BY(m_mutex);
    bool m_nearlyFull TAK_GUARDED_BY(m_mutex) = false;
    // First-time registrations: a bucket of NewDevicesPerMinute places, refilled evenly.
    double m_places TAK_GUARDED_BY(m_mutex) = 0;
    Clock::time_point m_refilled TAK_GUARDED_BY(m_mutex);
    TakLogEvery m_overRateLog TAK_GUARDED_BY(m_mutex);
};
