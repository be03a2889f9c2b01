/*
 * Takes an agent's requests one at a time from the strand and sends them to per-session services
 * kept in m_services under m_serviceMutex: device information registers the device, audit uploads
 * go to an audit service that answers once a request is kept, and anything else goes to the
 * service named by its target id. After each request, and after each received chunk, it checks how
 * many upload bytes are waiting to be stored and how much security work is queued. When either is
 * over its bound, it pauses reading on the channel and resumes it from a callback once the bound
 * clears. Holds are bit flags under m_holdMutex, so the uploads hold and the security hold are set
 * and cleared independently. Policy errors reach the device service only when they answer a push
 * this session remembers.
 */
#include "comm-serd/session/TakDeviceSession.h"

#include "Tak.Base.pb.h"

#include "comm-serd/business/TakBsAuditInfo.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakBsDeviceInfo.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

using Tak::Business::Businessdata;
using Tak::Business::MessageData;
namespace ComDefine = Tak::ComDefine;

// The MAC listener handed to m_reportedMacs captures copies of onMac and id rather than the
// session itself; with a null onMac, reported addresses go nowhere. m_securityWork bounds this
// session's queued security work by the same figure that bounds waiting uploads.
TakDeviceSession::TakDeviceSession(uint64_t id, std::shared_ptr<TakSocketChannel> channel,
                                   std::shared_ptr<ITakThreadManager> pool,
                                   const STSettings& settings,
                                   std::shared_ptr<TakDbConn> securityConn,
                                   std::shared_ptr<TakDbConn> auditConn, MacListener onMac,
                                   std::shared_ptr<TakSpool> spool)
    : TakBaseSession(id, std::move(channel), std::move(pool), settings),
      m_securityConn(std::move(securityConn)),
      m_auditConn(std::move(auditConn)),
      m_onMac(std::move(onMac)),
      m_deviceLimit(settings.deviceLimit),
      m_maxSessionQueuedBytes(settings.maxSessionQueuedBytes),
      m_spool(std::move(spool)),
      m_securityWork(std::make_shared<TakWorkBudget>(settings.maxSessionQueuedBytes)),
      m_census(settings.census),
      m_macsPerSession(settings.macsPerSession),
      m_newDevices(settings.newDevices),
      m_nodeId(settings.nodeId),
      m_reportedMacs(
          std::make_shared<TakReportedMacs>([onMac = m_onMac, id](const std::string& mac) {
              if (onMac) onMac(id, mac);
          })) {}

TakDeviceSession::~TakDeviceSession() = default;

// Marking m_closed under the service lock makes a later policy_deviceInfoUp in doWork create no
// new device service; only the device service is closed here, and the audit service is left as it
// is.
void TakDeviceSession::close() {
    TakBaseSession::close();
    TakLockGuard lock(m_serviceMutex);
    m_closed = true;
    auto it = m_services.find(g_bsDeviceId);
    if (it != m_services.end()) it->second->close();
}

// Without a device service the base description is returned unchanged; any admission other than
// Pending counts as registered, and only Admitted counts as authorized.
STSessionInfo TakDeviceSession::describe() {
    STSessionInfo info = TakBaseSession::describe();
    TakLockGuard lock(m_serviceMutex);
    auto it = m_services.find(g_bsDeviceId);
    if (it == m_services.end()) return info;
    if (auto device = std::dynamic_pointer_cast<TakBsDeviceInfo>(it->second)) {
        info.mac = device->mac();
        auto const admission = device->admission();
        info.registered = admission != TakBsDeviceInfo::EAdmission::Pending;
        info.authorized = admission == TakBsDeviceInfo::EAdmission::Admitted;
    }
    return info;
}

// Caller holds m_serviceMutex. A second call keeps the first service. The close callback holds
// only a weak pointer, so a service outliving the session closes nothing.
void TakDeviceSession::createDeviceService() {
    if (m_services.count(g_bsDeviceId)) return;
    std::weak_ptr<TakBaseSession> weak = self();
    TakBsDeviceInfo::CloseSession closeSession = [weak] {
        if (auto session = weak.lock()) session->closeSession(ESessionClose::Refused);
    };
    STRegistrationLimits limits;
    // Without a census shared by the manager, this session counts against a census of its own
    // built from its device limit.
    limits.census = m_census ? m_census : std::make_shared<TakDeviceCensus>(m_deviceLimit, 0);
    limits.macsPerSession = static_cast<size_t>(m_macsPerSession);
    limits.newDevices = m_newDevices;
    limits.budget = m_securityWork;
    limits.nodeId = m_nodeId;
    m_services[g_bsDeviceId] =
        std::make_shared<TakBsDeviceInfo>(m_id, std::move(closeSession), peerAddr(), m_securityConn,
                                          m_reportedMacs, limits, m_core.createdAt());
}

