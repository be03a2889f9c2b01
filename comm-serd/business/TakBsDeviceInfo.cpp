#include "comm-serd/business/TakBsDeviceInfo.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>

#include "Tak.Base.pb.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakDeviceStore.h"
#include "comm-serd/business/TakNodeStore.h"
#include "comm-serd/business/TakPolicyStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

namespace {

// The current local time as the registry stores it.
std::string localTimeText() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    size_t const n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

void closeSessionOf(const TakBsDeviceInfo::CloseSession& closeSession) {
    if (closeSession) closeSession();
}

// What the registrations of one transaction share.
struct RegistrationsInTransaction {
    // The registrations it carries (observed once it has committed).
    uint64_t registrations = 0;
    // Per census: the devices admitted for the first time in it. A census learns of them once
    // they are durable; until then the registrations after them in the transaction count them
    // as the census would have, had each registration committed on its own.
    std::map<const TakDeviceCensus*, int> admitted;
};

}  // namespace

TakBsDeviceInfo::TakBsDeviceInfo(uint64_t id, CloseSession closeSession, std::string peerAddr,
                                 std::shared_ptr<TakDbConn> db,
                                 std::shared_ptr<TakReportedMacs> ownMacs,
                                 STRegistrationLimits limits,
                                 std::chrono::steady_clock::time_point connectedAt)
    : m_closeSession(std::move(closeSession)),
      m_peerAddr(std::move(peerAddr)),
      m_ownMacs(std::move(ownMacs)),
      m_census(limits.census ? std::move(limits.census)
                             : std::make_shared<TakDeviceCensus>(kTakDefaultDeviceLimit, 0)),
      m_macsPerSession(limits.macsPerSession),
      m_newDevices(limits.newDevices),
      m_budget(std::move(limits.budget)),
      m_nodeId(std::move(limits.nodeId)),
      m_admission(std::make_shared<Admission>(connectedAt)) {
    m_id = id;
    m_dbConn = std::move(db);
    m_handlers[Tak::ComDefine::policy_deviceInfoUp] = [this](const std::string& data) {
        _processDeviceInfo(data);
    };
}

TakBsDeviceInfo::~TakBsDeviceInfo() = default;

void TakBsDeviceInfo::processBs(const Tak::Business::Businessdata& bs) { runHandler(bs); }

std::string TakBsDeviceInfo::mac() {
    TakLockGuard lock(m_macMutex);
    return m_mac;
}

TakBsDeviceInfo::EAdmission TakBsDeviceInfo::admission() { return m_admission->state(); }

void TakBsDeviceInfo::Admission::decided(bool admitted) {
    TakLockGuard lock(m_mutex);
    if (m_state == EAdmission::Pending && !m_closed) {
        TakBsFigures::instance().connectionToRegistration.observe(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - m_connectedAt)
                                      .count()));
    }
    m_state = admitted ? EAdmission::Admitted : EAdmission::Refused;
    if (admitted && !m_counted && !m_closed) {
        m_counted = true;
        TakBsFigures::instance().sessionsRegistered.add();
    }
}

void TakBsDeviceInfo::Admission::close() {
    TakLockGuard lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
    if (m_counted) TakBsFigures::instance().sessionsRegistered.sub();
}

TakBsDeviceInfo::EAdmission TakBsDeviceInfo::Admission::state() {
    TakLockGuard lock(m_mutex);
    return m_state;
}

bool TakBsDeviceInfo::isHasMac(const std::vector<std::string>& macs) {
    TakLockGuard lock(m_macMutex);
    return std::find(macs.begin(), macs.end(), m_mac) != macs.end();
}

TakWorkBudget::Charge TakBsDeviceInfo::charge(uint64_t bytes) {
    return m_budget ? m_budget->charge(bytes) : nullptr;
}

bool TakBsDeviceInfo::admitMac(const std::string& mac) {
    if (m_macs.count(mac)) return true;
    if (m_macs.size() < m_macsPerSession) {
        m_macs.insert(mac);
        return true;
    }
    TakBsFigures::instance().registrationsMacsRefused.add();
    if (m_macsRefused++ == 0) {
        TAK_LOG_WARN(
            "registration refused, the session has registered as many MAC addresses as "
            "it may:"
            << m_macsPerSession << "peer:" << m_peerAddr);
    }
    return false;
}

