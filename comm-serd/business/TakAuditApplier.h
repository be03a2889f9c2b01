#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm-serd/spool/TakSpool.h"

class TakDbConn;

// Stores the spool's records in the audit database, each exactly once: the spool's sink.
//
// Each batch of records the spool hands on becomes one task on the audit connection's worker
// (so records are stored in the order they were appended); the task writes the records' rows
// (or deletes them, for a reset) and the last record's sequence number into spool_applied, and
// commits once. A task run again after a lost connection, and a record handed on again after a
// restart, finds the numbers stored there and stores nothing twice. When the task has ended
// the spool is told, which lets go of the records (a task the worker drops, refused or failing
// every time, is given up on: the spool keeps its records in its quarantine).
class TakAuditApplier : public std::enable_shared_from_this<TakAuditApplier> {
public:
    // The worker's task id of every spool record: no session's close drops them.
    static constexpr uint64_t kTaskId = UINT64_MAX - 1;

    TakAuditApplier(std::shared_ptr<TakDbConn> conn, std::weak_ptr<TakSpool> spool,
                    std::string spoolId);

    // The sink: queues the records' task (spool thread).
    void take(std::vector<TakSpool::STRecord>&& records);

    // Stores the records on conn (a worker task of it) in one transaction, but those that
    // spool_applied says are stored already.
    void apply(TakDbConn& conn, const std::vector<TakSpool::STRecord>& records);

private:
    const std::weak_ptr<TakDbConn> m_conn;
    const std::weak_ptr<TakSpool> m_spool;
    const std::string m_spoolId;
    // The last number known stored; unknown (read again from the database) after a failure.
    // Worker only.
    std::optional<uint64_t> m_applied;
};
