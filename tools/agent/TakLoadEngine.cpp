/*
 * Spreads the agents over shards, each an io_context run by its own thread, starts each shard's
 * agents on a paced schedule, and receives every agent's events through its private
 * TakAsyncAgent::Events base. Each event handler updates counts and samples under m_mutex and
 * collects the milestone callbacks now due with milestones(). It then releases the lock and calls
 * changed(), which wakes waitUntil() and runs those callbacks. Readers on other threads copy under
 * the same lock. stop() halts and joins the loops before stopping the agents, so until then each
 * agent is touched only by its own loop thread.
 */
#include "TakLoadEngine.h"

#include <asio/post.hpp>

#include <cstdio>
#include <random>
#include <thread>

struct TakLoadEngine::Shard {
    // The concurrency hint 1 matches the single thread that runs this io_context.
    asio::io_context io{1};
    // After the io_context: destroyed before it.
    std::vector<std::unique_ptr<TakAsyncAgent>> agents;
    std::vector<int> indices;  // each agent's number in the run
    asio::steady_timer pacer{io};
    size_t next = 0;  // the next agent to start
    std::thread thread;
};

// Agents go round-robin: with 10 agents and 3 threads, shard 0 holds agents 0, 3, 6 and 9, so each
// shard's indices rise, which pace() relies on.
TakLoadEngine::TakLoadEngine(Settings settings) : m_settings(std::move(settings)) {
    m_counts.agents = m_settings.agents;
    int const threads = std::max(1, m_settings.threads);
    std::random_device device;
    // One random draw per engine; each agent adds its number times a fixed odd constant, wrapping
    // modulo 2^32, so the agents of a run get different seeds.
    uint32_t const seed = device();
    for (int t = 0; t < threads; ++t) m_shards.push_back(std::make_unique<Shard>());
    TakAsyncAgent::Events& events = *this;
    for (int i = 0; i < m_settings.agents; ++i) {
        Shard& shard = *m_shards[static_cast<size_t>(i % threads)];
        char number[16];
        // Agent 42 gets "000042", which with the default prefix makes its MAC "sim-000042".
        std::snprintf(number, sizeof number, "%06d", i);
        shard.agents.push_back(std::make_unique<TakAsyncAgent>(
            shard.io, m_settings.agent, events, m_settings.macPrefix + number,
            seed + static_cast<uint32_t>(i) * 2654435761u));
        shard.indices.push_back(i);
    }
}

TakLoadEngine::~TakLoadEngine() { stop(); }

void TakLoadEngine::onAllRegistered(std::function<void(Clock::duration)> callback) {
    std::lock_guard lock(m_mutex);
    m_onAllRegistered = std::move(callback);
}

void TakLoadEngine::onSettled(std::function<void()> callback) {
    std::lock_guard lock(m_mutex);
    m_onSettled = std::move(callback);
}

void TakLoadEngine::onAllRegisteredAgain(std::function<void(Clock::duration)> callback) {
    std::lock_guard lock(m_mutex);
    m_onAllRegisteredAgain = std::move(callback);
}

void TakLoadEngine::start() {
    if (m_running) return;
    m_running = true;
    // Set before any thread starts, so pace() reads it on the loop threads without the lock.
    m_startedAt = Clock::now();
    for (auto& shard : m_shards) {
        Shard* s = shard.get();
        // Posting before run() gives the loop work, so run() does not return at once.
        asio::post(s->io, [this, s] { pace(*s); });
        s->thread = std::thread([s] { s->io.run(); });
    }
}

// Starts the shard's agents that are due, then waits for the next one.
void TakLoadEngine::pace(Shard& shard) {
    auto const now = Clock::now();
    // Due times rise with the index, so the loop stops at the first agent not yet due and waits
    // for it: with rate 50, agent 100 is due 2 s after start().
    while (shard.next < shard.agents.size()) {
        auto due = m_startedAt;
        if (m_settings.rate > 0) {
            due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(shard.indices[shard.next]) / m_settings.rate));
        }
        if (due > now) {
            shard.pacer.expires_at(due);
            shard.pacer.async_wait([this, &shard](const std::error_code& ec) {
                // A cancelled wait, as when the io_context stops, starts nothing.
                if (!ec) pace(shard);
            });
            return;
        }
        shard.agents[shard.next++]->start();
    }
}

