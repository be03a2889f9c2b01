#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "TakAsyncAgent.h"

// Runs many simulated agents (TakAsyncAgent) on a few threads, each thread an io_context with
// its share of the agents; agent i belongs to thread i mod threads. Agents start at a given
// rate (agent i at i / rate seconds after start(); rate 0: all at once). The engine counts what
// the agents report and keeps their registration times and policy arrivals for a report.
//
// Thread-safe: counts(), the samples and waitUntil() may be called from any thread while the
// agents run. The milestone callbacks run on an agent thread, outside the engine's lock.
class TakLoadEngine : private TakAsyncAgent::Events {
public:
    using Clock = TakAsyncAgent::Clock;

    struct Settings {
        TakAsyncAgent::Settings agent;
        int agents = 100;
        double rate = 0;  // connection starts per second; 0: as fast as possible
        int threads = 1;
        std::string macPrefix = "sim-";  // agent i registers prefix + i in six digits
    };

    struct Counts {
        int agents = 0;
        // Agents that connected, that registered, at least once; registered on their current
        // connection now.
        int connected = 0, registered = 0, registeredNow = 0;
        // Agents not registered whose last attempt failed; of those, the ones that ended for
        // good (no reconnect); attempts that failed.
        int failed = 0, gaveUp = 0, failedAttempts = 0;
        // Registered connections that ended; registrations after an agent's first.
        int lost = 0, reregistrations = 0;
        int hostQueries = 0, policyPushes = 0, uploadsAnswered = 0;
        // Receipts of the request streams, and the agents whose stream is complete.
        uint64_t requestsReceipted = 0;
        int requestStreamsDone = 0;
        // Times when all agents were registered again after a loss.
        int recoveries = 0;
    };

    explicit TakLoadEngine(Settings settings);
    ~TakLoadEngine() override;
    TakLoadEngine(const TakLoadEngine&) = delete;
    TakLoadEngine& operator=(const TakLoadEngine&) = delete;

    // Called once, when every agent has registered for the first time (elapsed since start()).
    void onAllRegistered(std::function<void(Clock::duration elapsed)> callback);
    // Called when every agent has registered, or ended for good without (no reconnect): nothing
    // more will change unless the server sends something.
    void onSettled(std::function<void()> callback);
    // Called each time every agent is registered again after connections were lost, with the
    // time from the first loss to the last registration.
    void onAllRegisteredAgain(std::function<void(Clock::duration outage)> callback);

    // Starts the threads and the agents.
    void start();
    // Closes every connection and joins the threads. Also done by the destructor.
    void stop();

    Counts counts() const;
    // Waits until ready(counts()) holds; false on time-out. Woken by every event.
    bool waitUntil(const std::function<bool(const Counts&)>& ready,
                   std::chrono::milliseconds timeout) const;

    // Milliseconds from each agent's first connection attempt to its first registration
    // receipt, and from each later attempt's start to its receipt (reconnects).
    std::vector<double> registrationMs() const;
    std::vector<double> reregistrationMs() const;
    // When each registration after an agent's first came, in the order they came.
    std::vector<Clock::time_point> reregistrationTimes() const;
    // Arrival times of every policy push.
    std::vector<Clock::time_point> policyArrivals() const;
    // Reasons of failed attempts and of lost connections, with how often each came, in the
    // order they first came; at most `most` of them.
    std::vector<std::pair<std::string, int>> failureReasons(size_t most) const;
    // The time from start() until all were registered, when they were.
    std::optional<Clock::duration> allRegisteredAfter() const;
    // The latest outage: from the first loss until all were registered again.
    std::optional<Clock::duration> lastOutage() const;
    Clock::time_point startedAt() const { return m_startedAt; }

private:
    struct Shard;

    void pace(Shard& shard);

    void connected(TakAsyncAgent& agent) override;
    void registered(TakAsyncAgent& agent, Clock::duration latency, bool again) override;
    void attemptFailed(TakAsyncAgent& agent, const std::string& reason, bool willRetry) override;
    void lost(TakAsyncAgent& agent, const std::string& reason, bool willRetry) override;
    void hostQueryAnswered(TakAsyncAgent& agent) override;
    void policyPushed(TakAsyncAgent& agent, Clock::time_point at) override;
    void uploadAnswered(TakAsyncAgent& agent) override;
    void requestReceipted(TakAsyncAgent& agent, bool last) override;

    // Under m_mutex: the counts, with the receipts counted apart.
    Counts countsLocked() const;
    // Under m_mutex: counts a failure reason.
    void noteReason(const std::string& reason);
    // Under m_mutex: the milestone callbacks now due, to run once the lock is released.
    std::vector<std::function<void()>> milestones();
    // After an event: wakes the waiters and runs the callbacks due.
    void changed(std::vector<std::function<void()>> due);

    Settings m_settings;
    std::vector<std::unique_ptr<Shard>> m_shards;
    Clock::time_point m_startedAt;
    bool m_running = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Counts m_counts;
    // Counted without the lock: a receipt is too frequent an event to wake the waiters for, so a
    // waitUntil() on it alone is woken by the last receipt of a stream (requestStreamsDone).
    std::atomic<uint64_t> m_requestsReceipted{0};
    std::unordered_set<const TakAsyncAgent*> m_failedAgents;
    std::vector<double> m_registrationMs;
    std::vector<double> m_reregistrationMs;
    std::vector<Clock::time_point> m_reregisteredAt;
    std::vector<Clock::time_point> m_policyArrivals;
    std::vector<std::pair<std::string, int>> m_reasons;
    std::optional<Clock::duration> m_allRegisteredAfter;
    std::optional<Clock::time_point> m_outageSince;
    std::optional<Clock::duration> m_lastOutage;
    bool m_settled = false;
    std::function<void(Clock::duration)> m_onAllRegistered;
    std::function<void()> m_onSettled;
    std::function<void(Clock::duration)> m_onAllRegisteredAgain;
};
