// Agent sessions over real connections with the key exchanges' crypto held back: an agent that
// has answered in time is not cut while its answer waits for the daemon's CPU, and what it sent
// behind the answer is read with the key the answer carried.

#include "comm-serd/session/TakSessionManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "Tak.ComDefine.pb.h"
#include "agent/TakAgentClient.h"
#include "comm-serd/net/TakTcpServer.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "support/TakEventually.h"
#include "support/TakTestKeys.h"

namespace {

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;

// The worker pool the sessions' requests go to: one thread.
class OneThreadPool : public ITakThreadManager {
public:
    OneThreadPool() : m_thread([this] { run(); }) {}
    ~OneThreadPool() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    void addPacket(std::shared_ptr<STLogPacket>) override {}
    void addWork(std::function<void()> work) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_work.push_back(std::move(work));
        }
        m_cond.notify_one();
    }
    bool drain(std::chrono::steady_clock::time_point) override { return true; }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cond.wait(lock, [this] { return m_stop || !m_work.empty(); });
            if (m_stop) return;
            auto work = std::move(m_work.front());
            m_work.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    std::thread m_thread;
};

class TakSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakHandshakeStage::STSettings stageSettings;
        stageSettings.keyPath = takTestKeys().keyFile.string();
        stageSettings.offerStock = 2;
        stageSettings.threads = 1;
        stage = std::make_shared<TakHandshakeStage>(stageSettings);

        TakSessionManager::STDeps deps;
        deps.pool = std::make_shared<OneThreadPool>();
        deps.session.ownId = "takNetDevice";
        deps.session.limits.maxPlainFrameBytes = 65536;
        deps.session.limits.maxFrameBytes = 1 << 20;
        deps.session.handshakes = stage;
        deps.keyPath = stageSettings.keyPath;
        deps.handshakeLimit = std::chrono::seconds(2);
        manager = std::make_shared<TakSessionManager>(std::move(deps));

        server.setThreadNum(1);
        ASSERT_GE(server.createsocket(0, "127.0.0.1"), 0);
        server.setConnectionCallback([this](const std::shared_ptr<TakSocketChannel>& channel) {
            manager->addSession(channel->id(), channel);
        });
        server.start();
        manager->start();
        ASSERT_TRUE(takEventually([&] { return stage->counts().stocked == 2; }));
    }
    void TearDown() override {
        manager->closeAll();
        server.stop();
    }

    // Holds the stage's crypto thread until the returned promise is set.
    std::promise<void> stallCrypto() {
        std::promise<void> go;
        std::promise<void> running;
        stage->submit(0, [&running, goFuture = go.get_future().share()] {
            running.set_value();
            goFuture.wait();
        });
        running.get_future().wait();
        return go;
    }

    std::unique_ptr<TakAgentClient> connect() {
        auto agent = std::make_unique<TakAgentClient>();
        agent->setServerPoint(takTestKeys().point);
        EXPECT_TRUE(agent->connect("127.0.0.1", server.listenPort()));
        return agent;
    }

    std::shared_ptr<TakHandshakeStage> stage;
    std::shared_ptr<TakSessionManager> manager;
    TakTcpServer server;
};

TEST_F(TakSessionManagerTest, AnAnswerWaitingForTheCpuIsNotCutAtTheDeadline) {
    std::promise<void> go = stallCrypto();
    // Both offers come from the stock; the answer's decryption waits behind the held thread.
    auto answering = connect();
    std::string error;
    ASSERT_TRUE(answering->handshake(&error)) << error;
    // A request right behind the answer: read only once the key is known.
    uint32_t const seq = answering->sendRequest(
        ComDefine::Module_Policy, ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    ASSERT_NE(seq, 0u);
    ASSERT_TRUE(takEventually([&] { return stage->counts().queued == 1; }));
    // One that does not answer, given its offer after the first: once it is cut, the first's
    // deadline has passed too.
    auto silent = connect();
    MessageData offer;
    ASSERT_TRUE(silent->receive(offer));
    EXPECT_TRUE(silent->waitClosed(30000));
    EXPECT_FALSE(answering->peerClosed());

    go.set_value();
    MessageData receipt;
    ASSERT_TRUE(answering->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), seq);
    EXPECT_EQ(receipt.ndatatype(), ComDefine::PackDataAck);
    EXPECT_FALSE(answering->peerClosed());
}

TEST_F(TakSessionManagerTest, AWrongAnswerPastTheDeadlineClosesTheConnection) {
    std::promise<void> go = stallCrypto();
    auto wrong = connect();
    MessageData offer;
    ASSERT_TRUE(wrong->receive(offer));
    // A key answer encrypted to some other key: it fails, after the deadline.
    TakSm2Key const other = TakSm2Key::generate();
    TakSm2Key::Point point{};
    ASSERT_TRUE(other.publicPoint(point));
    std::string answer;
    ASSERT_TRUE(TakKeyExchange::buildAnswerBusinessdata(std::string(point.begin(), point.end()),
                                                        TakKeyExchange::KeyMaterial{}, answer));
    MessageData envelope;
    envelope.set_strfromuserid("agent");
    envelope.set_strtosessionid("takNetDevice");
    envelope.set_nseqid(1);
    envelope.set_ndatatype(ComDefine::PackDataReq);
    envelope.set_bybusinessdata(answer);
    ASSERT_TRUE(wrong->sendEnvelope(envelope));
    ASSERT_TRUE(takEventually([&] { return stage->counts().queued == 1; }));
    auto silent = connect();
    ASSERT_TRUE(silent->receive(offer));
    EXPECT_TRUE(silent->waitClosed(30000));
    EXPECT_FALSE(wrong->peerClosed());
    go.set_value();
    EXPECT_TRUE(wrong->waitClosed(30000));
}

}  // namespace