Tak::PolicyNotify::DeviceInfoUp TakBsDeviceInfo::Queued::take(const std::shared_ptr<Slot>& slot) {
    TakLockGuard lock(mutex);
    if (!slot->started) {
        slot->started = true;
        auto it = waiting.find(slot->info.strmacaddr());
        if (it != waiting.end() && it->second == slot) waiting.erase(it);
    }
    return slot->info;
}

void TakBsDeviceInfo::_processDeviceInfo(const std::string& data) {
    // Absent fields read as empty texts; such a message still registers.
    Tak::PolicyNotify::DeviceInfoUp info;
    info.ParsePartialFromString(data);
    {
        TakLockGuard lock(m_macMutex);
        if (m_closed) {
            // Queued now, the registration would run after the offline update.
            TAK_LOG_DEBUG("device information after close dropped:"
                          << TakPeerText(info.strmacaddr()) << "peer:" << m_peerAddr);
            return;
        }
        if (!admitMac(info.strmacaddr())) return;
        m_mac = info.strmacaddr();
        m_registering = true;
    }
    if (m_ownMacs) m_ownMacs->add(info.strmacaddr());
    if (!m_dbConn) {
        reportNoDatabase(g_strSecurityDbName);
        return;
    }
    // A registration of this MAC still waiting writes this one's information instead.
    std::shared_ptr<Queued::Slot> slot;
    {
        TakLockGuard lock(m_queued->mutex);
        auto it = m_queued->waiting.find(info.strmacaddr());
        uint64_t const bytes = data.size() + kTaskCharge;
        if (it != m_queued->waiting.end()) {
            it->second->info = std::move(info);
            it->second->charge = charge(bytes);  // what it holds now
            TakBsFigures::instance().registrationsMerged.add();
            return;
        }
        slot = std::make_shared<Queued::Slot>();
        slot->info = std::move(info);
        slot->charge = charge(bytes);
        m_queued->waiting.emplace(slot->info.strmacaddr(), slot);
    }
    // The connection's bound counts what the first registration carried.
    STDbTaskInfo task("asset_auth_record", data.size() + kTaskCharge, true);
    task.batch = kRegistryBatch;
    m_dbConn->processBatched(
        m_id, std::move(task),
        [slot, queued = m_queued, peerAddr = m_peerAddr, session = m_closeSession,
         census = m_census, newDevices = m_newDevices, nodeId = m_nodeId, written = m_written,
         admission = m_admission](TakDbConn& conn, TakDbTransaction& transaction) {
            registerDevice(conn, transaction, queued->take(slot), slot->received, peerAddr, session,
                           census, newDevices, nodeId, *written, admission);
        });
}

