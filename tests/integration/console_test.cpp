// The console's RPC against the built daemon, agents and the private MariaDB: policy
// distribution, host queries, host authorization, and the Thrift service itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <thrift/TApplicationException.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tak.HostInfo.pb.h"
#include "Tak.PolicyNotify.pb.h"
#include "agent/TakAgentClient.h"
#include "notifyService.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakSanitizers.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"
#include "support/TakTestPolicies.h"

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

using Console = TakTestConsole;

// Each test gets both tables emptied and a daemon of its own, started after the emptying, so no
// policy or host row from an earlier test can reach the new daemon's passes. Agents and consoles
// are made per test against `daemon`'s ports.
class ConsoleTest : public ::testing::Test {
protected:
    // Unlike a skip, a missing database port fails every test here, because each test needs the
    // daemon's database.
    void SetUp() override {
        ASSERT_TRUE(TakTestDb::available()) << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(db.connected()) << db.error();
        ASSERT_TRUE(db.truncate({"asset_auth_record", "asset_business_config"}));
        // Started with the default configuration. A failed start leaves `daemon` null, and the
        // `ASSERT_TRUE` below ends the test before any helper dereferences it.
        daemon = takStartDaemon();
        ASSERT_TRUE(daemon);
    }

    // A connection only, with no device info sent. Callers register it themselves, as the
    // 1000-agent figure test does with its own MACs.
    std::unique_ptr<TakAgentClient> connectAgent() { return takConnectedAgent(*daemon); }

    // A connected agent registered under `mac` and placed in `group`, so the policy passes select
    // it by its group.
    std::unique_ptr<TakAgentClient> hostInGroup(const std::string& mac, const std::string& group) {
        return takHostInGroup(db, *daemon, mac, group);
    }
    int addPolicy(const std::string& group, int dataType, const std::string& protoData) {
        return takAddPolicy(db, group, dataType, protoData);
    }
    // The row's state as the tests read it: 0 still pending, 1 handed out, 2 done, 3 failed with
    // the agent's or the daemon's text in `processErrorInfo`.
    long long state(int policyId) { return takPolicyState(db, policyId); }
    // Polls every 10 ms, so the time a wait ends is close to the time the state changed; the
    // timing tests below depend on that.
    bool waitState(int policyId, long long wanted, std::chrono::milliseconds timeout) {
        return takEventually([&] { return state(policyId) == wanted; }, timeout, 10ms);
    }
    // Three seconds by default. The tests that expect no push pass a short window (300 or 500 ms),
    // so a negative check costs only that long.
    static bool receivePush(TakAgentClient& a, MessageData& push,
                            Tak::PolicyNotify::BusinessPolicyDown& down, int timeoutMs = 3000) {
        return takReceivePolicyPush(a, push, down, timeoutMs);
    }

    // Used by the helpers for rows and states, and by the tests for direct SQL.
    TakTestDb db;
    std::unique_ptr<TakDaemonProcess> daemon;
};

