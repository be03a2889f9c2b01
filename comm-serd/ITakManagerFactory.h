/*
 * Gives one access point to the daemon's five managers, each handed out as a shared_ptr so callers
 * share ownership of it.
 */
#pragma once

#include <memory>

#include "comm-serd/ITakRpcManager.h"
#include "comm-serd/ITakSessionManager.h"
#include "comm-serd/ITakTcpServerManager.h"
#include "comm-serd/ITakThreadManager.h"

// Implemented by the database layer (comm-serd/db/ITakDbManager.h).
class ITakDbManager;

class ITakManagerFactory {
public:
    virtual std::shared_ptr<ITakDbManager> getDbManager() = 0;
    virtual std::shared_ptr<ITakThreadManager> getThreadManager() = 0;
    virtual std::shared_ptr<ITakSessionManager> getSessionManager() = 0;
    virtual std::shared_ptr<ITakTcpServerManager> getTcpServerManager() = 0;
    virtual std::shared_ptr<ITakRpcManager> getRpcManager() = 0;

protected:
    // Protected and non-virtual, so no caller can delete the factory through this interface.
    ~ITakManagerFactory() = default;
};
