#pragma once

#include "log/TakNanolog.h"
#include "log/TakPeerLogLimit.h"
#include "log/TakPeerText.h"

// WARN and ERROR statements for records that a peer causes (a refused request, a statement its
// data made fail), bounded per peer by TakNanolog::PeerLogLimit. The first argument is the peer:
// its address as the daemon writes it ("ip:port"), TakNanolog::devicePeer(mac) where only the
// device is known, or TakNanolog::TakLogPeerScope::current(); empty: not bounded. It is
// evaluated only when the level keeps the record, and a record over the peer's limit is not
// built at all:
//   TAK_LOG_PEER_WARN(m_peerAddr, "key exchange not completed in time, closing:" << m_peerAddr);
// Values that came from the peer still go through TakPeerText.
#define TAK_LOG_PEER(level, peer, ...)                                                         \
    do {                                                                                       \
        if (::TakNanolog::is_logged(level) && ::TakNanolog::peerRecordPasses(peer)) {          \
            ::TakNanolog::TakNanoLogLine tak_log_record_(level, __FILE__, __func__, __LINE__); \
            tak_log_record_ << __VA_ARGS__;                                                    \
            ::TakNanolog::NanoLog() == tak_log_record_;                                        \
        }                                                                                      \
    } while (0)

#define TAK_LOG_PEER_WARN(peer, ...) TAK_LOG_PEER(::TakNanolog::LogLevel::WARN, peer, __VA_ARGS__)
#define TAK_LOG_PEER_ERROR(peer, ...) TAK_LOG_PEER(::TakNanolog::LogLevel::ERROR, peer, __VA_ARGS__)