void TakLoadEngine::stop() {
    if (!m_running) return;
    m_running = false;
    // Stopping every loop before joining ends run() even while connections and timers are still
    // pending.
    for (auto& shard : m_shards) shard->io.stop();
    for (auto& shard : m_shards) {
        if (shard->thread.joinable()) shard->thread.join();
    }
    // The loops have ended: the agents are closed from here.
    for (auto& shard : m_shards) {
        for (auto& agent : shard->agents) agent->stop();
    }
}

TakLoadEngine::Counts TakLoadEngine::countsLocked() const {
    Counts c = m_counts;
    // The receipt count lives in an atomic and is merged into the copy here.
    c.requestsReceipted = m_requestsReceipted.load(std::memory_order_relaxed);
    return c;
}

TakLoadEngine::Counts TakLoadEngine::counts() const {
    std::lock_guard lock(m_mutex);
    return countsLocked();
}

bool TakLoadEngine::waitUntil(const std::function<bool(const Counts&)>& ready,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked under the lock before any waiting and again after each notify from
    // changed().
    return m_changed.wait_for(lock, timeout, [&] { return ready(countsLocked()); });
}

std::vector<double> TakLoadEngine::registrationMs() const {
    std::lock_guard lock(m_mutex);
    return m_registrationMs;
}

std::vector<double> TakLoadEngine::reregistrationMs() const {
    std::lock_guard lock(m_mutex);
    return m_reregistrationMs;
}

std::vector<TakLoadEngine::Clock::time_point> TakLoadEngine::reregistrationTimes() const {
    std::lock_guard lock(m_mutex);
    return m_reregisteredAt;
}

std::vector<TakLoadEngine::Clock::time_point> TakLoadEngine::policyArrivals() const {
    std::lock_guard lock(m_mutex);
    return m_policyArrivals;
}

std::vector<std::pair<std::string, int>> TakLoadEngine::failureReasons(size_t most) const {
    std::lock_guard lock(m_mutex);
    // The first `most` entries are the earliest seen, not the most frequent.
    return {m_reasons.begin(),
            m_reasons.begin() + static_cast<std::ptrdiff_t>(std::min(most, m_reasons.size()))};
}

std::optional<TakLoadEngine::Clock::duration> TakLoadEngine::allRegisteredAfter() const {
    std::lock_guard lock(m_mutex);
    return m_allRegisteredAfter;
}

std::optional<TakLoadEngine::Clock::duration> TakLoadEngine::lastOutage() const {
    std::lock_guard lock(m_mutex);
    return m_lastOutage;
}

void TakLoadEngine::noteReason(const std::string& reason) {
    for (auto& [text, count] : m_reasons) {
        if (text == reason) {
            ++count;
            return;
        }
    }
    m_reasons.emplace_back(reason, 1);
}

std::vector<std::function<void()>> TakLoadEngine::milestones() {
    std::vector<std::function<void()>> due;
    auto const now = Clock::now();
    // m_allRegisteredAfter is never cleared, so this milestone fires once.
    if (!m_allRegisteredAfter && m_counts.registered == m_counts.agents) {
        m_allRegisteredAfter = now - m_startedAt;
        // The callback is copied into the closure, so it runs after the lock is released even if
        // it is replaced meanwhile.
        if (m_onAllRegistered)
            due.emplace_back([f = m_onAllRegistered, d = *m_allRegisteredAfter] { f(d); });
    }
    // With 100 agents, 98 registered and 2 that gave up settle the run; this fires once.
    if (!m_settled && m_counts.registered + m_counts.gaveUp == m_counts.agents) {
        m_settled = true;
        if (m_onSettled) due.emplace_back(m_onSettled);
    }
    // An outage ends when every agent is registered on its current connection again, and each such
    // end counts one recovery.
    if (m_outageSince && m_counts.registeredNow == m_counts.agents) {
        m_lastOutage = now - *m_outageSince;
        m_outageSince.reset();
        ++m_counts.recoveries;
        if (m_onAllRegisteredAgain) {
            due.emplace_back([f = m_onAllRegisteredAgain, d = *m_lastOutage] { f(d); });
        }
    }
    return due;
}

