#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/TakMutex.h"

// The bytes of work one peer has queued and not yet done, against a bound. Work takes a charge
// when it is queued; the charge is given back when the returned handle goes (the task ran, was
// dropped, or was never queued), whichever thread that happens on. Whoever produces the work
// asks over() and waits with whenBelow() before producing more.
//
// Thread-safe; its lock is a leaf: callbacks run after it is released.
class TakWorkBudget : public std::enable_shared_from_this<TakWorkBudget> {
public:
    using Charge = std::shared_ptr<void>;

    // Make it with std::make_shared.
    explicit TakWorkBudget(uint64_t limit);

    // Takes bytes; they are given back when the last copy of the handle goes.
    Charge charge(uint64_t bytes);
    uint64_t bytes();
    // At or above the bound.
    bool over();
    // Calls fn once below the bound: at once on this thread when it is, otherwise on the thread
    // whose release brings it below. fn must be quick and must not call into this budget.
    void whenBelow(std::function<void()> fn);

private:
    void release(uint64_t bytes);

    const uint64_t m_limit;
    TakMutex m_mutex;
    uint64_t m_bytes TAK_GUARDED_BY(m_mutex) = 0;
    std::vector<std::function<void()>> m_waiting TAK_GUARDED_BY(m_mutex);
};
