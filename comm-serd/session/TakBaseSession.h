#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tak.Business.pb.h"
#include "comm-serd/ITakObject.h"
#include "comm-serd/ITakThreadManager.h"
#include "comm-serd/base/TakStrand.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakDeviceCensus.h"
#include "comm-serd/net/TakSocketChannel.h"
#include "comm-serd/session/ITakSessionOutput.h"
#include "comm-serd/session/STReqParams.h"
#include "comm-serd/session/STSessionInfo.h"
#include "comm-serd/session/TakPartialFrames.h"
#include "comm-serd/session/TakSessionCore.h"
#include "common/TakMutex.h"

// One connected agent: a session core served by its connection.
//
// Threads: the connection's loop owns the session's state (the core: reassembly, the key
// exchange, the pending answers). Other threads hand their sends over to the loop, so a frame
// is framed, encrypted and written there, in the order handed over. Requests that answer none
// of the server's own requests go to doWork through the session's strand: one at a time, in
// the order they arrived, on the worker pool.
class TakBaseSession : public ITakObject, protected ITakSessionOutput {
public:
    struct STSettings {
        std::string ownId;  // the server's identity in the envelopes
        TakSessionCore::STLimits limits;
        // Admitted devices past which a new device is refused ([Limits] DeviceLimit).
        int deviceLimit = kTakDefaultDeviceLimit;
        // First-time registrations across the daemon per minute ([Limits]
        // NewDevicesPerMinute; 0: no bound).
        int newDevicesPerMinute = kTakDefaultNewDevicesPerMinute;
        // Distinct MAC addresses one session may register ([Limits] MacsPerSession).
        int macsPerSession = kTakDefaultMacsPerSession;
        // What a device the registry does not know gets ([Limits] NewDevices).
        ETakNewDevices newDevices = kTakDefaultNewDevices;
        // [Cluster] NodeId: in a cluster, the registrations record that this node holds their
        // sessions. Empty: one node, nothing recorded.
        std::string nodeId;
        // Shared by the sessions of one manager: the authorized count and the pace of new
        // devices (the manager makes it from the two figures above when none is given).
        std::shared_ptr<TakDeviceCensus> census;
        // Bytes of one session's uploads kept and not yet stored, and of its work queued for
        // the security database, past which reading from its agent pauses ([Limits]
        // MaxSessionQueuedBytes, each bound on its own).
        uint64_t maxSessionQueuedBytes = kTakDefaultMaxSessionQueuedBytes;
        // A frame whose body has not arrived in full this long after its header closes the
        // session ([Limits] FrameSeconds).
        std::chrono::seconds frameTimeLimit{kTakDefaultFrameSeconds};
        // The memory of incomplete frames of all sessions ([Limits] MaxPartialFrameBytes); null:
        // no common bound (tools, tests).
        std::shared_ptr<TakPartialFrames> partialFrames;
        // Where the key offers are made and the key answers decrypted, off the loops; null: on
        // the loop, at once (tools, tests).
        std::shared_ptr<TakHandshakeStage> handshakes;
    };

    // id names the connection for its whole life and is never given to another one.
    TakBaseSession(uint64_t id, std::shared_ptr<TakSocketChannel> channel,
                   std::shared_ptr<ITakThreadManager> pool, const STSettings& settings);
    ~TakBaseSession() override;

    uint64_t id() const { return m_id; }

    // Installs this session's read callback on the channel. Loop thread, once, right after
    // construction.
    void startReading();
    // Makes and sends the key offer from the server key file at path: at once, or, with a
    // handshake stage, when the stage hands this connection its offer. Loop thread.
    virtual void sendPubKey1Toclient(std::string path);
    // Closes the connection if the key exchange has not completed within the given time of the
    // offer being sent, unless the agent's answer has arrived by then and waits for the daemon
    // (it is then closed only if that answer fails). Loop thread, once.
    void armHandshakeDeadline(std::chrono::seconds limit);

    // Any thread: frames (and, once the key exchange is done, encrypts) a serialised envelope
    // and sends it on the loop; nothing happens on a closed connection.
    virtual void writeBody(const std::string& body);
    virtual void writeBody(google::protobuf::Message& message);
    // Any thread: sends one request; a callback in the parameters runs once with the answer's
    // commandData. Returns the request's sequence number.
    virtual uint32_t sendReqMsgWithCallback(STReqParams& params);
    // Any thread: forgets the callback of a request whose answer is no longer awaited; a late
    // answer is then dropped like any answer nobody waits for.
    void dropPending(uint32_t seq);
    // Any thread: closes the connection asynchronously if it is still open, for reason (the
    // first reason given is the one counted); sends nothing.
    virtual void closeSession(ESessionClose reason);
    // The connection has closed (loop thread, once, before close()): counts why, and the failed
    // key exchange when there was none.
    void countClose();

