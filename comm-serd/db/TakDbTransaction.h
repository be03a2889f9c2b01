#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

// The one transaction that the tasks of a batch share (TakDbConn::processBatched): the tasks
// with the same batch key that wait next to each other in the connection's queue run one after
// another in it, in queue order, and the connection commits once after the last of them. A task
// that waits alone gets a transaction of its own, so it does the same whether it runs alone or
// among others.
//
// Its tasks do not commit: inside the transaction a commit (a TakDbPreStatement's commit or
// destruction, executeUpdate's, executeQuery's, TakDbConn::commit) commits nothing and says Ok;
// the connection's commit after the last task makes everything durable at once. Its statements
// see what the tasks before them in the transaction wrote.
//
// So what a task must do only once its changes are durable (counting them, telling others),
// it hands to the transaction with afterCommit; what it must do once the transaction has ended,
// whatever came of it, with afterEnd. The connection runs both, in the order they were handed
// over, on the worker after the commit, still holding the handle lock, with the peer of the
// task that handed each over current (TakNanolog::TakLogPeerScope). They must be quick and must
// not use the connection.
//
// When the connection is lost during the transaction (or its commit), or the server rolls it
// back to resolve a conflict, the connection rolls back, runs the afterEnd actions with false,
// drops the afterCommit actions, and runs the whole batch again, from its first task, in a new
// transaction that carries nothing over: as a lone task, each task must be idempotent up to the
// commit, which is now the transaction's. A batch of several tasks that the server refused as
// too large, or that lost the connection TakDbConn::kMaxTaskAttempts times, runs again one task
// at a time, each in a transaction of its own, so that only a task at fault is dropped.
//
// Used on the worker only, by the tasks of this transaction.
class TakDbTransaction {
public:
    TakDbTransaction() = default;
    TakDbTransaction(const TakDbTransaction&) = delete;
    TakDbTransaction& operator=(const TakDbTransaction&) = delete;

    // fn runs once the transaction has committed: what the tasks wrote is durable.
    void afterCommit(std::function<void()> fn);
    // fn runs once the transaction has ended: committed (true), or not (false: rolled back
    // after a lost connection, the batch to run again; or its commit failed, logged).
    void afterEnd(std::function<void(bool committed)> fn);

    // The one T the tasks of this transaction share, made (value-initialised) by the first that
    // asks: a running total, what the tasks before decided. It lives as long as the
    // transaction, its actions included; a rerun starts with a new one.
    template <class T>
    T& shared() {
        std::shared_ptr<void>& slot = m_shared[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    friend class TakDbConn;

    struct Action {
        std::function<void(bool committed)> fn;
        std::string peer;
    };

    // The connection: the task about to run works for peer.
    void setPeer(const std::string& peer) { m_peer = peer; }
    // The connection: the transaction has ended; runs the actions in order.
    void ended(bool committed);

    std::string m_peer;
    std::vector<Action> m_actions;
    std::map<std::type_index, std::shared_ptr<void>> m_shared;
};