void TakLoadEngine::changed(std::vector<std::function<void()>> due) {
    // Runs without the lock, so a callback may call counts() or the sample getters.
    m_changed.notify_all();
    for (auto& callback : due) callback();
}

void TakLoadEngine::connected(TakAsyncAgent& agent) {
    std::unique_lock lock(m_mutex);
    // Counts an agent once, on its first connection; reconnects do not raise connected.
    if (agent.connections() == 1) ++m_counts.connected;
    auto due = milestones();
    lock.unlock();
    changed(std::move(due));
}

void TakLoadEngine::registered(TakAsyncAgent& agent, Clock::duration latency, bool again) {
    auto const now = Clock::now();
    double const ms = std::chrono::duration<double, std::milli>(latency).count();
    std::unique_lock lock(m_mutex);
    ++m_counts.registeredNow;
    if (again) {
        ++m_counts.reregistrations;
        m_reregistrationMs.push_back(ms);
        m_reregisteredAt.push_back(now);
    } else {
        ++m_counts.registered;
        m_registrationMs.push_back(ms);
        // An agent that failed before its first registration leaves the failed count.
        if (m_failedAgents.erase(&agent) > 0) --m_counts.failed;
    }
    auto due = milestones();
    lock.unlock();
    changed(std::move(due));
}

void TakLoadEngine::attemptFailed(TakAsyncAgent& agent, const std::string& reason, bool willRetry) {
    std::unique_lock lock(m_mutex);
    ++m_counts.failedAttempts;
    noteReason(reason);
    // Only agents that never registered count as failed or gave up, and the set counts each one
    // once however many of its attempts fail.
    if (agent.registrations() == 0) {
        if (m_failedAgents.insert(&agent).second) ++m_counts.failed;
        if (!willRetry) ++m_counts.gaveUp;
    }
    auto due = milestones();
    lock.unlock();
    changed(std::move(due));
}

void TakLoadEngine::lost(TakAsyncAgent&, const std::string& reason, bool) {
    std::unique_lock lock(m_mutex);
    --m_counts.registeredNow;
    ++m_counts.lost;
    noteReason("connection lost: " + reason);
    // The outage clock starts at the first loss after everyone had registered; later losses in the
    // same outage leave it unchanged.
    if (m_allRegisteredAfter && !m_outageSince) m_outageSince = Clock::now();
    auto due = milestones();
    lock.unlock();
    changed(std::move(due));
}

void TakLoadEngine::hostQueryAnswered(TakAsyncAgent&) {
    std::unique_lock lock(m_mutex);
    ++m_counts.hostQueries;
    lock.unlock();
    changed({});
}

void TakLoadEngine::policyPushed(TakAsyncAgent&, Clock::time_point at) {
    std::unique_lock lock(m_mutex);
    ++m_counts.policyPushes;
    m_policyArrivals.push_back(at);
    lock.unlock();
    changed({});
}

void TakLoadEngine::requestReceipted(TakAsyncAgent&, bool last) {
    // Counted without the lock and without waking waiters; only an agent's last receipt notifies.
    m_requestsReceipted.fetch_add(1, std::memory_order_relaxed);
    if (!last) return;
    std::unique_lock lock(m_mutex);
    ++m_counts.requestStreamsDone;
    lock.unlock();
    changed({});
}

void TakLoadEngine::uploadAnswered(TakAsyncAgent&) {
    std::unique_lock lock(m_mutex);
    ++m_counts.uploadsAnswered;
    lock.unlock();
    changed({});
}