// Two policies for g1, one with bytes the daemon must not alter, and one agent in g2 that must get
// neither.
TEST_F(ConsoleTest, PolicyReachesEveryOnlineAgentOfItsGroupByteForByte) {
    auto a1 = hostInGroup("cc:00:00:00:00:01", "g1");
    auto a2 = hostInGroup("cc:00:00:00:00:02", "g1");
    auto other = hostInGroup("cc:00:00:00:00:03", "g2");
    // Built with an explicit length of 7, because the literal holds zero bytes and a plain
    // C-string constructor would stop at the first one.
    std::string const withZeros("\x08\x00\x12\x03\x00\xff\x00", 7);
    int const p1 = addPolicy("g1", ComDefine::reinforce_SetReforceMode, withZeros);
    // An empty payload, to check that an empty `commandData` is handed out as empty and not
    // dropped.
    int const p2 = addPolicy("g1", ComDefine::protect_ConfigKernelContent, "");

    Console console(daemon->rpcPort());
    auto const called = std::chrono::steady_clock::now();
    console->notifyPolicy();
    // The call must return before the pass's one-second wait. A call taking 500 ms or more would
    // mean the RPC blocks on the pass.
    EXPECT_LT(std::chrono::steady_clock::now() - called, 500ms)
        << "notifyPolicy waits for the pass";

    for (auto* a : {a1.get(), a2.get()}) {
        std::map<uint32_t, std::pair<int, std::string>> got;
        for (int i = 0; i < 2; ++i) {
            MessageData push;
            Tak::PolicyNotify::BusinessPolicyDown down;
            ASSERT_TRUE(receivePush(*a, push, down));
            // The envelope every policy push carries: the daemon's session id, the sender name and
            // a request data type.
            EXPECT_EQ(push.strtosessionid(), "taksecd");
            EXPECT_EQ(push.strfromuserid(), "takNetDevice");
            EXPECT_EQ(push.ndatatype(), ComDefine::PackDataReq);
            EXPECT_EQ(down.bsdata().nmoduletype(), ComDefine::Module_Policy);
            // Keyed by policy id, since the two pushes may arrive in either order.
            got[down.nid()] = {down.bsdata().moduledata().ncommandid(),
                               down.bsdata().moduledata().commanddata()};
        }
        // Looked up with `operator[]`, so a policy that never arrived yields a default entry and
        // fails these checks instead of throwing.
        EXPECT_EQ(got[static_cast<uint32_t>(p1)].first, ComDefine::reinforce_SetReforceMode);
        EXPECT_EQ(got[static_cast<uint32_t>(p1)].second, withZeros);
        EXPECT_EQ(got[static_cast<uint32_t>(p2)].first, ComDefine::protect_ConfigKernelContent);
        EXPECT_EQ(got[static_cast<uint32_t>(p2)].second, "");
    }
    MessageData stray;
    Tak::PolicyNotify::BusinessPolicyDown down;
    // 300 ms is enough here, because a g2 push would have come in the same pass as the g1 pushes
    // already received.
    EXPECT_FALSE(receivePush(*other, stray, down, 300)) << "an agent of another group got it";

    // Handed out right after the pass; done about a second later.
    EXPECT_TRUE(waitState(p1, 1, 500ms));
    auto const handedOut = std::chrono::steady_clock::now();
    // Time-out marking happens about a second after hand-out. Because state 1 was seen within 500
    // ms of the pass, at least some 600 ms of that second must still remain.
    EXPECT_TRUE(waitState(p1, 2, 3s));
    auto const waited = std::chrono::steady_clock::now() - handedOut;
    EXPECT_GT(waited, 600ms);
    // The second row of the same pass is done by the same time-out, so it needs only a short
    // further wait.
    EXPECT_TRUE(waitState(p2, 2, 1s));
}

// An error answered inside the pass's second sets state 3, and the later time-out pass must not
// overwrite it with done.
TEST_F(ConsoleTest, AgentErrorWithinTheSecondIsKept) {
    auto a = hostInGroup("cc:00:00:00:00:11", "g1");
    int const p = addPolicy("g1", ComDefine::reinforce_SetReforceMode, "x");
    // Handed out in the same pass and not answered: the time-out marks it done after p, whose
    // id is lower.
    int const later = addPolicy("g1", ComDefine::reinforce_SetReforceMode, "y");
    Console console(daemon->rpcPort());
    console->notifyPolicy();
    // Both pushes are read, but only p's is answered. `later` is left unanswered, so only the
    // time-out can settle it.
    for (int i = 0; i < 2; ++i) {
        MessageData push;
        Tak::PolicyNotify::BusinessPolicyDown down;
        ASSERT_TRUE(receivePush(*a, push, down));
        if (down.nid() != static_cast<uint32_t>(p)) continue;
        ASSERT_TRUE(a->sendPolicyError(push, down.nid(), "module refused: it's \"bad\""));
    }
    EXPECT_TRUE(waitState(p, 3, 2s));
    // `later` reaching 2 shows the time-out pass has run. Only then does checking that p is still
    // 3 prove the error survived it.
    ASSERT_TRUE(waitState(later, 2, 5s));  // past the time-out pass
    EXPECT_EQ(state(p), 3);
    EXPECT_EQ(db.scalar("select processErrorInfo from asset_business_config where id = " +
                        std::to_string(p)),
              std::string("module refused: it's \"bad\""));
}

