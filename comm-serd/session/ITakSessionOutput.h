#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Tak.Business.pb.h"
#include "comm-serd/protocol/TakSm2Key.h"
#include "comm-serd/session/TakSessionFigures.h"

// Where a session core's results go: the bytes for the peer, a close, and the envelopes it does
// not handle itself. The daemon's implementation is the socket session; tests and the fuzz
// target record what they get. Called on the core's owner thread only.
class ITakSessionOutput {
public:
    using AnswerCallback = std::shared_ptr<std::function<void(std::string)>>;

    // One complete frame for the peer, in order.
    virtual void sendFrame(std::string frame) = 0;
    // The connection must be closed, for reason (nothing more is sent).
    virtual void closeConnection(ESessionClose reason) = 0;
    // A request or error report that answers none of the server's own requests; handle it
    // off the owner thread, in arrival order.
    virtual void dispatch(std::shared_ptr<Tak::Business::MessageData> message) = 0;
    // The answer to one of the server's own requests: run callback with the answer's
    // commandData, off the owner thread.
    virtual void answer(AnswerCallback callback, std::string commandData) = 0;

    // A key answer to decrypt with key off the owner thread; the result goes to the core's
    // keyAnswerDecrypted on the owner thread. False: not taken, the core decrypts it at once.
    virtual bool decryptKeyAnswer(const std::shared_ptr<const TakSm2Key>& /*key*/,
                                  const std::string& /*commandData*/) {
        return false;
    }
    // The key exchange has completed.
    virtual void keyExchangeDone() {}

protected:
    ~ITakSessionOutput() = default;
};
