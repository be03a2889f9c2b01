/*
 * Keeps one set of figures per database in a process-wide registry keyed by database name, and
 * renders them for the metrics page. Every static function of TakDbFigures goes through the single
 * Registry. of() creates a database's entry on first request, while isUp() and queuedTasksOfAll()
 * only read entries that already exist. The registry's mutex guards the map alone: the gauges and
 * counters are read and written without it, and the server text has its own mutex. Rendering
 * writes each metric family for every database before starting the next family, so each family's
 * lines stay together.
 */
#include "comm-serd/db/TakDbFigures.h"

#include "common/TakLockGuard.h"

namespace {

class Registry {
public:
    static Registry& instance() {
        // Never destroyed: the threads that count may outlive every other static.
        static Registry& registry = *new Registry;
        // Because the registry is never destroyed, the references returned by of() and the this
        // captured by the metrics callback stay valid until the process ends.
        return registry;
    }

    TakDbFigures& of(const std::string& name) {
        TakLockGuard lock(m_mutex);
        // operator[] inserts an empty pointer for a new name, and the next line fills it. Entries
        // are never erased and map nodes do not move, so the returned reference stays valid after
        // the lock is released.
        auto& slot = m_databases[name];
        if (!slot) slot = std::make_unique<TakDbFigures>();
        return *slot;
    }

    bool isUp(const std::string& name) {
        TakLockGuard lock(m_mutex);
        auto it = m_databases.find(name);
        // A name never passed to of() gives false without creating an entry, so asking does not
        // make the database appear in /metrics.
        return it != m_databases.end() && it->second->up.get() != 0;
    }

    int64_t queuedTasks() {
        TakLockGuard lock(m_mutex);
        int64_t n = 0;
        // Sums the gauge of every database under the map lock, so a database being added cannot be
        // skipped or counted twice; each gauge is read once, without further locking.
        for (const auto& [name, d] : m_databases) n += d->queuedTasks.get();
        return n;
    }

private:
    Registry() {
        // The callback runs later, whenever the metrics text is built; rank kRankDatabases is
        // passed to TakMetrics::declare with it.
        TakMetrics::instance().declare(TakMetrics::kRankDatabases,
                                       [this](TakMetricsText& out) { render(out); });
    }

    void render(TakMetricsText& out) {
        TakLockGuard lock(m_mutex);
        for (const auto& [name, d] : m_databases) {
            out.gauge("commserd_db_up", "1 while the database connection is open.", d->up.get(),
                      {{"database", name}});
        }
        for (const auto& [name, d] : m_databases) {
            // The copy is taken under the figures' own server mutex, so a concurrent setServer()
            // cannot change the text while it is being read.
            std::string server = d->server();
            // A database whose server was never set is left out of this family only; it still
            // appears in every other family.
            if (server.empty()) continue;
            out.gauge("commserd_db_server",
                      "The database server a connection uses (1 while connected; 0 while the "
                      "connection is down, with the server it used last).",
                      d->up.get(), {{"database", name}, {"server", std::move(server)}});
        }
        for (const auto& [name, d] : m_databases) {
            out.gauge("commserd_db_queued_tasks", "Tasks waiting for the connection's worker.",
                      d->queuedTasks.get(), {{"database", name}});
        }
        for (const auto& [name, d] : m_databases) {
            out.gauge("commserd_db_queued_bytes", "Bytes of the tasks queued or running.",
                      d->queuedBytes.get(), {{"database", name}});
        }
        for (const auto& [name, d] : m_databases) {
            out.counter("commserd_db_reconnects_total", "Connections reopened after a loss.",
                        d->reconnects.get(), {{"database", name}});
        }
        for (const auto& [name, d] : m_databases) {
            out.counter("commserd_db_task_reruns_total",
                        "Tasks run again after they lost the connection.", d->taskReruns.get(),
                        {{"database", name}});
        }
        for (const auto& [name, d] : m_databases) {
            out.counter("commserd_db_tasks_dropped_total",
                        "Tasks dropped unwritten (refused, failing every time, or left at stop).",
                        d->tasksDropped.get(), {{"database", name}});
        }
        for (const auto& [name, d] : m_databases) {
            // The histogram writes its own lines, with the same database label as the families
            // above.
            d->taskSeconds.render(out, "commserd_db_task_seconds",
                                  "Time of a task from queued to done (run, or given up).",
                                  {{"database", name}});
        }
    }

    TakMutex m_mutex;  // guards the map (not the figures)
    std::map<std::string, std::unique_ptr<TakDbFigures>> m_databases TAK_GUARDED_BY(m_mutex);
};

// Declared when the program starts, so that /metrics shows the family before a connection.
[[maybe_unused]] const bool kDeclared = (Registry::instance(), true);

}  // namespace

void TakDbFigures::setServer(std::string server) {
    // render() reads the server under this mutex while another thread may be setting it; the
    // registry's map lock does not cover it.
    TakLockGuard lock(m_serverMutex);
    m_server = std::move(server);
}

std::string TakDbFigures::server() {
    TakLockGuard lock(m_serverMutex);
    return m_server;
}

TakDbFigures& TakDbFigures::of(const std::string& name) { return Registry::instance().of(name); }

bool TakDbFigures::isUp(const std::string& name) { return Registry::instance().isUp(name); }

int64_t TakDbFigures::queuedTasksOfAll() { return Registry::instance().queuedTasks(); }
