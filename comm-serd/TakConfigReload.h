#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/TakGlobalInfoManager.h"

class TakDeviceCensus;

// SIGHUP's second half (after the next log file): reads the configuration file again and
// applies, from then on, the settings that can change while the daemon runs:
//   [Log] Level, Console, Format;
//   [Limits] DeviceLimit and NewDevicesPerMinute (the registrations to come).
// Each change applied is logged at INFO with its old and new value; a change of any other key is
// logged at WARN as taking effect at the next start (and the daemon goes on with the old value).
// A file with errors changes nothing (WARN with the first error). Any thread; one reload at a
// time (the signal thread).
class TakConfigReload {
public:
    struct STTargets {
        std::shared_ptr<TakDeviceCensus> census;  // may be null
    };

    // What the daemon runs with: the keys as written at start (TakGlobalInfoManager::
    // writtenSettings), to tell what changed.
    TakConfigReload(TakGlobalInfoManager& config, STTargets targets);

    void reload();

    // The keys a reload applies, by "[Section] Key".
    static bool applies(const std::string& key);

private:
    TakGlobalInfoManager& m_config;
    const STTargets m_targets;
    std::map<std::string, std::string> m_written;  // the signal thread only
};