    // Handles an incoming envelope that answers none of the server's requests (strand).
    virtual void doWork(std::shared_ptr<Tak::Business::MessageData> message) = 0;
    // The connection has closed (loop thread, once): drops the frame being received and its
    // place in the account of incomplete frames. Overrides call it.
    virtual void close();

    // Any thread. The head of a request to the session to, with the next sequence number.
    std::shared_ptr<Tak::Business::MessageData> buildReqMsgHead(const std::string& to);

    // Any thread: the policy policyId was pushed to this session as request seq. An error the
    // agent reports for a policy counts only when it names such a push (see pushedPolicy);
    // pushes are remembered for kPushMemory, the latest kMaxPushes of them.
    void notePolicyPush(uint32_t seq, int policyId);
    // Any thread: the policy pushed as request seq, if that push is remembered.
    std::optional<int> pushedPolicy(uint32_t seq);
    static constexpr std::chrono::minutes kPushMemory{10};
    static constexpr size_t kMaxPushes = 4096;

    // The agent's address as "ip:port"; empty when unknown.
    const std::string& peerAddr() const { return m_peerAddr; }
    bool keyExchanged() const { return m_core.keyExchanged(); }
    // What an operator sees of the session. Any thread.
    virtual STSessionInfo describe();

protected:
    // Called on the loop thread after each received chunk has been handled.
    virtual void afterChunk() {}
    std::shared_ptr<TakBaseSession> self() {
        return std::static_pointer_cast<TakBaseSession>(shared_from_this());
    }
    // Runs fn on the loop thread: now when called there, otherwise queued. The session stays
    // alive until fn has run.
    void runOnLoop(std::function<void(TakBaseSession&)> fn);

    // ITakSessionOutput, on the loop thread.
    void sendFrame(std::string frame) override;
    void closeConnection(ESessionClose reason) override;
    bool decryptKeyAnswer(const std::shared_ptr<const TakSm2Key>& key,
                          const std::string& commandData) override;
    void keyExchangeDone() override;
    void dispatch(std::shared_ptr<Tak::Business::MessageData> message) override;
    void answer(AnswerCallback callback, std::string commandData) override;

    const uint64_t m_id;
    const std::shared_ptr<TakSocketChannel> m_channel;
    const std::shared_ptr<ITakThreadManager> m_pool;
    const std::shared_ptr<TakStrand> m_strand;  // this session's requests, in arrival order
    const std::string m_peerAddr;
    const std::chrono::system_clock::time_point m_connectedAt = std::chrono::system_clock::now();
    // The first reason given to closeSession, or kCount for none.
    std::atomic<ESessionClose> m_closeReason{ESessionClose::kCount};
    TakSessionCore m_core;  // loop thread only (except its any-thread members)

private:
    // The offer has been sent (or, without a key file, not): the deadline runs from now.
    void offerDone();
    void startHandshakeTimer();
    // The decryption of the key answer is done (loop thread).
    void onKeyAnswerDecrypted(TakKeyExchange::AnswerStatus status,
                              const TakKeyExchange::KeyMaterial& material);
    // After each chunk (loop thread): reports the incomplete frame, if any, to the account of
    // incomplete frames, and watches its deadline.
    void watchPartialFrame();
    void armFrameTimer(std::chrono::steady_clock::time_point deadline);
    // The frame deadline's timer: closes the session when the frame it watches is still
    // incomplete then, or watches the next one.
    void onFrameTimer();

    const std::chrono::seconds m_frameTimeLimit;
    const std::shared_ptr<TakHandshakeStage> m_handshakes;
    // Loop thread only: the key exchange's deadline.
    std::chrono::seconds m_handshakeLimit{0};
    bool m_offerDone = false;  // the offer step is over
    bool m_handshakeTimerArmed = false;
    bool m_handshakeLate = false;  // the deadline passed while the answer was being decrypted
    TakPartialFrames::Entry m_partialEntry;  // loop thread only, empty without an account
    uint64_t m_reportedHeld = 0;             // loop thread only: what the account was told
    uint64_t m_reportedAnnounced = 0;
    bool m_frameTimerArmed = false;  // loop thread only

    struct Push {
        uint32_t seq = 0;
        int policyId = 0;
        std::chrono::steady_clock::time_point at;
    };
    TakMutex m_pushMutex;
    std::deque<Push> m_pushes TAK_GUARDED_BY(m_pushMutex);  // oldest first
};