// Three notifications in a row must still push the row once, whether the calls start separate
// passes or join one.
TEST_F(ConsoleTest, PassesStartedTogetherOfferARowOnce) {
    auto a = hostInGroup("cc:00:00:00:00:71", "g1");
    int const p = addPolicy("g1", ComDefine::reinforce_SetReforceMode, "once");
    Console console(daemon->rpcPort());
    console->notifyPolicy();
    console->notifyPolicy();
    console->notifyPolicy();
    MessageData push;
    Tak::PolicyNotify::BusinessPolicyDown down;
    ASSERT_TRUE(receivePush(*a, push, down));
    EXPECT_EQ(down.nid(), static_cast<uint32_t>(p));
    // A 500 ms quiet window: a second offer of the row would come within it.
    EXPECT_FALSE(receivePush(*a, push, down, 500)) << "the row was offered twice";
}

// Two passes overlap by half a second, and each must mark only its own rows done, one full second
// after its own hand-out.
TEST_F(ConsoleTest, EachPassWaitsItsOwnFullSecond) {
    auto a = hostInGroup("cc:00:00:00:00:81", "g1");
    Console console(daemon->rpcPort());
    int const first = addPolicy("g1", ComDefine::reinforce_SetReforceMode, "first");
    console->notifyPolicy();
    ASSERT_TRUE(waitState(first, 1, 5s));
    auto const firstHandedOut = std::chrono::steady_clock::now();
    // Not a wait for an event: the second pass is to start half-way through the first one's
    // second, which is what this test is about.
    std::this_thread::sleep_for(500ms);
    int const second = addPolicy("g1", ComDefine::reinforce_SetReforceMode, "second");
    console->notifyPolicy();
    ASSERT_TRUE(waitState(second, 1, 5s));
    auto const secondHandedOut = std::chrono::steady_clock::now();
    // The first pass's time-out must not take the second pass's row along.
    ASSERT_TRUE(waitState(first, 2, 5s));
    // First is done while second, handed out about 500 ms later, must still be in state 1.
    EXPECT_EQ(state(second), 1) << "the second row was done before its own second was up";
    ASSERT_TRUE(waitState(second, 2, 5s));
    // 900 ms rather than 1 s leaves slack for the 10 ms polling and for scheduling.
    EXPECT_GE(std::chrono::steady_clock::now() - secondHandedOut, 900ms);
    // The 500 ms sleep less 50 ms of slack.
    EXPECT_GE(secondHandedOut - firstHandedOut, 450ms);
}

// Four edge cases and one normal row go into a single pass. The normal row, `last`, marks when
// that pass's time-out has run.
TEST_F(ConsoleTest, RowsWithoutHostsOfflineGroupsAndInvalidCommands) {
    // A group without host rows: stays pending.
    int const lonely = addPolicy("nobody", ComDefine::reinforce_SetReforceMode, "x");
    // A group whose hosts are all offline: handed out to nobody, never done.
    ASSERT_TRUE(db.exec(
        "insert into asset_auth_record (id, macAddr, onlineState, authState, group_id) values "
        "('1', 'cc:off:1', 0, 1, 'offline'), ('2', 'cc:off:2', 0, 1, 'offline')"));
    // The group has host rows but no online session, so the row is marked handed out even though
    // nobody received it.
    int const offline = addPolicy("offline", ComDefine::reinforce_SetReforceMode, "x");
    // A command that is no ECmdType value: refused on the row.
    auto a = hostInGroup("cc:00:00:00:00:21", "g1");
    int const invalid = addPolicy("g1", 65540, "x");
    // A group spliced into SQL is taken as text.
    int const injected = addPolicy("' OR '1'='1", ComDefine::reinforce_SetReforceMode, "x");
    // A row of another group, handed out and then done by the pass's time-out after the others.
    auto b = hostInGroup("cc:00:00:00:00:22", "g9");
    // Its own group, so agent `a` in g1 receives nothing but what would come from `invalid`.
    int const last = addPolicy("g9", ComDefine::reinforce_SetReforceMode, "x");

    Console console(daemon->rpcPort());
    console->notifyPolicy();
    EXPECT_TRUE(waitState(offline, 1, 2s));
    EXPECT_TRUE(waitState(invalid, 3, 2s));
    // Once `last` is done, the pass is complete and the states below are final, not in transit.
    ASSERT_TRUE(waitState(last, 2, 5s));  // past the time-out pass
    EXPECT_EQ(state(lonely), 0);
    EXPECT_EQ(state(offline), 1);
    EXPECT_EQ(state(invalid), 3);
    // The group text is matched literally: no host has that group, so the row stays pending like
    // `lonely`.
    EXPECT_EQ(state(injected), 0);
    EXPECT_EQ(db.scalar("select processErrorInfo from asset_business_config where id = " +
                        std::to_string(invalid)),
              std::string("invalid dataType"));
    MessageData push;
    Tak::PolicyNotify::BusinessPolicyDown down;
    // `a`'s group had only the refused command, so no push reaches it.
    EXPECT_FALSE(receivePush(*a, push, down, 300));
}

