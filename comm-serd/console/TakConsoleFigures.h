#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "comm-serd/base/TakMetrics.h"

// The console's calls: how long each took, by method, from its arrival to its reply (waiting
// for its turn included).
struct TakConsoleFigures {
    enum class EMethod : size_t { NotifyPolicy, GetDeviceHostInfo, AuthDevice, kCount };

    std::array<TakMetrics::Histogram, size_t(EMethod::kCount)> callDuration;

    static TakConsoleFigures& instance();

    // Observes the time from its construction to its end as one call of method.
    class CallTimer {
    public:
        explicit CallTimer(EMethod method) : m_method(method) {}
        ~CallTimer();
        CallTimer(const CallTimer&) = delete;
        CallTimer& operator=(const CallTimer&) = delete;

    private:
        const EMethod m_method;
        const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    };

private:
    TakConsoleFigures();
};
