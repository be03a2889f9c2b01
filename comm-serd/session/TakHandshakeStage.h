#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakServerKeyCache.h"
#include "comm-serd/protocol/TakSm2Key.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The SM2 work of the key exchanges, off the network loops. A few crypto threads keep a stock of
// ready key offers (a fresh ephemeral key pair and its public point signed with the server key),
// make an offer when the stock is empty, and run the work the sessions hand in (decrypting their
// key answers). Work is taken in the order the connections were accepted: by connection id, which
// grows with every accept, so that in a reconnect storm the earliest connections finish first.
// The stock is refilled only when no key exchange is under way (no work, no connection holding
// or waiting for an offer): in a storm the offers are made for the connections, in their order.
// The crypto threads run nicer than the rest of the daemon, so that the loops, the pool, the
// console and the admin endpoint answer promptly during a storm.
//
// Places: at most maxInFlight connections hold an offer without having completed their exchange
// (release); the others wait for theirs in accept order and get it as places free up. So the
// daemon spends no SM2 work on connections that could not complete before their deadline.
//
// Each offer is handed out once. Its private key lives only in memory, with the stock and then
// with the one session that uses it, and is cleansed when freed (OpenSSL clears an EC private
// key as it frees it): when that session's exchange is done or it ends, or, for the stock, at
// stop. An offer of the stock is handed out only while the key file it was signed with is
// unchanged; after a change the stock is dropped and made again with the new key.
//
// Threads: any thread may call the public members. m_mutex guards the work, the stock and the
// places; no callback and no SM2 work runs under it.
class TakHandshakeStage {
public:
    struct STSettings {
        std::string keyPath;        // the server key file
        size_t offerStock = 2048;   // offers kept ready ([Limits] OfferStock; 0: none)
        size_t maxInFlight = 1024;  // [Limits] HandshakesInFlight
        unsigned threads = 0;       // crypto threads; 0: one per core
    };

    // A key offer as the session sends it (see TakKeyExchange::makeKeyOffer for the statuses).
    struct STOffer {
        TakKeyExchange::OfferStatus status = TakKeyExchange::OfferStatus::NoKeyFile;
        std::shared_ptr<const TakSm2Key> key;  // the ephemeral key; null when none was made
        std::string pubKey;
        std::string sign;
        bool madeAhead = false;  // taken from the stock
    };
    // Gets a connection's offer: on the thread that asked, or on the thread that released its
    // place, when one was ready; on a crypto thread otherwise.
    using OfferFn = std::function<void(STOffer&&)>;

    struct STCounts {
        size_t stocked = 0;   // offers ready
        size_t waiting = 0;   // connections waiting for a place
        size_t inFlight = 0;  // connections holding a place
        size_t queued = 0;    // work waiting for a crypto thread
    };

    explicit TakHandshakeStage(STSettings settings,
                               TakServerKeyCache& cache = TakServerKeyCache::getInstance());
    ~TakHandshakeStage();
    TakHandshakeStage(const TakHandshakeStage&) = delete;
    TakHandshakeStage& operator=(const TakHandshakeStage&) = delete;

    // Starts the crypto threads, which begin to fill the stock. Once; the first request starts
    // them too. Nothing starts after stop.
    void start();
    // Ends the crypto threads after the work they are running; the work still queued is dropped
    // and the connections waiting never get an offer; the stock is freed. Then nothing more runs.
    void stop();

    // The connection id wants its key offer. onOffer runs once, when the connection has a place
    // and its offer is made, unless release(id) or stop() comes first.
    void requestOffer(uint64_t id, OfferFn onOffer);
    // The connection id has completed its exchange, or ended: its place (or its turn among the
    // waiting) goes to the next connection waiting. Again for the same id: nothing.
    void release(uint64_t id);
    // Runs fn on a crypto thread, before the work of every later connection (a larger id) and
    // after the work queued earlier for this one. Dropped at stop.
    void submit(uint64_t id, std::function<void()> fn);

    STCounts counts();
    const STSettings& settings() const { return m_settings; }

private:
    struct STStocked {
        std::shared_ptr<const TakSm2Key> serverKey;  // what signed it
        STOffer offer;
    };

    void startLocked() TAK_REQUIRES(m_mutex);
    void run();
    // Hands a connection that has a place its offer: from the stock, or made by a crypto thread.
    void grant(uint64_t id, OfferFn onOffer);
    // Makes one offer for the stock (a crypto thread).
    void refillOne();
    bool refillWanted() const TAK_REQUIRES(m_mutex);
    void publish() TAK_REQUIRES(m_mutex);

    const STSettings m_settings;
    TakServerKeyCache& m_cache;

    TakMutex m_mutex;
    std::condition_variable m_cond;  // waits on m_mutex: work, refill, stop
    bool m_started TAK_GUARDED_BY(m_mutex) = false;
    bool m_stopping TAK_GUARDED_BY(m_mutex) = false;
    // Work by connection id; equal ids keep the order they were queued in.
    std::multimap<uint64_t, std::function<void()>> m_work TAK_GUARDED_BY(m_mutex);
    std::deque<STStocked> m_stock TAK_GUARDED_BY(m_mutex);
    size_t m_refilling TAK_GUARDED_BY(m_mutex) = 0;  // stock offers being made
    // The key file could not sign: the next try at the stock is not before then.
    std::chrono::steady_clock::time_point m_refillAfter TAK_GUARDED_BY(m_mutex);
    std::set<uint64_t> m_inFlight TAK_GUARDED_BY(m_mutex);
    std::map<uint64_t, OfferFn> m_waiting TAK_GUARDED_BY(m_mutex);  // in accept order
    std::vector<std::thread> m_threads;  // made under m_mutex, joined by stop() without it
};