// Caller holds m_serviceMutex. The audit service shares m_uploadBytesWaiting, which is what
// holdReadingForUploads reads to decide whether to pause.
void TakDeviceSession::createAuditService() {
    if (m_services.count(g_bsAuditId)) return;
    m_services[g_bsAuditId] =
        std::make_shared<TakBsAuditInfo>(m_id, peerAddr(), takAuditTableNames(), m_auditConn,
                                         m_reportedMacs, m_uploadBytesWaiting, m_spool);
}

void TakDeviceSession::doWork(std::shared_ptr<MessageData> message) {
    // The records this request causes, down to its database tasks, name this agent and count
    // against its limit.
    TakNanolog::TakLogPeerScope peer(peerAddr());
    // An error is passed to the device service only when it answers a remembered policy push; the
    // device service may then queue security work, so the security bound is checked.
    if (message->ndatatype() == ComDefine::PackDataErr) {
        if (!solicitedPolicyError(*message)) return;
        {
            TakLockGuard lock(m_serviceMutex);
            auto it = m_services.find(g_bsDeviceId);
            if (it != m_services.end()) it->second->processErr(message->bybusinessdata());
        }
        holdReadingForSecurity();
        return;
    }
    if (message->ndatatype() != ComDefine::PackDataReq) return;

    Businessdata business;
    // A body that fails to parse leaves default fields, which the module check below then refuses.
    business.ParsePartialFromString(message->bybusinessdata());
    if (business.nmoduletype() != ComDefine::Module_Policy) {
        TAK_LOG_PEER_ERROR(peerAddr(), "moduleType is not Module_Policy"
                                           << "peer:" << peerAddr());
        return;
    }

    switch (business.moduledata().ncommandid()) {
        // After creating the service, the break leads to the common routing below, which hands the
        // request to the service named by its target id.
        case ComDefine::policy_deviceInfoUp: {
            TakLockGuard lock(m_serviceMutex);
            if (m_closed) {
                TAK_LOG_DEBUG("device information after close dropped, peer:" << peerAddr());
                return;
            }
            createDeviceService();
            break;
        }
        case ComDefine::policy_auditUp:
        case ComDefine::policy_auditReset: {
            // The answer is built before the lock is taken, so it is ready on both paths below.
            std::string answer = m_core.emptyAnswerBody(*message, business);
            TakLockGuard lock(m_serviceMutex);
            createAuditService();
            if (message->strtosessionid() != g_bsAuditId) {
                // Addressed elsewhere: nothing of it is kept, so it is answered now and then
                // goes where it is addressed.
                writeBody(answer);
                break;
            }
            // Answered once the request can no longer be lost (kept in the spool).
            std::weak_ptr<TakBaseSession> weak = self();
            auto& audit = static_cast<TakBsAuditInfo&>(*m_services[g_bsAuditId]);
            audit.processRequest(business, [weak, answer = std::move(answer)] {
                if (auto session = weak.lock()) session->writeBody(answer);
            });
            // Only uploads add waiting bytes; a reset does not pause reading.
            if (business.moduledata().ncommandid() == ComDefine::policy_auditUp) {
                holdReadingForUploads();
            }
            return;
        }
        default:
            break;
    }

    TakLockGuard lock(m_serviceMutex);
    // An empty target id is treated like an unknown one: the request is logged and dropped.
    auto it = message->strtosessionid().empty() ? m_services.end()
                                                : m_services.find(message->strtosessionid());
    if (it == m_services.end()) {
        TAK_LOG_PEER_ERROR(peerAddr(), "serviceid is empty"
                                           << "peer:" << peerAddr()
                                           << "service:" << TakPeerText(message->strtosessionid()));
        return;
    }
    it->second->processBs(business);
    // Processing may have queued uploads or security work, so the matching bound is checked now.
    switch (business.moduledata().ncommandid()) {
        case ComDefine::policy_auditUp:
            holdReadingForUploads();
            break;
        case ComDefine::policy_deviceInfoUp:
            // The registry learnt the MAC address from m_reportedMacs already.
            holdReadingForSecurity();
            break;
        default:
            break;
    }
}

void TakDeviceSession::afterChunk() { holdReadingForUploads(); }

