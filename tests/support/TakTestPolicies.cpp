/*
 * Gives tests the console's and the agent's side of a policy push. Policy rows are written into
 * asset_business_config through TakTestDb. An agent is registered with the daemon and its host row
 * moved into a group only after the daemon has committed it. The agent's incoming messages are
 * then scanned for the policy_notify push.
 */
#include "support/TakTestPolicies.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/TakEventually.h"
#include "support/TakTestAgents.h"

namespace ComDefine = Tak::ComDefine;

namespace {

// Lowercase hex, high nibble first: the bytes 0x1f 0xa0 give "1fa0". This lets protoData of any
// bytes be written as an SQL X'...' literal.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

int takAddPolicy(TakTestDb& db, const std::string& group, int dataType,
                 const std::string& protoData) {
    EXPECT_TRUE(
        db.exec("insert into asset_business_config (group_id, dataType, protoData, processState) "
                "values ('" +
                db.escape(group) + "', " + std::to_string(dataType) + ", " +
                (protoData.empty() ? std::string("''") : "X'" + hex(protoData) + "'") + ", 0)"));
    // The new row's id is read back as the table's largest id, which assumes that no other row is
    // inserted in between.
    return static_cast<int>(db.number("select max(id) from asset_business_config"));
}

long long takPolicyState(TakTestDb& db, int policyId) {
    return db.number("select processState from asset_business_config where id = " +
                     std::to_string(policyId));
}

std::unique_ptr<TakAgentClient> takHostInGroup(TakTestDb& db, const TakDaemonProcess& daemon,
                                               const std::string& mac, const std::string& group) {
    std::string const where = " where macAddr = '" + db.escape(mac) + "'";
    // The id of a row already stored for this mac, or empty. The wait below needs a row with a
    // different id, so a row from an earlier registration is not taken for this one.
    std::string const before = db.scalar("select id from asset_auth_record" + where).value_or("");
    auto agent = takConnectedAgent(daemon);
    // A null agent means the connection failed; it is returned as is, with no database checks.
    if (!agent) return agent;
    uint32_t const seq = agent->sendDeviceInfo(mac);
    Tak::Business::MessageData ack;
    EXPECT_TRUE(agent->receive(ack));
    EXPECT_EQ(ack.nseqid(), seq);
    // Polls until exactly one online row for the mac has a new id. Only then is the group update
    // sure to follow the daemon's own write of that row.
    EXPECT_TRUE(takEventually([&] {
        return db.number("select count(*) from asset_auth_record" + where +
                         " and onlineState = 1 and id <> '" + db.escape(before) + "'") == 1;
    }));
    EXPECT_TRUE(
        db.exec("update asset_auth_record set group_id = '" + db.escape(group) + "'" + where));
    return agent;
}

bool takReceivePolicyPush(TakAgentClient& agent, Tak::Business::MessageData& push,
                          Tak::PolicyNotify::BusinessPolicyDown& down, int timeoutMs) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // Each receive may wait the full timeoutMs, so a run of skipped messages can stretch the
        // total wait past it.
        if (!agent.receiveNonAck(push, timeoutMs)) return false;
        auto business = TakAgentClient::businessOf(push);
        if (business.moduledata().ncommandid() != ComDefine::policy_notify) continue;
        EXPECT_EQ(business.nmoduletype(), ComDefine::Module_Policy);
        // The result is whether the command data parses as BusinessPolicyDown. A push from another
        // module only fails the expectation above.
        return down.ParseFromString(business.moduledata().commanddata());
    }
    return false;
}
