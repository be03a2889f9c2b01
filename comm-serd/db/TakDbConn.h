#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/db/TakDbFigures.h"
#include "comm-serd/db/TakDbTaskQueue.h"
#include "comm-serd/db/TakDbTransaction.h"
#include "comm-serd/db/TakStatus.h"
#include "common/TakMutex.h"
#include "log/TakNanoLogLine.h"

class TakDbResult;

// What the record of a failed call says in place of its statement, which may hold a peer's
// values: the database, the label of the task that ran it ("-" outside a task), the statement's
// kind and table (TakDbConn::statementKind), the server's error number and message (a peer's
// text as far as the log goes: the message may quote a value), and the peer the work was for
// ("-" when none). The statement itself goes to a DEBUG record of its own, cut (see
// TakDbConn::logFailedStatement).
//   mysql_stmt_execute failed: db: security_dev task: asset_auth_record statement: replace into
//   asset_auth_record error: 1406 Data too long for column 'hostName' at row 1 peer: 10.0.0.5:4711
struct STDbFailure {
    std::string_view db;
    std::string_view task;
    std::string statement;
    unsigned int err = 0;
    std::string_view error;
    std::string_view peer;
};
TakNanolog::TakNanoLogLine& operator<<(TakNanolog::TakNanoLogLine& record, const STDbFailure& f);

