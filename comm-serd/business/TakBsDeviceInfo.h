#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/ITakBsService.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakDeviceCensus.h"
#include "comm-serd/business/TakReportedMacs.h"
#include "comm-serd/business/TakWorkBudget.h"
#include "comm-serd/db/TakDbTransaction.h"

// What the registrations of one session may queue and write.
struct STRegistrationLimits {
    // Shared by every session: the authorized count and the pace of new devices. Null: a
    // census of this service's own with the default limit (tests, tools).
    std::shared_ptr<TakDeviceCensus> census;
    // Distinct MAC addresses one session may register; a further one is refused.
    size_t macsPerSession = kTakDefaultMacsPerSession;
    // What a device the registry does not know gets: admitted, or held for the console's
    // approval (written unauthorized, its session closed).
    ETakNewDevices newDevices = kTakDefaultNewDevices;
    // The session's queued security work (null: not counted): every task takes its bytes
    // and TakBsDeviceInfo::kTaskCharge from it until it has run.
    std::shared_ptr<TakWorkBudget> budget;
    // [Cluster] NodeId of this node; empty without a cluster. In a cluster each registration
    // also records that this node holds the device's session (comm_serd_session), and the
    // offline update removes that record.
    std::string nodeId;
};

// Keeps the device registry in step with the agent: registers the device it reports, admits or
// refuses it, marks it offline when the session closes, and records the errors the agent
// returns for pushed policies.
//
// All database work runs on the security connection's worker, in the order queued. Tasks carry
// copies of what they store and a weak reference to the session (a task whose session has gone
// writes its row and closes nothing); none refers to the service itself. Registrations and
// offline updates (of every session) that wait next to each other in the queue share one
// transaction (TakDbConn::processBatched, batch key kRegistryBatch): each is decided and
// written as if it ran alone, in arrival order, and what must follow its row's being durable
// (its counts, the session's admission, the census) follows the transaction's commit.
//
// A device row is online only while a session holds it: each registration writes the row with
// a new id, and the offline update of a closing session touches only the rows whose id one of
// its own registrations wrote. So a device that has reconnected on another session (which wrote
// a newer row) is not shown offline when its old connection closes.
class TakBsDeviceInfo : public ITakBsService {
public:
    // Closes the owning session's connection (asynchronously); holds the session weakly, so a
    // task whose session has gone closes nothing.
    using CloseSession = std::function<void()>;
    // Task id of the start-up offline reset: no session has it.
    static constexpr uint64_t kNoSessionTaskId = 0;

    // What each queued task counts, beside the bytes it carries, toward the bounds on queued
    // work (the session's budget and the connection's [Limits] MaxQueuedBytes).
    static constexpr uint64_t kTaskCharge = 1024;
    // The batch key of the registry's tasks (registrations and offline updates).
    static constexpr const char* kRegistryBatch = "asset_auth_record";

    // id is the owning session's connection id (never reused), which its database tasks carry:
    // close() drops those still queued and queues the offline update under the same id, behind
    // a registration the worker has already started, so a device is never left shown online
    // after it has gone. ownMacs (may be null) receives every MAC address the agent registers.
    // connectedAt: when the agent's connection was accepted (for the time to its registration).
    TakBsDeviceInfo(
        uint64_t id, CloseSession closeSession, std::string peerAddr, std::shared_ptr<TakDbConn> db,
        std::shared_ptr<TakReportedMacs> ownMacs = nullptr, STRegistrationLimits limits = {},
        std::chrono::steady_clock::time_point connectedAt = std::chrono::steady_clock::now());
    ~TakBsDeviceInfo() override;

    void processBs(const Tak::Business::Businessdata& bs) override;
    // Drops the session's queued tasks and queues the offline update of the device last
    // reported (nothing is run on the calling thread). Device information arriving afterwards
    // is dropped.
    void close() override;
    // Stores the error an agent reported for a policy pushed to it (the session has checked
    // that it answers such a push), its text cut to kMaxPolicyErrorBytes.
    void processErr(const std::string& data) override;
    static constexpr size_t kMaxPolicyErrorBytes = 4096;
    bool isHasMac(const std::vector<std::string>& macs) override;

    std::string mac();

    // What the latest decided registration of this session did.
    enum class EAdmission { Pending, Admitted, Refused };
    EAdmission admission();

