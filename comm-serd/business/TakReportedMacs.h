#pragma once

#include <functional>
#include <set>
#include <string>

#include "common/TakMutex.h"

// The MAC addresses one session's agent has reported in its device information. An agent acts
// only for its own device: its uploads and resets are taken only for one of these.
// Thread-safe; its lock is a leaf (nothing else is taken while it is held).
class TakReportedMacs {
public:
    // onAdd, when given, learns each MAC address as it is added (outside the lock): before the
    // registration of that address is queued, so that whoever looks sessions up by their MAC
    // finds this one as soon as its row can be seen.
    explicit TakReportedMacs(std::function<void(const std::string&)> onAdd = {})
        : m_onAdd(std::move(onAdd)) {}

    void add(const std::string& mac);
    bool contains(const std::string& mac);

private:
    const std::function<void(const std::string&)> m_onAdd;
    TakMutex m_mutex;
    std::set<std::string> m_macs TAK_GUARDED_BY(m_mutex);
};
