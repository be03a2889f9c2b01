// The crypto threads of the key exchanges: offers from the stock or made on demand, each used
// once and signed with the key file as it is; work run in connection order whatever the order it
// was handed in; places handed out in accept order; a stop that leaves nothing running.

#include "comm-serd/session/TakHandshakeStage.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "comm-serd/protocol/TakKeyFile.h"
#include "common/TakLockGuard.h"
#include "common/TakMutex.h"
#include "support/TakEventually.h"
#include "support/TakTempDir.h"

namespace {

using OfferStatus = TakKeyExchange::OfferStatus;

// The offers a stage hands out, by connection id.
class Offers {
public:
    TakHandshakeStage::OfferFn to(uint64_t id) {
        return [this, id](TakHandshakeStage::STOffer&& offer) {
            {
                TakLockGuard lock(m_mutex);
                m_calls[id] += 1;
                m_order.push_back(id);
                m_offers[id] = std::move(offer);
            }
            m_cond.notify_all();
        };
    }
    // Waits until n offers have been handed out in all.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex.native());
        return m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_order.size() >= n; });
    }
    std::map<uint64_t, TakHandshakeStage::STOffer> offers() {
        TakLockGuard lock(m_mutex);
        return m_offers;
    }
    std::vector<uint64_t> order() {
        TakLockGuard lock(m_mutex);
        return m_order;
    }
    std::map<uint64_t, int> calls() {
        TakLockGuard lock(m_mutex);
        return m_calls;
    }

private:
    TakMutex m_mutex;
    std::condition_variable m_cond;
    std::map<uint64_t, TakHandshakeStage::STOffer> m_offers;
    std::map<uint64_t, int> m_calls;
    std::vector<uint64_t> m_order;
};

class TakHandshakeStageTest : public ::testing::Test {
protected:
    void SetUp() override { writeServerKey(); }

    void writeServerKey() {
        serverKey = TakSm2Key::generate();
        ASSERT_TRUE(serverKey.publicPoint(serverPoint));
        // A new file, not the old one rewritten: its identity changes as a replaced file's does.
        std::string const tmp = keyPath + ".new";
        ASSERT_TRUE(TakKeyFile::write(tmp, serverKey));
        ASSERT_EQ(::rename(tmp.c_str(), keyPath.c_str()), 0);
    }

    TakHandshakeStage::STSettings settings(size_t stock, size_t inFlight, unsigned threads) {
        TakHandshakeStage::STSettings s;
        s.keyPath = keyPath;
        s.offerStock = stock;
        s.maxInFlight = inFlight;
        s.threads = threads;
        return s;
    }

    // Holds the stage's only crypto thread until release(): work handed in meanwhile queues.
    struct Stall {
        std::promise<void> running;
        std::promise<void> go;
        void hold(TakHandshakeStage& stage) {
            auto goFuture = go.get_future().share();
            stage.submit(0, [this, goFuture] {
                running.set_value();
                goFuture.wait();
            });
            running.get_future().wait();
        }
        void release() { go.set_value(); }
    };

    TakTempDir dir;
    std::string const keyPath = dir.file("scert.dat");
    TakSm2Key serverKey;
    TakSm2Key::Point serverPoint{};
    TakServerKeyCache cache;  // of this test alone
    // Outlives the stages of the tests, whose threads hand offers to it until they stop.
    Offers offers;
};

TEST_F(TakHandshakeStageTest, EveryOfferIsFreshSignedAndHandedOutOnce) {
    // A stock smaller than the connections: some offers come from it, the rest are made for
    // their connection; none is handed out twice, and each verifies with the server key.
    TakHandshakeStage stage(settings(4, 64, 1), cache);
    stage.start();
    ASSERT_TRUE(takEventually([&] { return stage.counts().stocked == 4; }));
    // The crypto thread held, so that the stock is not refilled while the connections come.
    Stall stall;
    stall.hold(stage);
    constexpr uint64_t kConnections = 12;
    for (uint64_t id = 1; id <= kConnections; ++id) stage.requestOffer(id, offers.to(id));
    ASSERT_TRUE(offers.waitFor(4));
    stall.release();
    ASSERT_TRUE(offers.waitFor(kConnections));

    std::set<std::string> publicKeys;
    size_t ahead = 0;
    for (auto const& [id, offer] : offers.offers()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(offer.status, OfferStatus::Signed);
        ASSERT_TRUE(offer.key);
        TakSm2Key::Point point{};
        ASSERT_TRUE(offer.key->publicPoint(point));
        EXPECT_EQ(offer.pubKey, std::string(point.begin(), point.end()));
        EXPECT_TRUE(TakKeyExchange::verifyOffer(serverPoint, offer.pubKey, offer.sign));
        EXPECT_TRUE(publicKeys.insert(offer.pubKey).second) << "an ephemeral key used twice";
        ahead += offer.madeAhead ? 1 : 0;
    }
    EXPECT_EQ(publicKeys.size(), kConnections);
    EXPECT_EQ(ahead, 4u);
    for (auto const& [id, n] : offers.calls()) EXPECT_EQ(n, 1) << id;
}