// One MySQL connection to one database, with its task queue (TakDbTaskQueue: the worker thread,
// the queued bytes, the drain at stop), whose tasks it runs under its reconnect rules.
//
// Create it with std::make_shared<TakDbConn>(name), then connect() (or start()). Business code
// either queues a task on the worker (processReq), or runs a statement directly on its own
// thread (executeQuery, executeUpdate, a TakDbPreStatement made on it), or runs a closure there
// under the handle lock and learns whether it kept to a time limit (sycProcessReq).
//
// Life: the worker holds a reference to its connection until it ends, so a connection always
// outlives its worker, whoever lets go of it and on whichever thread. The worker ends only in
// stop(), which the owner (TakDbManager) calls: it writes what is queued, up to a deadline.
//
// Transactions: autocommit is off. executeQuery and executeUpdate commit after their
// statement; a TakDbPreStatement commits when it is destroyed (or by its commit()). Inside a
// batched task (processBatched) none of them commits: the batch's transaction
// (TakDbTransaction) commits once after its last task.
//
// Handle lock (m_dbMutex, recursive): every use of the client handle holds it. The worker holds
// it for the whole of each task; executeQuery and executeUpdate take it; sycProcessReq holds it
// for its whole closure; a TakDbPreStatement made on this connection holds it from init() to its
// destruction. So the handle is never used by two threads at once.
// The queue's lock guards the queue only; no path holds it together with m_dbMutex. Lock order with
// the rest of the server: m_dbMutex before the session registry lock (host authorization).
//
// Lost connections. When a statement fails because the connection is gone (the server stopped,
// restarted or dropped it), the loss is logged once and the connection is reopened (character
// set and autocommit off again; the handle keeps its address):
// - A worker task: its later statements fail at once without touching the server; when the
//   task returns, the worker rolls back, waits for the server with back-off (without holding the
//   handle lock) and runs the task again from its start. Queued tasks wait likewise. Nothing
//   queued is dropped while the server is away.
//   For the rerun to be exact a task must be idempotent up to its commit: everything it changes
//   in the database becomes durable at one commit at its end (a TakDbPreStatement's destruction
//   or commit(), or an executeUpdate), and what it does outside the database may happen twice.
//   A task that commits more than once cannot be replayed exactly: its rerun repeats the changes
//   committed before the loss (a WARN record says so).
//   A task makes its statements when it runs, never when it is queued.
//   A batched task (processBatched) commits nothing itself: its batch's transaction commits once
//   after the batch's last task, and a loss anywhere in the batch, its commit included, rolls
//   the whole batch back and runs it again from its first task (see TakDbTransaction). What a
//   batched task must do only once its changes are durable, it hands to the transaction.
//   A task is run at most kMaxTaskAttempts times: one that loses the connection every time (it
//   is what brings the connection down) is then logged at ERROR with its label and size and
//   dropped, so that it cannot stall the queue behind it (a batch of several that does so runs
//   again one task at a time, so that only that task is dropped). A task during which the server
//   refused a packet as too large (ER_NET_PACKET_TOO_LARGE: the server then drops the connection)
//   is not run again: it would be refused again. Callers keep their data below maxAllowedPacket().
//   A task (or batch) the server rolled back to resolve a conflict runs again after a short wait,
//   longer with each conflict in a row and drawn by chance, so that two transactions that keep
//   meeting (two nodes registering at once) fall out of step; up to kMaxConflictReruns times.
// - A direct call (executeQuery / executeUpdate on any other thread, including a sycProcessReq
//   closure, and a TakDbPreStatement outside a worker task): tries one reconnect and runs its
//   statement once more; if that fails it logs and fails as usual (empty result, a status that
//   is not ok). So no caller blocks for long.
// The loss and the recovery are logged once each, not once per statement.
//
// Several servers (STDbSettings::servers: the nodes of a Galera cluster, which all hold the same
// data): the connection uses one at a time. A connect tries them in turn, from the one in use,
// until one takes it; a loss moves the next attempt to the server after the one lost (round
// robin), so a task cut off by its server's end runs again, whole, on the next. The loss names
// the server left (WARN, once per loss); the recovery names the server now used (INFO); a
// server that could not be had while another was tried is named once (WARN) until a connection
// is open again. On a Galera node (wsrep_on) the session sets wsrep_sync_wait = 1 right after
// connecting, so that its reads see what the cluster committed before them, on any node; a node
// that is not ready for statements (wsrep_ready OFF: outside the primary component, or still
// joining) is passed over like one that is down, and one that leaves the primary component while
// connected (its statements refused with ER_UNKNOWN_COM_ERROR) is left like one that went down.
//
// A connection whose first connect failed (server down at start-up) keeps connecting in the
// background; it needs no restart once the server is up. An idle worker pings the server every
// kPingInterval, so that a server that went away is noticed (and reconnected to) without a
// statement failing first.
//
// Figures: TakDbFigures::of(name) holds whether the connection is up, the queued tasks and
// bytes, the reconnects, the reruns and the dropped tasks.
//
// Queued bytes: the bytes of the tasks queued and running (STDbTaskInfo::bytes) are counted.
// Nothing is ever refused for them; callers that produce the data (agent uploads) ask
// overQueuedLimit() and stop reading from their peer until whenBelowQueuedLimit() calls back.
//
// What a task may do: run executeQuery / executeUpdate and TakDbPreStatements on its connection
// (all under the handle lock the worker holds), queue more tasks, and touch other objects under
// their own locks (the session registry after the handle lock, never the other way round). It
// must not wait for anything that needs this connection's worker, keep a TakDbPreStatement
// beyond its own end, or call stop().
//
// Statuses (TakStatus): NotConnected when the server is away or the connection was lost during
// the call, Refused when the server refused the connection or the statement, TimedOut when
// sycProcessReq's closure outlasted its time, Failed for anything on our side. Failures are
// logged here as well; the status is for the caller to decide what follows.
//
// Escaping: every value from an agent or the console that is spliced between single quotes into
// a statement goes through escapeString() of the connection that runs it:
//   conn->executeQuery("select * from asset_auth_record where macAddr = '" +
//                      conn->escapeString(mac) + "'");
class TakDbConn : public std::enable_shared_from_this<TakDbConn>, private TakDbTaskQueue::IRunner {
public:
    using Clock = std::chrono::steady_clock;
    // How often one task is run when it loses the connection each time.
    static constexpr int kMaxTaskAttempts = 3;
    // How often in a row a task (or batch) is run again after the server rolled it back to
    // resolve a conflict (a deadlock, a write set a Galera cluster did not certify). These do not
    // count as attempts: the task is not at fault, and the transaction it lost to is often
    // another node's, running its own rerun at the same moment.
    static constexpr int kMaxConflictReruns = 20;
    // How long the worker stays idle before it pings the server.
    static constexpr std::chrono::milliseconds kPingInterval{2000};

    // figuresName: the name the connection's figures are kept and shown under (the database
    // label of /metrics); empty: dbName. A second connection to one database needs its own.
    explicit TakDbConn(std::string dbName, std::string charset = g_strDbCharset,
                       const std::string& figuresName = std::string());
    // Closes the handle. A worker still running (only a connection that no shared_ptr owned)
    // is stopped first, dropping what is queued.
    ~TakDbConn() override;
    TakDbConn(const TakDbConn&) = delete;
    TakDbConn& operator=(const TakDbConn&) = delete;

