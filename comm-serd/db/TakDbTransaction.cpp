/*
 * Collects the actions that the tasks of one transaction hand over, each tagged with the peer
 * current when it was added, and runs them in the order added when the connection calls ended.
 */
#include "comm-serd/db/TakDbTransaction.h"

#include <exception>
#include <utility>

#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

void TakDbTransaction::afterCommit(std::function<void()> fn) {
    if (!fn) return;
    // An afterCommit action is stored as an end action that skips false, so both kinds keep one
    // common order.
    m_actions.push_back(Action{[fn = std::move(fn)](bool committed) {
                                   if (committed) fn();
                               },
                               m_peer});
}

void TakDbTransaction::afterEnd(std::function<void(bool committed)> fn) {
    if (!fn) return;
    m_actions.push_back(Action{std::move(fn), m_peer});
}

void TakDbTransaction::ended(bool committed) {
    for (Action& action : m_actions) {
        TakNanolog::TakLogPeerScope peer(action.peer);
        // Each action runs under its own peer's scope, and any exception is caught and logged, so
        // a failing action does not stop the ones after it.
        try {
            action.fn(committed);
        } catch (const std::exception& e) {
            TAK_LOG_PEER_ERROR(action.peer, "db transaction action failed:"
                                                << TakPeerText(e.what())
                                                << "peer:" << TakPeerText(action.peer));
        } catch (...) {
            TAK_LOG_PEER_ERROR(action.peer, "db transaction action failed"
                                                << "peer:" << TakPeerText(action.peer));
        }
    }
    // Cleared, so each action runs at most once.
    m_actions.clear();
}