    // Queues, as the first task of the security connection, the reset of every device row to
    // offline: the daemon is the only writer of onlineState, and no session exists yet. Runs
    // once the database is reachable; the count is logged at INFO.
    static void queueOfflineReset(const std::shared_ptr<TakDbConn>& conn);

private:
    // MAC -> the id of the row this session's latest registration of it wrote. Touched only by
    // this service's tasks, which all run on the security worker.
    using WrittenRows = std::map<std::string, std::string>;

    // The session's admission, shared with its registration tasks. The session counts as
    // registered (TakBsFigures::sessionsRegistered) from its first admission to close(), once.
    class Admission {
    public:
        explicit Admission(std::chrono::steady_clock::time_point connectedAt)
            : m_connectedAt(connectedAt) {}
        // A registration was committed: admitted or refused. The first one also tells the time
        // from the connection to it (TakBsFigures::connectionToRegistration).
        void decided(bool admitted);
        // The service closes.
        void close();
        EAdmission state();

    private:
        const std::chrono::steady_clock::time_point m_connectedAt;
        TakMutex m_mutex;
        EAdmission m_state TAK_GUARDED_BY(m_mutex) = EAdmission::Pending;
        bool m_counted TAK_GUARDED_BY(m_mutex) = false;
        bool m_closed TAK_GUARDED_BY(m_mutex) = false;
    };

    // The registrations of one session queued and not yet started, by MAC: a registration of
    // a MAC already waiting replaces what the waiting one will write.
    struct Queued {
        struct Slot {
            Tak::PolicyNotify::DeviceInfoUp info;
            bool started = false;  // the task has taken it; later ones queue a task of their own
            // What the information counts toward the session's budget, until the task ends.
            TakWorkBudget::Charge charge;
            // When the first registration it holds was received (set once, read by the task).
            std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
        };
        TakMutex mutex;
        std::map<std::string, std::shared_ptr<Slot>> waiting TAK_GUARDED_BY(mutex);
        // The information the slot's task writes; the first call marks the slot started.
        Tak::PolicyNotify::DeviceInfoUp take(const std::shared_ptr<Slot>& slot);
    };

    void _processDeviceInfo(const std::string& data);
    // Whether the session may register this MAC (within [Limits] MacsPerSession).
    bool admitMac(const std::string& mac) TAK_REQUIRES(m_macMutex);

    // The tasks run on the worker and reach the tables through TakDeviceStore and
    // TakPolicyStore.
    // The registration task: admission and the device's row, in the transaction it shares
    // with the registry's tasks queued next to it.
    // received: when the registration arrived (its latency is counted once its row is written).
    static void registerDevice(TakDbConn& conn, TakDbTransaction& transaction,
                               const Tak::PolicyNotify::DeviceInfoUp& info,
                               std::chrono::steady_clock::time_point received,
                               const std::string& peerAddr, const CloseSession& closeSession,
                               const std::shared_ptr<TakDeviceCensus>& census,
                               ETakNewDevices newDevices, const std::string& nodeId,
                               WrittenRows& written, const std::shared_ptr<Admission>& admission);
    // The offline update of the rows this session wrote, on the worker: one statement (and, in
    // a cluster, one more for the records of where their sessions live).
    static void markOffline(TakDbConn& conn, const WrittenRows& written, const std::string& nodeId);
    // A charge on the session's budget, or none without one.
    TakWorkBudget::Charge charge(uint64_t bytes);
    // The error task: the policy's processState becomes 3 with the text.
    static void savePolicyError(TakDbConn& conn, const std::string& errMsg, int policyId);

    CloseSession m_closeSession;
    const std::string m_peerAddr;
    const std::shared_ptr<TakReportedMacs> m_ownMacs;
    const std::shared_ptr<TakDeviceCensus> m_census;
    const size_t m_macsPerSession;
    const ETakNewDevices m_newDevices;
    const std::shared_ptr<TakWorkBudget> m_budget;
    const std::string m_nodeId;
    const std::shared_ptr<Queued> m_queued = std::make_shared<Queued>();
    const std::shared_ptr<WrittenRows> m_written = std::make_shared<WrittenRows>();
    const std::shared_ptr<Admission> m_admission;
    TakMutex m_macMutex;
    std::string m_mac TAK_GUARDED_BY(m_macMutex);
    bool m_registering TAK_GUARDED_BY(m_macMutex) = false;  // a registration was queued
    bool m_closed TAK_GUARDED_BY(m_macMutex) = false;
    // The MAC addresses registered on this session, and the registrations of others refused.
    std::set<std::string> m_macs TAK_GUARDED_BY(m_macMutex);
    uint64_t m_macsRefused TAK_GUARDED_BY(m_macMutex) = 0;
};
