#include "comm-serd/session/TakHandshakeStage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "comm-serd/session/TakSessionFigures.h"
#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"

namespace {

// After the key file failed to sign an offer for the stock, the next try waits this long (the
// offers made meanwhile for connections report the problem as they always have).
constexpr std::chrono::seconds kRefillRetry{1};

// How much nicer than the rest of the daemon the crypto threads run.
constexpr int kCryptoNice = 5;

unsigned threadCount(unsigned configured) {
    if (configured > 0) return configured;
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

TakHandshakeStage::TakHandshakeStage(STSettings settings, TakServerKeyCache& cache)
    : m_settings(std::move(settings)), m_cache(cache) {}

TakHandshakeStage::~TakHandshakeStage() { stop(); }

void TakHandshakeStage::start() {
    TakLockGuard lock(m_mutex);
    startLocked();
}

void TakHandshakeStage::startLocked() {
    if (m_started || m_stopping) return;
    m_started = true;
    unsigned const n = threadCount(m_settings.threads);
    m_threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) m_threads.emplace_back([this] { run(); });
}

void TakHandshakeStage::stop() {
    std::vector<std::thread> threads;
    std::multimap<uint64_t, std::function<void()>> work;
    std::deque<STStocked> stock;
    std::map<uint64_t, OfferFn> waiting;
    {
        TakLockGuard lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
        work.swap(m_work);
        stock.swap(m_stock);
        waiting.swap(m_waiting);
        m_inFlight.clear();
        publish();
    }
    m_cond.notify_all();
    for (auto& thread : threads) thread.join();
    // What was dropped is freed here, outside the lock: the stock's keys are cleansed as they go.
}

void TakHandshakeStage::requestOffer(uint64_t id, OfferFn onOffer) {
    {
        TakLockGuard lock(m_mutex);
        if (m_stopping) return;
        startLocked();
        if (m_inFlight.size() >= std::max<size_t>(1, m_settings.maxInFlight)) {
            m_waiting.emplace(id, std::move(onOffer));
            publish();
            return;
        }
        m_inFlight.insert(id);
        publish();
    }
    grant(id, std::move(onOffer));
}

void TakHandshakeStage::release(uint64_t id) {
    std::vector<std::pair<uint64_t, OfferFn>> granted;
    {
        TakLockGuard lock(m_mutex);
        if (m_waiting.erase(id) > 0 || m_inFlight.erase(id) == 0) {
            publish();
            m_cond.notify_one();
            return;
        }
        size_t const limit = std::max<size_t>(1, m_settings.maxInFlight);
        while (m_inFlight.size() < limit && !m_waiting.empty() && !m_stopping) {
            auto next = m_waiting.begin();
            m_inFlight.insert(next->first);
            granted.emplace_back(next->first, std::move(next->second));
            m_waiting.erase(next);
        }
        publish();
    }
    m_cond.notify_one();  // with no exchange under way, the stock may be made again
    for (auto& [next, onOffer] : granted) grant(next, std::move(onOffer));
}

void TakHandshakeStage::submit(uint64_t id, std::function<void()> fn) {
    {
        TakLockGuard lock(m_mutex);
        if (m_stopping) return;
        startLocked();
        m_work.emplace(id, std::move(fn));
        publish();
    }
    m_cond.notify_one();
}

TakHandshakeStage::STCounts TakHandshakeStage::counts() {
    TakLockGuard lock(m_mutex);
    return STCounts{m_stock.size(), m_waiting.size(), m_inFlight.size(), m_work.size()};
}

void TakHandshakeStage::grant(uint64_t id, OfferFn onOffer) {
    std::optional<STStocked> stocked;
    {
        TakLockGuard lock(m_mutex);
        if (!m_stock.empty()) {
            stocked = std::move(m_stock.front());
            m_stock.pop_front();
            publish();
        }
    }
    if (stocked) {
        if (m_cache.current(m_settings.keyPath, stocked->serverKey)) {
            TakSessionFigures::instance().keyOffersAhead.add();
            onOffer(std::move(stocked->offer));
            return;
        }
        // The key file changed since: what the stock holds was signed with a key that is no
        // longer the server's. It goes, and is made again with the file as it is now.
        std::deque<STStocked> stale;
        {
            TakLockGuard lock(m_mutex);
            stale.swap(m_stock);
            publish();
        }
        TAK_LOG_INFO("server key file changed, key offers made ahead dropped:"
                     << static_cast<uint64_t>(stale.size() + 1));
    }
    submit(id, [this, id, onOffer = std::move(onOffer)] {
        {
            // A connection that ended while it waited for this: no SM2 work for it.
            TakLockGuard lock(m_mutex);
            if (m_inFlight.count(id) == 0) return;
        }
        TakSm2Key key;
        STOffer offer;
        offer.status = TakKeyExchange::makeKeyOffer(m_settings.keyPath, key, offer.pubKey,
                                                    offer.sign, m_cache);
        if (!key.empty()) offer.key = std::make_shared<const TakSm2Key>(std::move(key));
        TakSessionFigures::instance().keyOffersOnDemand.add();
        onOffer(std::move(offer));
    });
}

bool TakHandshakeStage::refillWanted() const {
    // Idle: no connection in the middle of its key exchange. In a storm the offers are made for
    // the connections, in their order, and the stock is made again once it has passed.
    return !m_stopping && m_work.empty() && m_inFlight.empty() && m_waiting.empty() &&
           m_stock.size() + m_refilling < m_settings.offerStock &&
           std::chrono::steady_clock::now() >= m_refillAfter;
}

void TakHandshakeStage::refillOne() {
    std::shared_ptr<const TakSm2Key> serverKey;
    STStocked stocked;
    bool made = false;
    if (m_cache.get(m_settings.keyPath, serverKey) == TakKeyFile::Status::Ok && serverKey) {
        TakSm2Key key;
        made = TakKeyExchange::signOffer(*serverKey, key, stocked.offer.pubKey, stocked.offer.sign);
        if (made) {
            stocked.serverKey = std::move(serverKey);
            stocked.offer.status = TakKeyExchange::OfferStatus::Signed;
            stocked.offer.key = std::make_shared<const TakSm2Key>(std::move(key));
            stocked.offer.madeAhead = true;
        }
    }
    TakLockGuard lock(m_mutex);
    --m_refilling;
    if (!made) {
        m_refillAfter = std::chrono::steady_clock::now() + kRefillRetry;
        return;
    }
    // Made with a key that changed meanwhile: the next hand-out finds out and drops the stock.
    if (!m_stopping) m_stock.push_back(std::move(stocked));
    publish();
}

void TakHandshakeStage::run() {
    TakComUtil::nameThisThread("tak-crypto");
    // Throughput work: the loops, the pool, the console and the admin endpoint go first when
    // they have something to do, so a storm of key exchanges does not slow what they answer.
    errno = 0;
    int const nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno == 0)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                            std::min(nice + kCryptoNice, 19));
    TakUniqueLock lock(m_mutex);
    for (;;) {
        if (m_stopping) return;
        if (!m_work.empty()) {
            auto first = m_work.begin();
            std::function<void()> fn = std::move(first->second);
            m_work.erase(first);
            publish();
            lock.unlock();
            fn();
            fn = nullptr;  // what it holds goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (refillWanted()) {
            ++m_refilling;
            lock.unlock();
            refillOne();
            lock.lock();
            continue;
        }
        if (m_stock.size() < m_settings.offerStock &&
            m_refillAfter > std::chrono::steady_clock::now()) {
            // Waiting for the key file to become usable again, or for work.
            m_cond.wait_until(lock.native(), m_refillAfter);
        } else {
            m_cond.wait(lock.native());
        }
    }
}

void TakHandshakeStage::publish() {
    TakSessionFigures& figures = TakSessionFigures::instance();
    figures.keyOffersStocked.set(static_cast<int64_t>(m_stock.size()));
    figures.handshakesWaiting.set(static_cast<int64_t>(m_waiting.size()));
    figures.handshakesInFlight.set(static_cast<int64_t>(m_inFlight.size()));
}
