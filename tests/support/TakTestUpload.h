#pragma once

#include <functional>
#include <string>

class TakDbConn;

// The log table the database layer's tests store their uploads in (auditEvent_dev).
inline constexpr const char* kTakTestLogTable = "systemLog_switchInfo";

// One system-log upload as the audit service stores it, on conn: one statement prepared on the
// handle it takes when it runs, one execution per line ("a", "b", "c", "line N"), one commit at
// the end, when the statement goes; beforeCommit, when given, runs after the last execution,
// before that commit.
void takStoreTestUpload(TakDbConn& conn, const std::string& mac, int lines,
                        const std::function<void()>& beforeCommit = {});
