/*
 * Tests the one shared factory that makes each manager on the first request, caches it under its
 * name and returns the same shared pointer afterwards. The fixture empties the cache before and
 * after each test, so cachedNames(), which lists names in the order they were cached, shows which
 * managers a sequence of calls created. The tests check repeated gets, lookup by exact name, that
 * a manager's dependency is cached before it, the daemon's start-up order, concurrent first calls,
 * and that clear() lets the managers go.
 */
#include "comm-serd/TakManagerFactory.h"

#include "comm-serd/TakGlobalInfoManager.h"
#include "support/TakTempDir.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;

class TakManagerFactoryTest : public testing::Test {
protected:
    // Clearing on both sides means each test starts with an empty cache and no manager outlives
    // it.
    void SetUp() override { factory().clear(); }
    void TearDown() override { factory().clear(); }
    static TakManagerFactory& factory() { return TakManagerFactory::getInstance(); }
};

// A TCP port that nothing listened on a moment ago.
int freePort() {
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one.
    // The result is 0 if either call fails.
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    bool const bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // The socket is closed before returning so a manager can bind the port. Another process may
    // take it in between.
    close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

// getObject finds only the five cached names, matched byte for byte, and each object's getName()
// is the name it was asked for.
TEST_F(TakManagerFactoryTest, EachGetterCreatesOnceAndNamesTheObject) {
    auto const db = factory().getDbManager();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(factory().getDbManager(), db);
    EXPECT_EQ(factory().getThreadManager(), factory().getThreadManager());
    EXPECT_EQ(factory().getRpcManager(), factory().getRpcManager());
    EXPECT_EQ(factory().getTcpServerManager(), factory().getTcpServerManager());
    EXPECT_EQ(factory().getSessionManager(), factory().getSessionManager());

    for (const char* name :
         {"TakDbManager", "ThreadManager", "RpcManager", "TcpServerManager", "SessionManager"}) {
        auto const object = factory().getObject(std::string(name));
        ASSERT_NE(object, nullptr) << name;
        EXPECT_EQ(object->getName(), name);
    }
    // The object found by name is the same instance getDbManager returned, reached through its
    // base type.
    EXPECT_EQ(std::dynamic_pointer_cast<ITakDbManager>(factory().getObject("TakDbManager")), db);
    EXPECT_EQ(factory().getObject("Unknown"), nullptr);
    EXPECT_EQ(factory().getObject("takdbmanager"), nullptr);  // byte for byte
    EXPECT_EQ(factory().cachedNames().size(), 5u);
}

TEST_F(TakManagerFactoryTest, FirstSessionManagerBringsTheThreadManagerFirst) {
    ASSERT_NE(factory().getSessionManager(), nullptr);
    // Asking only for the session manager caches the thread manager first.
    EXPECT_EQ(factory().cachedNames(), (Names{"ThreadManager", "SessionManager"}));
}

TEST_F(TakManagerFactoryTest, CacheOrderAfterStartUp) {
    // The start-up sequence of the daemon, through the interfaces only, on a configuration whose
    // agent and console ports are free ones: the database manager is made first and connected
    // only once both ports are open. Whether the database answers does not change the order.
    TakTempDir dir;
    // The agent and console ports are free ones, and database port 1 is expected to refuse the
    // connection.
    dir.writeFile("config/config.ini", "[IPInfo]\nPORT = " + std::to_string(freePort()) +
                                           "\n[Rpc]\nPort = " + std::to_string(freePort()) +
                                           "\n[Database]\nPort = 1\n");
    EXPECT_TRUE(TakGlobalInfoManager::getInstance().loadConfigFrom(dir.path().string()).empty());
    auto const db = factory().getDbManager();
    auto const rpc = factory().getRpcManager();
    EXPECT_TRUE(rpc->init());
    auto const tcp = factory().getTcpServerManager();
    EXPECT_EQ(tcp->init(), 0);
    // Port 1: nothing listens there.
    EXPECT_EQ(db->init().code(), TakStatus::ECode::Refused);
    // The database manager is cached first, then the RPC manager. The thread and session managers
    // come after them, and the TCP server manager last.
    EXPECT_EQ(factory().cachedNames(), (Names{"TakDbManager", "RpcManager", "ThreadManager",
                                              "SessionManager", "TcpServerManager"}));
    // Loading a missing directory puts the shared configuration back to its defaults, so later
    // tests do not see these ports.
    EXPECT_TRUE(TakGlobalInfoManager::getInstance().loadConfigFrom("/nonexistent").empty());
}

// Eight threads wait on the flag so their first calls overlap. Even-numbered ones ask for the
// session manager before the thread manager.
TEST_F(TakManagerFactoryTest, ConcurrentFirstCallsCreateEachManagerOnce) {
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<std::shared_ptr<ITakSessionManager>> sessions(kThreads);
    std::vector<std::shared_ptr<ITakThreadManager>> pools(kThreads);
    std::vector<std::shared_ptr<ITakDbManager>> dbs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Half start with the session manager, which asks for the thread manager itself.
            if (i % 2 == 0) sessions[i] = factory().getSessionManager();
            pools[i] = factory().getThreadManager();
            if (i % 2 == 1) sessions[i] = factory().getSessionManager();
            dbs[i] = factory().getDbManager();
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    // Every thread got the same instance of each manager.
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(sessions[i], sessions[0]);
        EXPECT_EQ(pools[i], pools[0]);
        EXPECT_EQ(dbs[i], dbs[0]);
    }
    Names const names = factory().cachedNames();
    // Three names means no manager was cached twice.
    EXPECT_EQ(names.size(), 3u);
    // Whoever came first, the thread manager is cached before the session manager.
    auto const position = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(position("ThreadManager"), position("SessionManager"));
}

// getObject throws std::bad_weak_ptr for an object that no shared_ptr owns, as shared_from_this
// does. For a shared one it returns that same pointer.
TEST_F(TakManagerFactoryTest, GetObjectNeedsASharedOwner) {
    ITakObject plain;
    EXPECT_THROW(plain.getObject(), std::bad_weak_ptr);
    auto const shared = std::make_shared<ITakObject>();
    EXPECT_EQ(shared->getObject(), shared);
}

// Only weak pointers are kept here, so their expiring after clear() shows nothing else still owned
// the managers.
TEST_F(TakManagerFactoryTest, ClearReleasesTheManagers) {
    std::weak_ptr<ITakThreadManager> const pool = factory().getThreadManager();
    std::weak_ptr<ITakSessionManager> const sessions = factory().getSessionManager();
    factory().clear();
    EXPECT_TRUE(pool.expired());
    EXPECT_TRUE(sessions.expired());
    EXPECT_TRUE(factory().cachedNames().empty());
}
