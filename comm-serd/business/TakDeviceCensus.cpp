/*
 * Shares the device-limit and new-device-pace checks among all sessions' registrations.
 * authorized() serves a cached count and calls the caller's counter only when the count is unknown
 * or older than kRecount; changed() keeps it in step between counts. publish() feeds the gauge and
 * logs each crossing of 90% of the limit. takeNewDevice() is a token bucket refilled evenly.
 */
#include "comm-serd/business/TakDeviceCensus.h"

#include <algorithm>
#include <utility>

#include "comm-serd/business/TakBsFigures.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"

TakDeviceCensus::TakDeviceCensus(int deviceLimit, int newDevicesPerMinute)
    : m_deviceLimit(deviceLimit),
      m_newDevicesPerMinute(newDevicesPerMinute),
      m_places(std::max(newDevicesPerMinute, 0)),
      m_refilled(Clock::now()) {
    TakBsFigures::instance().deviceLimit.set(deviceLimit);
}

int TakDeviceCensus::authorized(const std::function<std::optional<int>()>& count,
                                Clock::time_point now) {
    {
        TakLockGuard lock(m_mutex);
        if (m_authorized && now - m_counted < kRecount) return *m_authorized;
    }
    // Counted without the lock: the registrations and the console's changes that race with
    // the count run on the security connection, one at a time, and so do not overlap it.
    std::optional<int> const counted = count();
    TakLockGuard lock(m_mutex);
    // A failed count keeps the old figure, or yields 0 if none was ever counted.
    if (counted) {
        m_authorized = *counted;
        m_counted = now;
        publish(*counted);
    }
    return m_authorized.value_or(0);
}

void TakDeviceCensus::changed(int delta) {
    TakLockGuard lock(m_mutex);
    if (!m_authorized) return;  // counted at the next registration
    m_authorized = std::max(0, *m_authorized + delta);
    publish(*m_authorized);
}

void TakDeviceCensus::setLimits(int deviceLimit, int newDevicesPerMinute) {
    TakLockGuard lock(m_mutex);
    m_deviceLimit = deviceLimit;
    m_newDevicesPerMinute = newDevicesPerMinute;
    // A lower rate trims the places already earned; a higher rate leaves them to refill.
    m_places = std::min<double>(m_places, newDevicesPerMinute);
    TakBsFigures::instance().deviceLimit.set(deviceLimit);
    if (m_authorized) publish(*m_authorized);
}

void TakDeviceCensus::publish(int authorized) {
    TakBsFigures::instance().devicesAuthorized.set(authorized);
    int const limit = m_deviceLimit.load();
    // 64-bit so that limit*90 cannot overflow. Example: limit 1000 gives threshold 900.
    int64_t const threshold = static_cast<int64_t>(limit) * kNearlyFullPercent / 100;
    bool const nearlyFull = limit > 0 && authorized >= threshold;
    if (nearlyFull && !m_nearlyFull) {
        TAK_LOG_WARN("authorized devices have passed 90% of the device limit:"
                     << authorized << "limit:" << limit);
    } else if (!nearlyFull && m_nearlyFull) {
        TAK_LOG_INFO("authorized devices are below 90% of the device limit again:"
                     << authorized << "limit:" << limit);
    }
    m_nearlyFull = nearlyFull;
}

bool TakDeviceCensus::takeNewDevice(Clock::time_point now) {
    // Checked again under the lock, since setLimits may change the rate in between.
    if (m_newDevicesPerMinute.load() <= 0) return true;
    TakLockGuard lock(m_mutex);
    int const perMinute = m_newDevicesPerMinute.load();
    if (perMinute <= 0) return true;
    double const perSecond = perMinute / 60.0;
    double const elapsed = std::chrono::duration<double>(now - m_refilled).count();
    // Example: at 30 per minute (0.5/s), 4 s after an empty bucket gives 2 places.
    if (elapsed > 0) {
        m_places = std::min<double>(perMinute, m_places + elapsed * perSecond);
        m_refilled = now;
    }
    if (m_places < 1.0) return false;
    m_places -= 1.0;
    return true;
}

std::optional<uint64_t> TakDeviceCensus::refusedOverRate(Clock::time_point now) {
    TakLockGuard lock(m_mutex);
    return m_overRateLog.due(now);
}
