#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/business/ITakBsService.h"
#include "comm-serd/business/TakReportedMacs.h"
#include "comm-serd/business/TakWorkBudget.h"
#include "comm-serd/session/TakBaseSession.h"
#include "comm-serd/spool/TakSpool.h"
#include "common/TakLogEvery.h"
#include "common/TakMutex.h"

// The agent session: dispatches each request by module, command and addressed service to a
// business service of its own, created on first use.
//
// Uploads and resets are answered once they are kept in the spool (TakBsAuditInfo), never
// before. Back-pressure: while this session's kept requests not yet stored reach its bound
// ([Limits] MaxSessionQueuedBytes), or the spool is over its own ([Spool] MaxBytes, or its disk
// refuses writes), the session stops reading from its agent (TCP then holds the agent back)
// and reads again once both are below. Without a spool (tools, tests) the bound is the audit
// connection's queue ([Limits] MaxQueuedBytes).
// The same holds for the session's work queued for the security database (registrations,
// policy errors): reading pauses while it reaches MaxSessionQueuedBytes, or while the security
// connection's queue is at MaxQueuedBytes and this session has work in it. Reading resumes when
// no reason to hold it is left.
//
// Locks: the service lock guards the services and the closed flag; nothing else is taken while
// it is held except the services' own locks.
class TakDeviceSession : public TakBaseSession {
public:
    // Told the MAC address the agent reports in its device information (strand).
    using MacListener = std::function<void(uint64_t id, const std::string& mac)>;

    // The database connections may be null (a database that could not be opened: the
    // services log that and skip their database work).
    TakDeviceSession(uint64_t id, std::shared_ptr<TakSocketChannel> channel,
                     std::shared_ptr<ITakThreadManager> pool, const STSettings& settings,
                     std::shared_ptr<TakDbConn> securityConn, std::shared_ptr<TakDbConn> auditConn,
                     MacListener onMac = nullptr, std::shared_ptr<TakSpool> spool = nullptr);
    ~TakDeviceSession() override;

    void doWork(std::shared_ptr<Tak::Business::MessageData> message) override;
    // Closes the device-information service, which records the device as offline.
    void close() override;
    // Adds the device's MAC address and registration. Takes the service lock.
    STSessionInfo describe() override;

protected:
    void afterChunk() override;

private:
    // Pauses reading while uploads of this session wait in a queue over its bound. Any thread.
    void holdReadingForUploads();
    // Pauses reading while this session's security work is over its bound, or the security
    // connection's queue is over its own while this session has work in it. Any thread.
    void holdReadingForSecurity();

    // Why reading is held: reading resumes when no reason is left.
    enum EHold : unsigned { kHoldUploads = 1, kHoldSecurity = 2 };
    // Holds reading for reason; false when it was already held for it (a resume is on its way).
    bool hold(EHold reason);
    // Drops reason, resumes reading when none is left.
    void release(EHold reason);

    // Whether an error the agent sent answers a policy pushed to this session (its sequence
    // number names the push, its id the policy); any other is dropped (counted, logged at most
    // once a minute). Strand.
    bool solicitedPolicyError(const Tak::Business::MessageData& message);

    void createDeviceService() TAK_REQUIRES(m_serviceMutex);
    void createAuditService() TAK_REQUIRES(m_serviceMutex);

    TakMutex m_serviceMutex;
    std::map<std::string, std::shared_ptr<ITakBsService>> m_services TAK_GUARDED_BY(m_serviceMutex);
    // close() has run: device information handled later (its job was queued before the close)
    // is dropped, as a registration then would outlast the offline update.
    bool m_closed TAK_GUARDED_BY(m_serviceMutex) = false;

    // Bytes of this session's uploads queued and not yet stored.
    const std::shared_ptr<std::atomic<uint64_t>> m_uploadBytesWaiting =
        std::make_shared<std::atomic<uint64_t>>(0);
    const std::shared_ptr<TakDbConn> m_securityConn;
    const std::shared_ptr<TakDbConn> m_auditConn;
    const MacListener m_onMac;
    const int m_deviceLimit;
    const uint64_t m_maxSessionQueuedBytes;
    const std::shared_ptr<TakSpool> m_spool;
    // The session's work queued for the security database.
    const std::shared_ptr<TakWorkBudget> m_securityWork;
    const std::shared_ptr<TakDeviceCensus> m_census;
    const int m_macsPerSession;
    const ETakNewDevices m_newDevices;
    const std::string m_nodeId;  // [Cluster] NodeId; empty: no cluster
    // The MAC addresses the agent has reported: its uploads and resets are taken for these only.
    // Each is told to the registry (m_onMac) as it is added, before its registration is queued.
    const std::shared_ptr<TakReportedMacs> m_reportedMacs;
    TakMutex m_holdMutex;  // a leaf: only the channel's pause and resume are called under it
    unsigned m_holds TAK_GUARDED_BY(m_holdMutex) = 0;
    // Unsolicited policy errors: one record a minute (strand).
    TakLogEvery m_refusalLog;
};