// The host figures are answered by the agent. The answer must come back well before the one-second
// time-out that the next test observes.
TEST_F(ConsoleTest, HostFiguresComeFromTheAgentWellWithinASecond) {
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    auto a = hostInGroup("cc:00:00:00:00:31", "g1");
    // The agent side runs on its own thread, because `getDeviceHostInfo` blocks the test thread
    // until the answer or the time-out.
    std::thread agentSide([&] {
        MessageData query;
        if (!a->receiveNonAck(query, 5000)) return;
        Tak::HostInfo::ResourceInfoAsr answer;
        answer.set_ncpurate(37);
        // 8 GiB total and 2 GiB free, written as shifts of 30 bits.
        answer.set_ntotalmem(8ull << 30);
        answer.set_nfreemem(2ull << 30);
        answer.set_ntotaldisk(100);
        answer.set_nfreedisk(25);
        (void)a->sendAnswer(query, answer.SerializeAsString());
    });
    Console console(daemon->rpcPort());
    tak::rpc::notify::STHostInfo info;
    auto const start = std::chrono::steady_clock::now();
    console->getDeviceHostInfo(info, "cc:00:00:00:00:31");
    auto const took = std::chrono::steady_clock::now() - start;
    agentSide.join();
    EXPECT_LT(took, 500ms);
    EXPECT_DOUBLE_EQ(info.fCpuUse, 37);
    // The expected 0.25 is the ratio of the two memory figures sent (2 GiB to 8 GiB), as 0.25
    // below is 25 to 100 for the disk.
    EXPECT_DOUBLE_EQ(info.fMemoryUse, 0.25);
    EXPECT_DOUBLE_EQ(info.fDiskUse, 0.25);
}

// An unknown MAC gets no query. A known agent that does not answer in time gets the same result:
// CPU 0 and NaN for memory and disk, after about one second.
TEST_F(ConsoleTest, UnknownHostAndLateAnswerGiveNaNAfterOneSecond) {
    auto a = hostInGroup("cc:00:00:00:00:41", "g1");
    Console console(daemon->rpcPort());
    // The second MAC is a connected agent that does not answer within the call. Its query is read
    // only after the loop.
    for (const std::string mac : {"no:such:mac", "cc:00:00:00:00:41"}) {
        tak::rpc::notify::STHostInfo info;
        auto const start = std::chrono::steady_clock::now();
        console->getDeviceHostInfo(info, mac);
        auto const took = std::chrono::steady_clock::now() - start;
        // The one-second time-out, with 50 ms of slack below and up to a second above for a loaded
        // machine.
        EXPECT_GE(took, 950ms) << mac;
        EXPECT_LT(took, 2s) << mac;
        EXPECT_EQ(info.fCpuUse, 0) << mac;
        EXPECT_TRUE(std::isnan(info.fMemoryUse)) << mac;
        EXPECT_TRUE(std::isnan(info.fDiskUse)) << mac;
    }
    // The connected agent answers only now, after the caller gave up: dropped safely.
    MessageData query;
    // The query sent during the loop's second call, still queued on the agent's connection.
    ASSERT_TRUE(a->receiveNonAck(query, 1000));
    Tak::HostInfo::ResourceInfoAsr answer;
    answer.set_ncpurate(99);
    answer.set_ntotalmem(1);
    answer.set_nfreemem(1);
    answer.set_ntotaldisk(1);
    answer.set_nfreedisk(1);
    ASSERT_TRUE(a->sendAnswer(query, answer.SerializeAsString()));
    // The query's pending entry went with its time-out: the answer matches nothing and is
    // dropped like any unawaited answer.
    EXPECT_TRUE(daemon->waitForLog("recv asr id:  " + std::to_string(query.nseqid()) + " "));
    // This text never appears in the log, which shows the late answer reached no waiting callback.
    EXPECT_EQ(daemon->logText().find("callfunc is call:"), std::string::npos);
    // The daemon still answers: the next query times out normally.
    tak::rpc::notify::STHostInfo info;
    console->getDeviceHostInfo(info, "no:such:mac");
    EXPECT_TRUE(std::isnan(info.fMemoryUse));
    EXPECT_TRUE(daemon->running());
}