// With a spool, reading pauses when this session's waiting bytes reach its bound or the spool as a
// whole is over its limit. For example, with a bound of 1000, 1000 waiting bytes pause reading.
// Without a spool, only the audit connection's queue counts. Nothing waiting means no pause. A
// failed hold means a resume is already registered, so none is added.
void TakDeviceSession::holdReadingForUploads() {
    if (!m_channel || m_uploadBytesWaiting->load() == 0) return;
    std::weak_ptr<TakBaseSession> weak = self();
    auto resume = [weak] {
        if (auto self = weak.lock()) static_cast<TakDeviceSession&>(*self).release(kHoldUploads);
    };
    if (m_spool) {
        bool const overSession = m_uploadBytesWaiting->load() >= m_maxSessionQueuedBytes;
        if (!overSession && !m_spool->overLimit()) return;
        if (!hold(kHoldUploads)) return;
        TAK_LOG_DEBUG("uploads wait to be stored, reading paused:"
                      << peerAddr() << "session bytes:" << m_uploadBytesWaiting->load()
                      << (overSession ? "over the session's bound" : "over the spool's bound"));
        m_spool->whenBelowLimit(m_uploadBytesWaiting, m_maxSessionQueuedBytes, std::move(resume));
        return;
    }
    if (!m_auditConn || !m_auditConn->overQueuedLimit() || !hold(kHoldUploads)) return;
    TAK_LOG_DEBUG("audit queue over its bound, reading paused:" << peerAddr() << "queued bytes:"
                                                                << m_auditConn->queuedBytes());
    m_auditConn->whenBelowQueuedLimit(std::move(resume));
}

void TakDeviceSession::holdReadingForSecurity() {
    if (!m_channel || !m_securityConn) return;
    bool const overSession = m_securityWork->over();
    // The shared connection's bound pauses this session only if it has queued work of its own, so
    // an idle session is not stalled by others' work.
    bool const overTotal =
        !overSession && m_securityWork->bytes() > 0 && m_securityConn->overQueuedLimit();
    if (!overSession && !overTotal) return;
    if (!hold(kHoldSecurity)) return;
    TAK_LOG_DEBUG("security work waits, reading paused:"
                  << peerAddr() << "session bytes:" << m_securityWork->bytes()
                  << (overSession ? "over the session's bound" : "over the connection's bound"));
    std::weak_ptr<TakBaseSession> weak = self();
    // Once below, reading resumes and the bounds are looked at again.
    auto resume = [weak] {
        if (auto self = weak.lock()) {
            auto& session = static_cast<TakDeviceSession&>(*self);
            session.release(kHoldSecurity);
            session.holdReadingForSecurity();
        }
    };
    if (overSession) {
        m_securityWork->whenBelow(std::move(resume));
    } else {
        m_securityConn->whenBelowQueuedLimit(std::move(resume));
    }
}

// Returns false when this reason already holds reading, so each reason pauses the channel once and
// registers one resume.
bool TakDeviceSession::hold(EHold reason) {
    TakLockGuard lock(m_holdMutex);
    if (m_holds & reason) return false;
    m_holds |= reason;
    m_channel->pauseReading(reason == kHoldUploads ? TakSocketChannel::EReadHold::Uploads
                                                   : TakSocketChannel::EReadHold::Security);
    return true;
}

// A release for a reason not held does nothing, so a duplicate resume cannot resume reading held
// by the other reason.
void TakDeviceSession::release(EHold reason) {
    TakLockGuard lock(m_holdMutex);
    if (!(m_holds & reason)) return;
    m_holds &= ~static_cast<unsigned>(reason);
    m_channel->resumeReading(reason == kHoldUploads ? TakSocketChannel::EReadHold::Uploads
                                                    : TakSocketChannel::EReadHold::Security);
}

// Accepts an error only when its seq is a remembered push of the same policy id. For example,
// after policy 12 was pushed as seq 7, an error with seq 7 and id 12 passes, while id 13 or an
// unknown seq is counted and refused.
bool TakDeviceSession::solicitedPolicyError(const MessageData& message) {
    if (message.bybusinessdata().empty()) return true;  // stores nothing in any case
    Tak::Base::MsgError error;
    error.ParsePartialFromString(message.bybusinessdata());
    std::optional<int> const pushed = pushedPolicy(message.nseqid());
    if (pushed && *pushed == static_cast<int>(error.nid())) return true;
    TakSessionFigures::instance().policyErrorsRefused.add();
    // One record a minute per session at most, with the count of those not logged.
    if (auto const unlogged = m_refusalLog.due()) {
        // And the agent's address is bounded across its sessions.
        TAK_LOG_PEER_WARN(peerAddr(),
                          "policy error dropped, it answers no policy pushed to this session:"
                              << "peer:" << peerAddr() << "seq:" << message.nseqid() << "policy:"
                              << error.nid() << "not logged since the last:" << *unlogged);
    }
    return false;
}
