#pragma once

#include <memory>

class TakNodeForward;

class ITakRpcManager {
public:
    // Opens the console port: connections wait in its listen queue until start(). False (logged
    // at ERROR) when the port cannot be opened.
    [[nodiscard]] virtual bool init() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Rolls the console's audit file (SIGHUP), as the log starts its next file.
    virtual void rotateTrail() = 0;
    // In a cluster: console calls about devices another node holds are passed on through
    // forward. After init(), before start().
    virtual void setNodeForward(std::shared_ptr<TakNodeForward> forward) = 0;

protected:
    ~ITakRpcManager() = default;
};
