#pragma once

#include <memory>
#include <string>

#include "Tak.PolicyNotify.pb.h"
#include "agent/TakAgentClient.h"
#include "support/TakDaemonProcess.h"
#include "support/TakTestDb.h"

// The console's side of a policy (its row in asset_business_config) and the agents' side of a
// push, for the tests that push policies through a daemon.

// A pending policy row of the group with a command and its data (any bytes); its id.
int takAddPolicy(TakTestDb& db, const std::string& group, int dataType,
                 const std::string& protoData);
// The row's processState; -1 without the row.
long long takPolicyState(TakTestDb& db, int policyId);

// An agent registered at the daemon under mac, answered, whose host row (online, authorized) is
// then put in group. Each registration writes the row again under a new id: the group is set
// once this registration's row is committed (before, the update would race its transaction).
std::unique_ptr<TakAgentClient> takHostInGroup(TakTestDb& db, const TakDaemonProcess& daemon,
                                               const std::string& mac, const std::string& group);

// The next policy push the agent receives within timeoutMs (other requests are passed over).
bool takReceivePolicyPush(TakAgentClient& agent, Tak::Business::MessageData& push,
                          Tak::PolicyNotify::BusinessPolicyDown& down, int timeoutMs = 3000);