// Revoking a connected host closes its session, clears authState and removes it from the registry.
TEST_F(ConsoleTest, RevokingAConnectedHostClosesItsConnection) {
    auto a = hostInGroup("cc:00:00:00:00:51", "g1");
    Console console(daemon->rpcPort());
    EXPECT_EQ(console->authDevice("cc:00:00:00:00:51", false),
              tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
    // The daemon closes the connection from its side; the agent sees the close within 3 s.
    EXPECT_TRUE(a->waitClosed(3000));
    EXPECT_TRUE(daemon->waitForLog("close session:"));
    EXPECT_EQ(db.number("select authState from asset_auth_record where macAddr = "
                        "'cc:00:00:00:00:51'"),
              0);
    // The session has left the registry: a host query finds nobody.
    tak::rpc::notify::STHostInfo info;
    console->getDeviceHostInfo(info, "cc:00:00:00:00:51");
    // NaN memory is the "nobody answered" result, so the MAC no longer finds a session.
    EXPECT_TRUE(std::isnan(info.fMemoryUse));
}

// The daemon's update waits on a row lock held by another connection until its call limit has
// passed. The revoke still goes through afterwards, and the console is told it succeeded.
TEST_F(ConsoleTest, AuthorizationThatOutrunsItsTimeLimitReportsWhatItDid) {
    auto a = hostInGroup("cc:00:00:00:00:54", "g1");
    // Another client holds the host's row: the daemon's update waits for it past the call's
    // time limit, and only goes through once the row is released.
    TakTestDb holder;
    // A second database connection of the test's own, holding the row lock until its commit below.
    ASSERT_TRUE(holder.exec("start transaction"));
    ASSERT_TRUE(holder.exec(
        "select * from asset_auth_record where macAddr = 'cc:00:00:00:00:54' for update"));
    // On a separate thread, because `authDevice` blocks until the daemon's update can finish,
    // which needs the commit made on this thread.
    auto result = std::async(std::launch::async, [&] {
        Console console(daemon->rpcPort());
        return console->authDevice("cc:00:00:00:00:54", false);
    });
    // Release the row once the daemon's update waits for it and the call's 100 ms are over:
    // counted from when the update is seen waiting, since the daemon's clock started before.
    EXPECT_TRUE(takEventually([&] {
        // The daemon's update is visible in the process list while it waits on the lock, so the
        // release is timed from then.
        return db.number(
                   "select count(*) from information_schema.processlist where info like "
                   "'update asset_auth_record set authState%'") > 0;
    }));
    // 150 ms, past the call's 100 ms limit that the existing comment names.
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(holder.exec("commit"));
    // The daemon logs that its limit was passed, showing the slow path was the one taken.
    EXPECT_TRUE(daemon->waitForLog("Timeout "));
    // The revoke happened, so the console is told it did.
    EXPECT_EQ(result.get(), tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
    EXPECT_EQ(db.number("select authState from asset_auth_record where macAddr = "
                        "'cc:00:00:00:00:54'"),
              0);
    EXPECT_TRUE(a->waitClosed(3000));
}

TEST_F(ConsoleTest, RevokingAHostClosesEveryConnectionOfIt) {
    auto first = hostInGroup("cc:00:00:00:00:52", "g1");
    // A second connection registered with the same MAC; both must be closed by one revoke.
    auto second = hostInGroup("cc:00:00:00:00:52", "g1");
    auto other = hostInGroup("cc:00:00:00:00:53", "g1");
    Console console(daemon->rpcPort());
    EXPECT_EQ(console->authDevice("cc:00:00:00:00:52", false),
              tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
    EXPECT_TRUE(first->waitClosed(3000));
    EXPECT_TRUE(second->waitClosed(3000));
    // The other host's connection must stay open for 300 ms after the revoke.
    EXPECT_FALSE(other->waitClosed(300));
}

TEST_F(ConsoleTest, ApprovingAHostKeepsItsConnection) {
    auto a = hostInGroup("cc:00:00:00:00:61", "g1");
    // Revoked first in the database, so the approval must actually set authState back to 1.
    ASSERT_TRUE(
        db.exec("update asset_auth_record set authState = 0 where macAddr = "
                "'cc:00:00:00:00:61'"));
    Console console(daemon->rpcPort());
    EXPECT_EQ(console->authDevice("cc:00:00:00:00:61", true),
              tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
    EXPECT_EQ(db.number("select authState from asset_auth_record where macAddr = "
                        "'cc:00:00:00:00:61'"),
              1);
    // Approval must not close the connection as revoking does.
    EXPECT_FALSE(a->waitClosed(300));
    // An ordinary request on the same connection. A receipt carrying its sequence number shows the
    // session is still served.
    uint32_t const seq = a->sendRequest(ComDefine::Module_Policy,
                                        ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    MessageData receipt;
    ASSERT_TRUE(a->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), seq);
}

TEST_F(ConsoleTest, UnknownHostCannotBeApprovedOrRevoked) {
    // A known row whose authState must survive the failed calls, including the one whose MAC
    // carries SQL text.
    ASSERT_TRUE(
        db.exec("insert into asset_auth_record (id, macAddr, onlineState, authState) "
                "values ('k', 'known', 0, 1)"));
    Console console(daemon->rpcPort());
    EXPECT_EQ(console->authDevice("unknown", true),
              tak::rpc::notify::ERpcReturnValue::rpcRet_authFailed);
    EXPECT_EQ(console->authDevice("unknown", false),
              tak::rpc::notify::ERpcReturnValue::rpcRet_cancelAuthFailed);
    // A MAC that would rewrite the statement matches nothing and changes nothing.
    EXPECT_EQ(console->authDevice("x' OR '1'='1", false),
              tak::rpc::notify::ERpcReturnValue::rpcRet_cancelAuthFailed);
    EXPECT_EQ(db.number("select authState from asset_auth_record where macAddr = 'known'"), 1);
}

TEST_F(ConsoleTest, UnknownMethodIsAnsweredWithAnExceptionAndTheConnectionStaysUsable) {
    Console console(daemon->rpcPort());
    // The raw protocol is used to send a call name that the generated client has no method for.
    auto& p = console.protocol();
    // Sequence number 7, checked below as echoed in the exception reply.
    p.writeMessageBegin("dropAllTables", apache::thrift::protocol::T_CALL, 7);
    p.writeStructBegin("args");
    p.writeFieldBegin("x", apache::thrift::protocol::T_I32, 1);
    p.writeI32(1);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
    p.getTransport()->flush();
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seq = 0;
    // The reply must be read fully, including the exception struct and message end, so that the
    // next call on this connection starts at a message boundary.
    p.readMessageBegin(name, type, seq);
    EXPECT_EQ(type, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(seq, 7);
    apache::thrift::TApplicationException error;
    error.read(&p);
    p.readMessageEnd();
    EXPECT_EQ(error.getType(), apache::thrift::TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(error.what(), "Invalid method name: 'dropAllTables'");
    // A normal call on the same connection after the exception shows the transport is still in
    // step.
    EXPECT_EQ(console->authDevice("unknown", true),
              tak::rpc::notify::ERpcReturnValue::rpcRet_authFailed);
}

// Records latency figures as test properties as well as checking correctness: 1000 host queries,
// then one pass to 1000 agents.
TEST_F(ConsoleTest, FiguresHostQueryLatencyAndAPolicyPassToManyAgents) {
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    // getDeviceHostInfo round trips against one answering agent.
    auto a = hostInGroup("cc:00:00:00:01:00", "fig");
    // Held in an `optional`, so it can be destroyed by `reset()` once the host queries are over
    // and before the 1000 agents connect.
    std::optional<TakHostFiguresAnswerer> agentSide(std::in_place, *a);
    constexpr int kCalls = 1000;
    std::vector<double> ms;
    {
        Console console(daemon->rpcPort());
        for (int i = 0; i < kCalls; ++i) {
            tak::rpc::notify::STHostInfo info;
            auto const start = std::chrono::steady_clock::now();
            console->getDeviceHostInfo(info, "cc:00:00:00:01:00");
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            // Every call must get the answerer's figures; a time-out would give a different CPU
            // figure.
            ASSERT_DOUBLE_EQ(info.fCpuUse, 5);
        }
    }
    agentSide.reset();
    std::sort(ms.begin(), ms.end());
    // With 1000 sorted samples the median is `ms[500]` and p99 is `ms[990]`.
    std::cout << "getDeviceHostInfo over " << kCalls << " calls: median " << ms[kCalls / 2]
              << " ms, p99 " << ms[kCalls * 99 / 100] << " ms" << std::endl;
    RecordProperty("hostinfo_median_ms", std::to_string(ms[kCalls / 2]));
    RecordProperty("hostinfo_p99_ms", std::to_string(ms[kCalls * 99 / 100]));

    // One policy pass to 1000 online agents of one group.
    constexpr int kAgents = 1000;
    std::vector<std::unique_ptr<TakAgentClient>> agents(kAgents);
    std::string values;
    for (int i = 0; i < kAgents; ++i) {
        char mac[32];
        // Gives fig-0000 to fig-0999, all matching the `fig-%` patterns used below.
        std::snprintf(mac, sizeof mac, "fig-%04d", i);
        agents[i] = connectAgent();
        ASSERT_NE(agents[i]->sendDeviceInfo(mac), 0u);
    }
    // Wait for the registrations, then put them all in the group.
    ASSERT_TRUE(takEventually(
        [&] {
            return db.number(
                       "select count(*) from asset_auth_record where macAddr like 'fig-%' "
                       "and onlineState = 1") >= kAgents;
        },
        60s, 50ms))
        << "the 1000 registrations were not all stored";
    // The group is set after the rows exist; registration does not set it.
    ASSERT_TRUE(
        db.exec("update asset_auth_record set group_id = 'many' where macAddr like 'fig-%'"));
    int const p = addPolicy("many", ComDefine::reinforce_SetReforceMode, std::string(256, 'p'));
    Console console(daemon->rpcPort());
    auto const start = std::chrono::steady_clock::now();
    console->notifyPolicy();
    std::atomic<int> received{0};
    std::vector<std::thread> readers;
    // One deadline shared by all readers, so the whole pass is bounded by 20 s however many agents
    // stall.
    auto const deadline = start + 20s;
    // Eight readers split the agents by stride: thread 3 reads agents 3, 11, 19 and so on. Each
    // agent's socket is read by one thread only.
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (int i = t; i < kAgents; i += 8) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Past the deadline the thread skips its remaining agents, which leaves `received`
                // short and fails the count below.
                if (left.count() <= 0) return;
                MessageData push;
                Tak::PolicyNotify::BusinessPolicyDown down;
                if (receivePush(*agents[i], push, down, static_cast<int>(left.count())) &&
                    down.nid() == static_cast<uint32_t>(p)) {
                    ++received;
                }
            }
        });
    }
    for (auto& r : readers) r.join();
    double const passMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(received.load(), kAgents);
    // State 1 only: the pass's one-second time-out may not have run yet.
    EXPECT_TRUE(waitState(p, 1, 1s));
    std::cout << "policy pass to " << kAgents << " online agents: all pushes received within "
              << passMs << " ms" << std::endl;
    RecordProperty("policy_pass_ms", std::to_string(passMs));
}

// 10000 notifications from one console thread, while the main thread keeps timing audit uploads on
// one agent.
TEST_F(ConsoleTest, AStormOfPolicyRequestsCostsAFewPassesAndHoldsNoAgentUp) {
    // Every request is answered at once; the passes run on a thread of their own, at least
    // 100 ms apart, and the requests made while one waits join it. An agent's uploads are
    // answered meanwhile as ever.
    constexpr int kCalls = 10000;
    auto uploader = hostInGroup("cc:00:00:00:00:91", "g-storm");
    // Set false by the console thread after its last call; it ends the upload loop below.
    std::atomic<bool> calling{true};
    auto const started = std::chrono::steady_clock::now();
    std::thread console([&] {
        Console c(daemon->rpcPort());
        for (int i = 0; i < kCalls; ++i) c->notifyPolicy();
        calling = false;
    });
    std::vector<double> answerMs;
    std::string const lines = TakAgentClient::systemLogData({{"1", "storm", "b", "c", "d"}});
    // Keeps uploading until the storm ends. `answerMs` can stay empty if the console thread
    // finishes before the first check.
    while (calling) {
        auto const sent = std::chrono::steady_clock::now();
        uint32_t const seq = uploader->sendAuditUpload(Tak::PolicyNotify::auditUpType_kernelInfo,
                                                       "cc:00:00:00:00:91", lines);
        ASSERT_NE(seq, 0u);
        MessageData message;
        // Acks and any other traffic on the connection are skipped until the answer carrying this
        // upload's sequence number arrives. Each receive waits at most 10 s.
        do {
            ASSERT_TRUE(uploader->receive(message, 10000)) << "no answer to an upload";
        } while (message.ndatatype() != ComDefine::PackDataAsr || message.nseqid() != seq);
        answerMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    console.join();
    auto const elapsed = std::chrono::steady_clock::now() - started;

    httplib::Client admin("127.0.0.1", daemon->adminPort());
    auto const metric = [&](const std::string& name) {
        auto res = admin.Get("/metrics");
        if (!res) return -1.0;
        size_t const at = res->body.find("\n" + name + " ");
        // `at` points at the newline before the name, so the value starts at `at + 1 + name.size()
        // + 1`. `stod` stops at the line's end. A failed request or a missing metric gives -1.
        return at == std::string::npos ? -1.0 : std::stod(res->body.substr(at + name.size() + 2));
    };
    // Each request either started a pass or joined one (the last pass starts up to 100 ms
    // after the last request).
    EXPECT_TRUE(takEventually([&] {
        // Each request either started a pass or was merged into one. With 10000 calls and, say, 40
        // passes, the merged counter must read 9960.
        return metric("commserd_policy_passes_total") +
                   metric("commserd_policy_passes_merged_total") ==
               kCalls;
    }));
    double const passes = metric("commserd_policy_passes_total");
    // A pass started per 100 ms at most, the last one after the requests.
    EXPECT_LE(passes, std::chrono::duration<double>(elapsed).count() / 0.1 + 2)
        << passes << " passes in " << std::chrono::duration<double>(elapsed).count() << " s";
    double const slowest =
        answerMs.empty() ? 0 : *std::max_element(answerMs.begin(), answerMs.end());
    std::cout << kCalls << " notifyPolicy calls in "
              << std::chrono::duration<double>(elapsed).count() << " s: " << passes << " passes; "
              << answerMs.size() << " uploads answered meanwhile, slowest " << slowest << " ms"
              << std::endl;
    RecordProperty("storm_slowest_upload_answer_ms", std::to_string(slowest));
}

// An error naming a policy other than the one pushed is ignored. The genuine error's text is cut
// to whole characters.
TEST_F(ConsoleTest, OnlyAnErrorForAPolicyPushedToTheSessionCountsAndItsTextIsCut) {
    auto a = hostInGroup("cc:00:00:00:00:a1", "g-err");
    int const p = addPolicy("g-err", ComDefine::reinforce_SetReforceMode, "x");
    Console console(daemon->rpcPort());
    console->notifyPolicy();
    MessageData push;
    Tak::PolicyNotify::BusinessPolicyDown down;
    ASSERT_TRUE(receivePush(*a, push, down));
    ASSERT_EQ(down.nid(), static_cast<uint32_t>(p));
    // The push's number with another policy's id: dropped.
    ASSERT_TRUE(a->sendPolicyError(push, static_cast<uint32_t>(p) + 1000, "not mine"));
    ASSERT_TRUE(daemon->waitForLog("policy error dropped, it answers no policy pushed"));
    // The genuine error, 5 000 bytes of three-byte characters: kept up to 4 096 bytes, whole
    // characters only (4 095 of them).
    std::string text;
    while (text.size() < 5000) text += "\xe4\xb8\xad";
    ASSERT_TRUE(a->sendPolicyError(push, down.nid(), text));
    // State 3 is reached only by the genuine error, so the dropped one cannot have set it.
    ASSERT_TRUE(waitState(p, 3, 5s));
    EXPECT_EQ(db.scalar("select processErrorInfo from asset_business_config where id = " +
                        std::to_string(p)),
              text.substr(0, 4095));
}

}  // namespace