    // Opens the connection now and starts the worker. Ok when connected; Failed when the client
    // handle could not be set up or the character set was refused; Refused when the server
    // refused the connection or could not be reached (logged). On failure the worker still
    // starts and keeps connecting in the background. The connection must be owned by a
    // shared_ptr.
    TakStatus connect(const STDbSettings& settings);
    // Starts the worker, which connects in the background.
    void start(const STDbSettings& settings);
    // Ends the worker: it runs what is queued (waiting for the server if it is away) until the
    // queue is empty or the deadline has passed, finishes the task it is running, and ends.
    // What was not written is logged (at ERROR, or at WARN for replaceable tasks), counted per
    // label, and dropped. Returns true when every task that is not replaceable was written. Any
    // thread but the worker's; tasks queued after the worker has ended are logged and dropped.
    bool stop(Clock::time_point deadline);
    // The first half of stop(): tells the worker to write what is queued until the deadline and
    // end, without waiting for it. stop() then waits. Lets an owner drain several connections
    // at the same time from one thread.
    void requestStop(Clock::time_point deadline);

    // Queues a task under a caller-chosen id. Never blocks on the database. Tasks of one
    // connection run one at a time, in the order queued.
    void processReq(uint64_t id, const std::function<void()>&& task);
    void processReq(uint64_t id, STDbTaskInfo info, std::function<void()> task);
    // The same, for a task that is handed the connection it runs on (the worker keeps the
    // connection alive while a task runs, so the task needs no reference of its own).
    void processReq(uint64_t id, STDbTaskInfo info, std::function<void(TakDbConn&)> task);
    // The same for a task that may share one transaction with its neighbours in the queue: the
    // consecutive tasks with the same batch key (info.batch, the label when left empty) run
    // together in one TakDbTransaction, which the task is handed, and commit once; a task that
    // waits alone runs in a transaction of its own. The task must not commit on its own
    // account (its commits do nothing) and hands what needs its changes durable to the
    // transaction.
    void processBatched(uint64_t id, STDbTaskInfo info,
                        std::function<void(TakDbConn&, TakDbTransaction&)> task);
    // The same for work that is of no use once the connection stops (a read for an operator):
    // false, with nothing queued or logged, once stop() or requestStop() has been called.
    [[nodiscard]] bool offerReq(uint64_t id, STDbTaskInfo info,
                                std::function<void(TakDbConn&)> task);
    // Drops every queued task with this id; a task already running runs to its end.
    void stopTaskById(uint64_t id);
    // Runs task on the calling thread, holding the handle lock (waiting for it first, while the
    // worker or another caller has it), and tells whether it was done within timeout ms: Ok, or
    // TimedOut when waiting and running took longer. The task has always ended on return.
    // From a task of this connection (whose worker holds the lock already) it runs at once.
    TakStatus sycProcessReq(const std::function<void()>&& task, int timeout);

    // Runs a statement that yields rows, then commits. Empty pointer on any failure (logged).
    std::shared_ptr<TakDbResult> executeQuery(std::string sql);
    // Runs a statement that yields no rows, then commits. Ok, with the number of rows it
    // changed in *changed when given; otherwise what failed (logged).
    TakStatus executeUpdate(std::string sql, uint64_t* changed = nullptr);

    // Commits what the statements made since the last commit (a task that writes with
    // statements that do not commit, then commits once). Ok once durable; otherwise what failed
    // (logged; inside a worker task a lost connection marks the task to run again). Never
    // reconnects to retry: what it would have committed is gone with the connection.
    TakStatus commit();

    // value escaped for splicing between single quotes into a statement of this connection
    // (mysql_real_escape_string with the connection's character set). Works while the
    // connection is down and never waits for the handle lock.
    std::string escapeString(const std::string& value);

    // Whether the connection is open (as far as the last statement knows).
    bool isConnected() const { return m_connected.load(); }
    // The server in use ("host:port"), or the one the next attempt starts with while the
    // connection is down. Takes the handle lock.
    std::string serverInUse();
    // The status of a failed call on the handle, from the client's error number and text:
    // NotConnected for a lost connection, Refused for an error of the server's, else Failed.
    static TakStatus statusOf(unsigned int err, const std::string& error);
    // What a statement does, for the logs, without any of its values: its verb and, where the
    // statement names one before any value, its table ("replace into asset_auth_record",
    // "select from asset_auth_record", "update asset_auth_record", "select"); "-" for a text
    // that starts with no verb.
    static std::string statementKind(std::string_view sql);
    size_t queuedTaskCount() { return m_queue.size(); }
    // The server's max_allowed_packet, read at every connect: no statement or prepared
    // execution larger than this reaches the server. 0 until known.
    uint64_t maxAllowedPacket() const { return m_maxAllowedPacket.load(); }

