#pragma once

#include <map>
#include <memory>
#include <string>

#include "comm-serd/ITakObject.h"
#include "comm-serd/db/ITakDbManager.h"
#include "comm-serd/db/TakDbDefine.h"
#include "common/TakMutex.h"

class TakDbConn;

// Opens the two database connections (security, then audit) and hands them out by database
// name. Created once by the factory; its map is filled by init() and not changed afterwards.
class TakDbManager : public ITakDbManager, public ITakObject {
public:
    // maxQueuedBytes bounds the work queued on each connection (TakDbConn::setMaxQueuedBytes).
    explicit TakDbManager(STDbSettings settings,
                          uint64_t maxQueuedBytes = kTakDbDefaultMaxQueuedBytes);
    // Ends the workers of connections not yet shut down, dropping what they have queued.
    ~TakDbManager() override;

    // Opens the connections: Ok when both are open ("db conn size: " is logged), otherwise the
    // status of the first that failed (Failed: client handle or character set; Refused: by the
    // server, or unreachable; logged). A connection that failed, and those after it, are still
    // stored: they keep connecting in the background, so the server needs no restart once the
    // database is up.
    TakStatus init() override;
    // The connection of a database (g_strSecurityDbName, g_strAuditDbName), or an empty
    // pointer for any other name (or before init()).
    std::shared_ptr<TakDbConn> getDBConn(const std::string& name) override;
    // Both connections drain at the same time, each up to the deadline.
    bool shutdown(std::chrono::steady_clock::time_point deadline) override;

private:
    const STDbSettings m_settings;
    const uint64_t m_maxQueuedBytes;
    TakMutex m_connMutex;
    std::map<std::string, std::shared_ptr<TakDbConn>> m_connMap TAK_GUARDED_BY(m_connMutex);
};
