#pragma once

#include <memory>
#include <mutex>
#include <string>

// Root of every manager and session. Always created with std::make_shared. Its recursive mutex
// guards the name and nothing else: the classes derived from it keep their state under locks
// of their own (the session manager's registry under its m_registryMutex). Header only, like
// every interface of this folder, so that any layer may derive from it.
class ITakObject : public std::enable_shared_from_this<ITakObject> {
public:
    ITakObject() = default;
    virtual ~ITakObject() = default;
    ITakObject(const ITakObject&) = delete;
    ITakObject& operator=(const ITakObject&) = delete;

    // Throws std::bad_weak_ptr on an object that no shared_ptr owns.
    virtual std::shared_ptr<ITakObject> getObject() { return shared_from_this(); }

    std::string getName() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_name;
    }
    void setName(const std::string& name) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_name = name;
    }

protected:
    std::recursive_mutex m_mutex;

private:
    std::string m_name;  // guarded by m_mutex
};