    // The bound on queued bytes (no bound until set), and the queued bytes against it: see
    // TakDbTaskQueue. fn must be quick and must not call into this connection.
    void setMaxQueuedBytes(uint64_t bytes) { m_queue.setMaxQueuedBytes(bytes); }
    uint64_t queuedBytes() const { return m_queue.queuedBytes(); }
    bool overQueuedLimit() const { return m_queue.overQueuedLimit(); }
    void whenBelowQueuedLimit(std::function<void()> fn) {
        m_queue.whenBelowQueuedLimit(std::move(fn));
    }

private:
    friend class TakDbPreStatement;

    using Task = TakDbTaskQueue::Task;
    enum class EGate { Run, Quiet, Down };
    enum class EAfterFailure { Report, Retry, Quiet };

    // All of these require m_dbMutex held.
    // Takes settings and their list of servers (starting with the first).
    void useSettings(const STDbSettings& settings);
    // (Re)opens the handle on the first server of the list, from the one in use, that takes
    // it: Ok, Failed or Refused as connect(), with the client's error texts.
    TakStatus openHandle(bool* charsetRefused);
    // (Re)opens the handle on one server.
    TakStatus openOn(const STDbServer& server, bool* charsetRefused);
    // On a Galera node: refuses one that is not ready and makes the session's reads wait for
    // what the cluster committed before them. Ok on any other server.
    TakStatus joinClusterReads();
    // One reconnect attempt; logs the recovery on success.
    bool reconnectLocked();
    // The connection is gone: log it (once per loss) and, inside a worker task, mark the task.
    void markLost(const char* error);
    // The server rolled the running task's transaction back to resolve a conflict: whatever
    // the task wrote before is gone, so the task is marked to run again whole (its later
    // statements fail quietly). Outside a worker task: false, nothing marked.
    bool markConflict();
    // Before a statement. Inside a worker task: Quiet (fail without logging) when the
    // connection is already known to be gone. Elsewhere a gone connection is reopened first
    // (one attempt, recorded in *reconnected): Down when that failed.
    EGate beforeStatement(bool* reconnected);
    // After a failed statement with client error err: retry it (a direct call whose connection
    // was just reopened), fail quietly (a worker task that will be rerun) or report it.
    EAfterFailure afterFailure(unsigned int err, const char* error, bool* reconnected);
    // Before a direct statement: Ok when it may run; NotConnected for a lost task's statement,
    // or while the server is still down (logged as a failed query of sql).
    TakStatus gateOpen(bool* reconnected, const std::string& sql);
    // The call on the handle that failed.
    enum class ECall { Query, StoreResult, Commit };
    // After a failed call on the handle: what to do next; logs the call's failure with the
    // error and sql at ERROR when the failure is to be reported. *status receives the failure.
    EAfterFailure failed(ECall call, const std::string& sql, bool* reconnected, TakStatus* status);
    void noteCommit();
    bool inTask() const;
    // Whether a commit now is left to the running batch's transaction (inside a batched task).
    bool commitDeferred() const;
    // The connection whose task this thread runs, or null.
    static TakDbConn* currentTaskConn();
    // The client's latest error text.
    std::string lastError();
    // The record of a failed statement (see STDbFailure), under the handle lock; and the DEBUG
    // record of the statement's text itself, cut and escaped.
    STDbFailure failure(std::string_view sql, unsigned int err, std::string_view error) const;
    static void logFailedStatement(std::string_view sql);
    // Reads the server's max_allowed_packet on a fresh connection.
    void readMaxAllowedPacket();
    // A statement of this many bytes failed: when it was larger than the server takes, the
    // running task is marked as refused (the server may have dropped the connection before
    // its error reached us, so the error code alone does not tell).
    void noteFailedPacket(uint64_t bytes);

    static bool isLossError(unsigned int err);
    static bool isPacketTooLarge(unsigned int err);
    // A deadlock, or a write set a Galera cluster did not certify: the server has rolled back
    // the whole transaction.
    static bool isConflict(unsigned int err);
    // Whether err means the connection is gone: a client or server loss (isLossError), or, from
    // a Galera node, ER_UNKNOWN_COM_ERROR: the node has left the cluster's primary component (or
    // not joined it yet) and refuses every statement however long the connection stays open.
    // Every failure of this connection and its statements is told apart by this.
    bool lostConnection(unsigned int err) const;
    // statusOf, with lostConnection's view of a loss.
    TakStatus failureStatus(unsigned int err, const std::string& error) const;

    // After the conflictsInARow-th conflict of a task in a row: waits before its rerun (see the
    // class comment). False when the task is to be dropped: kMaxConflictReruns reached, or the
    // stop's deadline passed meanwhile.
    bool waitAfterConflict(int conflictsInARow);