void TakBsDeviceInfo::registerDevice(TakDbConn& conn, TakDbTransaction& transaction,
                                     const Tak::PolicyNotify::DeviceInfoUp& info,
                                     std::chrono::steady_clock::time_point received,
                                     const std::string& peerAddr, const CloseSession& session,
                                     const std::shared_ptr<TakDeviceCensus>& census,
                                     ETakNewDevices newDevices, const std::string& nodeId,
                                     WrittenRows& written,
                                     const std::shared_ptr<Admission>& admission) {
    // Everything this task changes becomes durable at its transaction's commit, and what must
    // follow that is handed to the transaction, so a rerun of the whole transaction after a lost
    // connection is exact; closing a session twice is harmless.
    TakBsFigures& metrics = TakBsFigures::instance();
    auto& together = transaction.shared<RegistrationsInTransaction>();
    if (together.registrations++ == 0) {
        transaction.afterCommit([&together] {
            TakBsFigures::instance().registrationsPerTransaction.observe(together.registrations);
        });
    }
    int& admittedBefore = together.admitted[census.get()];

    TakDeviceStore store(conn);
    auto const now = TakDeviceCensus::Clock::now();
    // The registry's count, read inside the transaction, holds the first admissions before this
    // one in it; the census keeps the committed count, and is told of those once they are
    // durable.
    int const count = census->authorized(
                          [&store, admittedBefore] {
                              std::optional<int> counted = store.authorizedCount();
                              if (counted) *counted -= admittedBefore;
                              return counted;
                          },
                          now) +
                      admittedBefore;
    int const limit = census->deviceLimit();
    TakDeviceStore::STDeviceRow const row = store.lookup(info.strmacaddr());
    if (!row.exists && !census->takeNewDevice(now)) {
        // Too many first-time registrations across the daemon: nothing is written, and the
        // agent registers when it comes back.
        metrics.registrationsOverRate.add();
        if (auto const unlogged = census->refusedOverRate(now)) {
            TAK_LOG_WARN("new device refused, new devices per minute at their limit:"
                         << census->newDevicesPerMinute() << "peer:" << peerAddr
                         << "refused and not logged since the last such record:" << *unlogged);
        }
        closeSessionOf(session);
        return;
    }

    std::string const id = TakComUtil::generateUUID();
    // A failed preparation is logged, and the executions below then report it: the branches
    // still refuse what they refuse, and nothing is written or counted.
    store.prepareRegistration(info, peerAddr, id, localTimeText()).ignoreError();

    // The row is this session's once the statement has run (a rerun of the transaction after a
    // lost connection writes it again, with a new id).
    bool executed = false;
    auto const wrote = [&written, &info, &id, &executed](const TakStatus& status) {
        executed = status.ok();
        if (executed) written[info.strmacaddr()] = id;
    };
    TakMetrics::Counter* outcome = &metrics.registrationsAdmitted;
    // A device refused over the limit, or held, is sent away once the transaction holding its
    // row has ended: committed, so that whoever sees the session close finds the row in the
    // registry; or not (its commit failed, or the connection was lost and the batch runs again
    // and closes it again, which is harmless), so that a refused device never stays connected.
    // Closing it at once would keep the data right as well (the session's offline update,
    // queued by the close, runs on this worker after this transaction), but the session would
    // be gone before its row is durable.
    bool closeAtEnd = false;
    bool overLimit = count >= limit && !row.authorized;
    if (!overLimit && !nodeId.empty() && !row.exists && newDevices != ETakNewDevices::Hold) {
        // In a cluster the other nodes admit devices too: a first admission takes its place in
        // the cluster's quota, in this transaction (two nodes taking the last place at once
        // conflict, and the one that runs again finds it taken).
        bool taken = false;
        if (!TakNodeStore(conn).takeQuotaPlace(limit, &taken).ok()) {
            // Logged by the connection. A conflict with another node or a lost connection runs
            // the whole transaction again, this registration included; otherwise nothing is
            // written, as when the registration's own statement fails (a device recorded as
            // refused would stay refused).
            return;
        }
        overLimit = !taken;
    }
    if (overLimit) {
        outcome = &metrics.registrationsOverLimit;
        // The registry is full: the device is recorded, not admitted, then sent away.
        wrote(store.executeRegistration(1, 0));
        TAK_LOG_INFO("device limit reached, device refused:" << TakPeerText(info.strmacaddr())
                                                             << "authorized:" << count
                                                             << "limit:" << limit);
        closeAtEnd = true;
    } else if (!row.exists && newDevices == ETakNewDevices::Hold) {
        // Held for the console's approval: recorded unauthorized, not admitted, sent away, like a
        // device over the limit. Once approved (authDevice), its next registration is admitted;
        // until then it comes back as a device that is not authorized.
        outcome = &metrics.registrationsHeld;
        wrote(store.executeRegistration(1, 0));
        closeAtEnd = true;
    } else if (row.exists && !row.authorized) {
        // Revoked by the console, or held or refused earlier and not approved since. Sent away
        // at once: the offline update its close queues runs after this transaction.
        outcome = &metrics.registrationsRevoked;
        TAK_LOG_INFO("device not authorized, refused:" << TakPeerText(info.strmacaddr()));
        closeSessionOf(session);
        wrote(store.executeRegistration(0, 0));
    } else {
        wrote(store.executeRegistration(1, 1));
    }
    if (closeAtEnd) transaction.afterEnd([session](bool) { closeSessionOf(session); });
    if (!executed) return;
    // In a cluster: this node holds the session of the row just written, in the same
    // transaction, so that a live node can set the row offline should this node die. A failure
    // is logged by the connection (a lost connection reruns the transaction).
    if (!nodeId.empty()) {
        TakNodeStore(conn).recordSession(info.strmacaddr(), id, nodeId).ignoreError();
    }
    // A device admitted for the first time is one more authorized: for the registrations after
    // it in this transaction at once, for the census once durable.
    bool const firstAdmission = outcome == &metrics.registrationsAdmitted && !row.exists;
    if (firstAdmission) ++admittedBefore;
    // Counted once durable: a transaction that lost its connection runs again and counts then.
    transaction.afterCommit(
        [outcome, mac = info.strmacaddr(), peerAddr, received, census, admission, firstAdmission] {
            TakBsFigures& figures = TakBsFigures::instance();
            outcome->add();
            // Once per arrival: a rerun after a lost connection gets here only if this run did not.
            if (outcome == &figures.registrationsHeld) {
                TAK_LOG_INFO("new device held for approval:" << TakPeerText(mac)
                                                             << "peer:" << TakPeerText(peerAddr));
            }
            figures.registration.observe(
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - received)
                                          .count()));
            admission->decided(outcome == &figures.registrationsAdmitted);
            if (firstAdmission) census->changed(+1);
        });
}