TEST_F(TakHandshakeStageTest, WorkRunsInConnectionOrderBehindAStalledThread) {
    TakHandshakeStage stage(settings(0, 64, 1), cache);
    Stall stall;
    stall.hold(stage);
    // Handed in out of order, as answers arrive from agents of different speeds; two pieces of
    // work for connection 5 keep the order they came in.
    std::vector<std::string> ran;
    std::promise<void> done;
    auto record = [&](std::string what, bool last = false) {
        return [&ran, &done, what, last] {
            ran.push_back(what);
            if (last) done.set_value();
        };
    };
    stage.submit(9, record("9", true));
    stage.submit(5, record("5a"));
    stage.submit(7, record("7"));
    stage.submit(1, record("1"));
    stage.submit(5, record("5b"));
    EXPECT_EQ(stage.counts().queued, 5u);
    stall.release();
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<std::string>{"1", "5a", "5b", "7", "9"}));
}

TEST_F(TakHandshakeStageTest, PlacesGoToTheWaitingConnectionsInAcceptOrder) {
    TakHandshakeStage stage(settings(0, 2, 1), cache);
    Stall stall;
    stall.hold(stage);
    // Asked for out of accept order (connections of different loops): 3, 1, 4, 2, 5.
    for (uint64_t id : {3, 1, 4, 2, 5}) stage.requestOffer(id, offers.to(id));
    stall.release();
    ASSERT_TRUE(offers.waitFor(2));
    // The first two to ask (their offers are made in connection order).
    EXPECT_EQ(offers.order(), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(stage.counts().waiting, 3u);
    EXPECT_EQ(stage.counts().inFlight, 2u);

    stage.release(3);  // done: the place goes to the earliest waiting
    ASSERT_TRUE(offers.waitFor(3));
    EXPECT_EQ(offers.order().back(), 2u);
    stage.release(4);  // gone while waiting: never gets an offer
    stage.release(4);  // twice: nothing
    stage.release(1);
    ASSERT_TRUE(offers.waitFor(4));
    EXPECT_EQ(offers.order(), (std::vector<uint64_t>{1, 3, 2, 5}));
    EXPECT_EQ(stage.counts().waiting, 0u);
    EXPECT_EQ(stage.counts().inFlight, 2u);
}

TEST_F(TakHandshakeStageTest, AChangedKeyFileDropsTheStock) {
    TakHandshakeStage stage(settings(3, 64, 1), cache);
    stage.start();
    ASSERT_TRUE(takEventually([&] { return stage.counts().stocked == 3; }));
    TakSm2Key::Point const oldPoint = serverPoint;
    writeServerKey();  // the operator replaces the key file

    stage.requestOffer(1, offers.to(1));
    ASSERT_TRUE(offers.waitFor(1));
    auto const offer = offers.offers().at(1);
    EXPECT_FALSE(offer.madeAhead);
    EXPECT_TRUE(TakKeyExchange::verifyOffer(serverPoint, offer.pubKey, offer.sign));
    EXPECT_FALSE(TakKeyExchange::verifyOffer(oldPoint, offer.pubKey, offer.sign));
    // Once no exchange is under way, the stock is made again, with the new key.
    stage.release(1);
    ASSERT_TRUE(takEventually([&] { return stage.counts().stocked == 3; }));
    stage.requestOffer(2, offers.to(2));
    ASSERT_TRUE(offers.waitFor(2));
    auto const next = offers.offers().at(2);
    EXPECT_TRUE(next.madeAhead);
    EXPECT_TRUE(TakKeyExchange::verifyOffer(serverPoint, next.pubKey, next.sign));
}

TEST_F(TakHandshakeStageTest, WithoutAKeyFileTheOfferSaysSoAndNothingIsStocked) {
    ASSERT_EQ(::unlink(keyPath.c_str()), 0);
    TakHandshakeStage stage(settings(3, 64, 1), cache);
    stage.requestOffer(1, offers.to(1));
    ASSERT_TRUE(offers.waitFor(1));
    auto const offer = offers.offers().at(1);
    EXPECT_EQ(offer.status, OfferStatus::NoKeyFile);
    EXPECT_FALSE(offer.key);
    EXPECT_EQ(stage.counts().stocked, 0u);
}

TEST_F(TakHandshakeStageTest, StopEndsTheThreadsAndDropsStockWorkAndWaiting) {
    auto stage = std::make_unique<TakHandshakeStage>(settings(4, 1, 1), cache);
    stage->start();
    ASSERT_TRUE(takEventually([&] { return stage->counts().stocked == 4; }));
    stage->requestOffer(1, offers.to(1));  // from the stock, at once
    stage->requestOffer(2, offers.to(2));  // waits for a place
    ASSERT_TRUE(offers.waitFor(1));
    Stall stall;
    stall.hold(*stage);
    bool ran = false;
    stage->submit(3, [&ran] { ran = true; });
    // The stop waits for the work that runs; the stalled thread goes on once released.
    std::thread releaser([&] {
        ASSERT_TRUE(takEventually([&] { return stage->counts().stocked == 0; }));
        stall.release();
    });
    stage->stop();
    releaser.join();
    EXPECT_FALSE(ran);
    auto const counts = stage->counts();
    EXPECT_EQ(counts.stocked, 0u);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_EQ(counts.queued, 0u);
    // Nothing after the stop: no offer, no work, no thread.
    stage->requestOffer(4, offers.to(4));
    stage->submit(5, [&ran] { ran = true; });
    stage->start();
    stage.reset();
    EXPECT_FALSE(ran);
    EXPECT_EQ(offers.order(), (std::vector<uint64_t>{1}));
}

}  // namespace
