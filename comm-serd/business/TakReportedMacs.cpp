/*
 * The insert happens under the lock; m_onAdd runs after it is released, on every call, even for a
 * MAC already in the set.
 */
#include "comm-serd/business/TakReportedMacs.h"

#include "common/TakLockGuard.h"

void TakReportedMacs::add(const std::string& mac) {
    {
        TakLockGuard lock(m_mutex);
        m_macs.insert(mac);
    }
    if (m_onAdd) m_onAdd(mac);
}

bool TakReportedMacs::contains(const std::string& mac) {
    TakLockGuard lock(m_mutex);
    return m_macs.count(mac) != 0;
}