void TakBsDeviceInfo::close() {
    TAK_LOG_DEBUG("close bsDeviceInfo");
    bool registering = false;
    {
        TakLockGuard lock(m_macMutex);
        // Closed once: the tasks queued since (error reports) run under the same id and stay.
        if (m_closed) return;
        m_closed = true;
        registering = m_registering;
        if (m_macsRefused > 0) {
            TAK_LOG_INFO("registrations of further MAC addresses refused on this session:"
                         << m_macsRefused << "peer:" << m_peerAddr);
        }
    }
    m_admission->close();
    if (!m_dbConn) {
        if (registering) reportNoDatabase(g_strSecurityDbName);
        return;
    }
    // Registrations and error reports of this session not yet started go; one the worker has
    // started runs to its end, before the update queued below.
    m_dbConn->stopTaskById(m_id);
    if (!registering) return;
    STDbTaskInfo task("asset_auth_record", kTaskCharge, true);
    task.batch = kRegistryBatch;
    m_dbConn->processBatched(
        m_id, std::move(task),
        [written = m_written, nodeId = m_nodeId](TakDbConn& conn, TakDbTransaction&) {
            markOffline(conn, *written, nodeId);
        });
}

void TakBsDeviceInfo::markOffline(TakDbConn& conn, const WrittenRows& written,
                                  const std::string& nodeId) {
    TakDeviceStore store(conn);
    TAK_LOG_DEBUG(TakPeerText(store.offlineSql(written)));
    // A failure is logged by the connection. A lost connection reruns the whole transaction;
    // otherwise the rows stay as they are. The transaction commits it.
    store.markOffline(written).ignoreError();
    // The session no longer lives here: only the records of its own registrations go (a newer
    // registration of the device, on any node, has replaced the record already).
    if (!nodeId.empty()) TakNodeStore(conn).removeSessions(written).ignoreError();
}

void TakBsDeviceInfo::queueOfflineReset(const std::shared_ptr<TakDbConn>& conn) {
    if (!conn) return;
    conn->processReq(kNoSessionTaskId, STDbTaskInfo{"asset_auth_record", 0, true},
                     [](TakDbConn& c) {
                         uint64_t changed = 0;
                         // A failure is logged by the connection (a lost connection reruns the
                         // task).
                         if (TakDeviceStore(c).resetAllOffline(&changed).ok()) {
                             TAK_LOG_INFO("devices marked offline at start-up:" << changed);
                         }
                     });
}

void TakBsDeviceInfo::processErr(const std::string& data) {
    if (data.empty()) return;
    Tak::Base::MsgError error;
    error.ParsePartialFromString(data);
    TakBsFigures::instance().policyAgentErrors.add();
    if (!m_dbConn) {
        reportNoDatabase(g_strSecurityDbName);
        return;
    }
    // The agent's text, cut to kMaxPolicyErrorBytes on a character's boundary.
    std::string errMsg = error.errmsg();
    if (errMsg.size() > kMaxPolicyErrorBytes) {
        size_t cut = kMaxPolicyErrorBytes;
        // Back over UTF-8 continuation bytes (10xxxxxx) to the start of a character.
        while (cut > 0 && (static_cast<unsigned char>(errMsg[cut]) & 0xC0) == 0x80) --cut;
        errMsg.resize(cut);
    }
    // After close the report is still stored: nothing drops the session's tasks twice.
    uint64_t const bytes = errMsg.size() + kTaskCharge;
    m_dbConn->processReq(
        m_id, STDbTaskInfo{"asset_business_config", bytes},
        [errMsg = std::move(errMsg), policyId = static_cast<int>(error.nid()),
         charge = charge(bytes)](TakDbConn& conn) { savePolicyError(conn, errMsg, policyId); });
}

void TakBsDeviceInfo::savePolicyError(TakDbConn& conn, const std::string& errMsg, int policyId) {
    // A failure is logged by the statement. A lost connection reruns the task; a statement the
    // server refused leaves the row as it was (the agent's report is not stored).
    TakPolicyStore(conn).saveError(policyId, errMsg).ignoreError();
}