    void startWorker();
    // A task handed this connection, as the queue runs it.
    std::function<void()> onThis(std::function<void(TakDbConn&)> task);
    // The worker's side (TakDbTaskQueue::IRunner), on the worker thread.
    // Runs one task to its end (waiting for the server, rerunning after a loss). NotRun when
    // the stop deadline passed while waiting for the server.
    TakDbTaskQueue::EOutcome runTask(Task& task) override;
    // Runs tasks taken together in one transaction (see TakDbTransaction); one that cannot be
    // had that way runs again one task at a time.
    void runBatch(std::vector<Task>& tasks,
                  std::vector<TakDbTaskQueue::EOutcome>& outcomes) override;
    // How one transaction over tasks ended: as runTask's outcomes, or Split (several tasks that
    // the server refused, or that lost the connection kMaxTaskAttempts times: to run alone).
    enum class ETransactionEnd { Done, Dropped, NotRun, Split };
    ETransactionEnd runTransaction(Task* tasks, size_t count);
    // Runs one task's function under its peer, logging what it throws.
    static void runGuarded(Task& task);
    // What happened to the task (or batch) that just ran, read and cleared for the next one
    // (m_dbMutex held).
    struct STRunFlags {
        bool lost = false;
        bool refused = false;
        bool conflict = false;
    };
    STRunFlags takeRunFlags();
    // A task given up (too large for the server, or losing its connection every time): counted
    // and logged with its peer.
    void reportDropped(const Task& task, bool refused, int attempts);
    // Waits, without the handle lock, until the connection is open; false when the stop
    // deadline passed first.
    bool waitForConnection();
    // The commit of a batch's transaction, inside the task scope: true once durable; a lost
    // connection or a conflict marks the batch to run again, anything else is logged.
    bool commitTransaction();
    // Idle worker: one background reconnect attempt when it is due, or a ping when the
    // connection has been idle for kPingInterval.
    void idle() override;
    void afterTask() override;
    void pingIfIdle();

    std::recursive_mutex m_dbMutex;  // the handle lock
    MYSQL* m_mysql = nullptr;        // guarded by m_dbMutex; &m_handle once initialised
    std::string m_dbName;

    const std::string m_charset;
    STDbSettings m_settings;                // guarded by m_dbMutex
    std::vector<STDbServer> m_servers;      // guarded by m_dbMutex: m_settings.serverList()
    size_t m_server = 0;                    // guarded by m_dbMutex: the one in use or tried next
    std::vector<bool> m_unreachableLogged;  // guarded by m_dbMutex: per server, since the last open
    bool m_galera = false;                  // guarded by m_dbMutex: the server is a Galera node
    MYSQL m_handle{};                       // guarded by m_dbMutex
    std::atomic<bool> m_connected{false};   // written under m_dbMutex
    std::atomic<uint64_t> m_generation{0};  // successful connects so far; written under m_dbMutex
    std::atomic<uint64_t> m_maxAllowedPacket{0};  // written under m_dbMutex
    bool m_taskLost = false;                      // guarded by m_dbMutex: the running task lost it
    bool m_taskRefused = false;   // guarded by m_dbMutex: the server refused a packet of the task
    bool m_taskConflict = false;  // guarded by m_dbMutex: the server rolled the task back
    int m_taskCommits = 0;        // guarded by m_dbMutex: commits of the running task
    std::string m_taskLabel;      // guarded by m_dbMutex: the running task's label
    // guarded by m_dbMutex: the transaction of the running batch, or null
    TakDbTransaction* m_transaction = nullptr;
    bool m_lossReported = false;  // guarded by m_dbMutex: a loss or failed connect was logged
    std::chrono::steady_clock::time_point m_lostSince;  // guarded by m_dbMutex

    // Worker-only back-off and ping state.
    std::chrono::milliseconds m_backoff{0};
    std::chrono::steady_clock::time_point m_nextAttempt;
    std::chrono::steady_clock::time_point m_nextPing;

    TakDbFigures& m_figures;

    // A handle that never connects, used only for escaping (so that escaping needs neither the
    // handle lock nor an open connection).
    TakMutex m_escapeMutex;
    MYSQL m_escapeHandle TAK_GUARDED_BY(m_escapeMutex){};
    bool m_escapeReady TAK_GUARDED_BY(m_escapeMutex) = false;

    // Last, so that it is destroyed first: a worker still running stops before the members it
    // uses go.
    TakDbTaskQueue m_queue;
};
