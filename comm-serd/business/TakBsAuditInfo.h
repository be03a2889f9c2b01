#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/ITakBsService.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakReportedMacs.h"
#include "comm-serd/spool/TakSpool.h"

// Takes the logs an agent uploads, one table per log type, and its requests to delete a
// device's rows of one type, and stores them.
//
// With a spool (the daemon): each request is appended to the spool and answered once it is
// durable there, so that an answered request is never lost; the spool hands it on to the
// audit applier, which stores it (storeUpload, storeReset) exactly once. Without one (tools
// and tests), the request is queued on the audit connection's worker directly and answered at
// once. A request that will store nothing is answered at once either way.
//
// Lines and records that the server could not take are skipped, counted and logged once per
// upload at WARN, so that the rest of the upload is stored: a system-log line whose first item
// is not a 64-bit number, a line with fewer items than the first line, and a line or record
// larger than the server's max_allowed_packet. Items of a line beyond the first line's count
// are dropped (the line is stored), counted the same way.
//
// An agent acts only for its own device: an upload or reset for a MAC address that the session
// has not reported in its device information is dropped with a WARN naming the peer and the
// MAC (and answered: there is nothing to keep).
class TakBsAuditInfo : public ITakBsService {
public:
    // Runs once the request can no longer be lost (or will store nothing).
    using Answer = std::function<void()>;

    // ownMacs: what the session's agent has reported (never null). spool: where requests are
    // kept until stored (null: queued on db directly). waitingBytes, when given, counts the
    // bytes of this session's requests kept and not yet stored.
    TakBsAuditInfo(uint64_t id, std::string peerAddr,
                   std::map<Tak::PolicyNotify::EAuditUpType, std::string> tableNames,
                   std::shared_ptr<TakDbConn> db, std::shared_ptr<TakReportedMacs> ownMacs,
                   std::shared_ptr<std::atomic<uint64_t>> waitingBytes = nullptr,
                   std::shared_ptr<TakSpool> spool = nullptr);
    ~TakBsAuditInfo() override;

    // An upload or reset, answered as the class says; any other command is answered at once.
    void processRequest(const Tak::Business::Businessdata& bs, Answer answer);
    void processBs(const Tak::Business::Businessdata& bs) override;
    // Drops the requests of this session still queued on the connection (without a spool) and
    // releases the connection; later requests are dropped.
    void close() override;

    // What a store wrote and skipped, counted in the table's figures once it is committed.
    struct STStored {
        TakBsFigures::STTableFigures* figures = nullptr;
        uint64_t rows = 0;
        std::array<uint64_t, TakBsFigures::kSkipReasons> skipped{};
        void count() const;
    };

    // Inside a worker task of conn: stores an upload's rows. With commit, commits once (when it
    // stored any) and counts them; without, leaves both to the caller's one commit for several
    // requests and returns what to count then. A type without table stores nothing.
    static STStored storeUpload(TakDbConn& conn, Tak::PolicyNotify::EAuditUpType type,
                                const std::string& mac, const std::string& logdata,
                                bool commit = true);
    // Inside a worker task of conn: deletes the device's rows of the type's table; committed
    // unless commit is false (the caller commits).
    static void storeReset(TakDbConn& conn, Tak::PolicyNotify::EAuditUpType type,
                           const std::string& mac, bool commit = true);

private:
    void processAuditUpload(const std::string& data, Answer& answer);
    void processReset(const std::string& data, Answer& answer);
    // Keeps a request for storing: in the spool (answer taken, run once durable; an identical
    // reset right after its twin joins it), or without one queued on the connection and
    // answered at once. False when it is dropped (closed, no connection).
    bool keep(TakSpoolFormat::EKind kind, Tak::PolicyNotify::EAuditUpType type,
              const std::string& table, const std::string& mac, std::string data, Answer& answer);
    bool queueDirectly(TakSpoolFormat::EKind kind, Tak::PolicyNotify::EAuditUpType type,
                       const std::string& table, const std::string& mac, std::string data,
                       Answer& answer);

    // The rows of an upload, executed and not committed.
    static STStored storeSecLog(TakDbConn& conn, TakBsFigures::STTableFigures& figures,
                                const std::string& mac, const std::string& logdata);
    static STStored storeSystemLog(TakDbConn& conn, const std::string& table,
                                   TakBsFigures::STTableFigures& figures, const std::string& mac,
                                   const std::string& logdata);

    // The table of an upload type, or null when the type has none.
    const std::string* tableOf(Tak::PolicyNotify::EAuditUpType type) const;
    // Whether close() has run (a request then is dropped, logged at DEBUG).
    bool closed();
    // The connection, or null (logged) when there is none or the service is closed.
    std::shared_ptr<TakDbConn> connection();
    // Whether the request's MAC is this session's own; a foreign one is logged.
    bool ownMac(const char* what, const std::string& mac);

    const std::string m_peerAddr;
    const std::map<Tak::PolicyNotify::EAuditUpType, std::string> m_tableNames;
    const std::shared_ptr<TakReportedMacs> m_ownMacs;
    const std::shared_ptr<std::atomic<uint64_t>> m_waitingBytes;
    const std::shared_ptr<TakSpool> m_spool;
    bool m_closed TAK_GUARDED_BY(m_mutex) = false;  // m_dbConn is let go under m_mutex too
    // The last request this session kept, when it was a reset (the session's requests come
    // one at a time, in order: no lock).
    struct LastReset {
        Tak::PolicyNotify::EAuditUpType type;
        std::string mac;
        uint64_t seq = 0;
    };
    std::optional<LastReset> m_lastReset;
};
