/*
 * Inserts lines rows into kTakTestLogTable through a single prepared statement on conn, binding
 * the mac, the line number and four text items for each row.
 */
#include "support/TakTestUpload.h"

#include "comm-serd/db/TakDbPreStatement.h"

void takStoreTestUpload(TakDbConn& conn, const std::string& mac, int lines,
                        const std::function<void()>& beforeCommit) {
    TakDbPreStatement stmt;
    std::string sql =
        std::string("insert into ") + kTakTestLogTable + " values(null, ?, ?,?,?,?,? )";
    (void)stmt.init(conn, sql);
    std::string macCopy = mac;
    for (int line = 0; line < lines; ++line) {
        long long first = line;
        std::string items[4] = {"a", "b", "c", "line " + std::to_string(line)};
        stmt.setParam(0, macCopy);
        stmt.setParam(1, first);
        for (unsigned int i = 0; i < 4; ++i) stmt.setParam(2 + i, items[i]);
        (void)stmt.executeUpdate();
    }
    // Runs after the last row while stmt is still alive, so it happens before the commit that
    // comes when the statement goes.
    if (beforeCommit) beforeCommit();
}
