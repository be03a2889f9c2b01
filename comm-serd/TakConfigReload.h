#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/TakGlobalInfoManager.h"

class TakAdminToken;
class TakDeviceCensus;

// SIGHUP's second half (after the next log file): reads the configuration file again and
// applies, from then on, the settings that can change while the daemon runs:
//   [Log] Level, Console, Format;
//   [Limits] DeviceLimit and NewDevicesPerMinute (the registrations to come).
// Each change applied is logged at INFO with its old and new value; a change of any other key is
// logged at WARN as taking effect at the next start (and the daemon goes on with the old value).
// A file with errors changes nothing (WARN with the first error).
// Then, when the daemon started with an admin token, it reads the token file it started with
// again, whatever config.ini says: a token put in the file is required from then on (INFO); a
// file that can no longer be used leaves the token in force (WARN). So a token is rotated
// without a restart, while [Admin] TokenFile itself (another file, or none) changes only at the
// next start. Any thread; one reload at a time (the signal thread).
class TakConfigReload {
public:
    struct STTargets {
        std::shared_ptr<TakDeviceCensus> census;  // may be null
        // The admin endpoint's token and the file it was read from at start; null: none.
        std::shared_ptr<TakAdminToken> adminToken;
        std::string adminTokenFile;
    };

    // What the daemon runs with: the keys as written at start (TakGlobalInfoManager::
    // writtenSettings), to tell what changed.
    TakConfigReload(TakGlobalInfoManager& config, STTargets targets);

    void reload();

    // The keys a reload applies, by "[Section] Key".
    static bool applies(const std::string& key);

private:
    void reloadSettings();
    void reloadAdminToken();

    TakGlobalInfoManager& m_config;
    const STTargets m_targets;
    std::map<std::string, std::string> m_written;  // the signal thread only
};
