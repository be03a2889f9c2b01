/*
 * Keeps one process-wide set of business counters, gauges and histograms, and writes them as
 * metrics text whenever TakMetrics renders. The first call to instance() builds the object, and
 * its constructor registers render with TakMetrics; kDeclared makes that call at start-up. table()
 * creates per-table figures lazily in a map. The mutex guards only that map, not the counters, so
 * callers keep the reference table() returns and count without the lock. totals() and render()
 * walk the same map under the lock.
 */
#include "comm-serd/business/TakBsFigures.h"

#include "common/TakLockGuard.h"

namespace {

// Declared when the program starts, so that /metrics shows them before the first registration.
[[maybe_unused]] const bool kDeclared = (TakBsFigures::instance(), true);

// Indexed by ESkip, so the order must match the enum. The array is sized kSkipReasons, so a reason
// added to the enum without a name here leaves a null entry.
const char* const kSkipReasonNames[TakBsFigures::kSkipReasons] = {"bad_first_item", "too_few_items",
                                                                  "too_large", "no_items"};

}  // namespace

// A function-local static: the first caller builds it, and C++ runs that initialization once even
// when threads race.
TakBsFigures& TakBsFigures::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakBsFigures& figures = *new TakBsFigures;
    return figures;
}

TakBsFigures::TakBsFigures() {
    // The callback keeps this for the life of the process, which holds because instance() never
    // deletes the object.
    TakMetrics::instance().declare(TakMetrics::kRankBusiness,
                                   [this](TakMetricsText& out) { render(out); });
}

TakBsFigures::STTableFigures& TakBsFigures::table(const std::string& name) {
    TakLockGuard lock(m_mutex);
    // operator[] inserts an empty pointer for a new name, which is then filled. A table's figures
    // are made once and keep their address as the map grows, so a returned reference stays usable
    // after the lock is released.
    auto& slot = m_tables[name];
    if (!slot) slot = std::make_unique<STTableFigures>();
    return *slot;
}

TakBsFigures::STTotals TakBsFigures::totals() {
    STTotals t;
    TakLockGuard lock(m_mutex);
    // The counters may still move while they are summed, so the totals are not one snapshot across
    // tables; resets are left out. Example: a table with 3 uploads and skipped counts {1,0,2,0}
    // adds 3 to uploads and 3 to linesSkipped.
    for (const auto& [name, f] : m_tables) {
        t.uploads += f->uploads.get();
        t.rowsStored += f->rowsStored.get();
        for (const auto& skipped : f->linesSkipped) t.linesSkipped += skipped.get();
    }
    return t;
}

void TakBsFigures::render(TakMetricsText& out) {
    // One help text is shared by the six outcome lines, so the family carries the same HELP each
    // time.
    const char* const registrationsHelp = "Device registrations, by outcome.";
    out.counter("commserd_registrations_total", registrationsHelp, registrationsAdmitted.get(),
                {{"outcome", "admitted"}});
    out.counter("commserd_registrations_total", registrationsHelp, registrationsHeld.get(),
                {{"outcome", "held"}});
    out.counter("commserd_registrations_total", registrationsHelp, registrationsRevoked.get(),
                {{"outcome", "revoked"}});
    out.counter("commserd_registrations_total", registrationsHelp, registrationsOverLimit.get(),
                {{"outcome", "over_limit"}});
    out.counter("commserd_registrations_total", registrationsHelp, registrationsOverRate.get(),
                {{"outcome", "over_rate"}});
    out.counter("commserd_registrations_total", registrationsHelp, registrationsMacsRefused.get(),
                {{"outcome", "macs_per_session"}});
    out.counter("commserd_registrations_merged_total",
                "Registrations that joined a registration of the same MAC still queued for the "
                "same session.",
                registrationsMerged.get());
    registration.render(out, "commserd_registration_seconds",
                        "Time from a registration's receipt to its row written (committed).");
    registrationsPerTransaction.render(
        out, "commserd_registrations_per_transaction",
        "Registrations each committed transaction carried (those waiting together are written "
        "in one).");
    connectionToRegistration.render(
        out, "commserd_handshake_registration_seconds",
        "Time from an agent's connection to its first registration decided and stored.");
    out.gauge("commserd_devices_authorized",
              "Authorized devices in the registry, as last counted (at most 10 s old).",
              devicesAuthorized.get());
    out.gauge("commserd_device_limit", "Authorized devices at most ([Limits] DeviceLimit).",
              deviceLimit.get());

    {
        // The lock is held only while the per-table families are written. Each family gets its own
        // loop so that its lines for all tables stay together rather than being interleaved by
        // table.
        TakLockGuard lock(m_mutex);
        for (const auto& [name, t] : m_tables) {
            out.counter("commserd_uploads_total", "Uploads taken for storing, per table.",
                        t->uploads.get(), {{"table", name}});
        }
        for (const auto& [name, t] : m_tables) {
            out.counter("commserd_resets_total", "Resets (deletions of a host's rows) taken.",
                        t->resets.get(), {{"table", name}});
        }
        for (const auto& [name, t] : m_tables) {
            out.counter("commserd_rows_stored_total", "Rows stored (committed), per table.",
                        t->rowsStored.get(), {{"table", name}});
        }
        for (const auto& [name, t] : m_tables) {
            // One line per table and reason, so every reason shows even at zero: two tables give
            // eight lines.
            for (size_t r = 0; r < kSkipReasons; ++r) {
                out.counter("commserd_lines_skipped_total",
                            "Upload lines and records not stored, per table and reason.",
                            t->linesSkipped[r].get(),
                            {{"table", name}, {"reason", kSkipReasonNames[r]}});
            }
        }
    }
    uploadAnswer.render(out, "commserd_upload_answer_seconds",
                        "Time from an upload's receipt to its answer (kept in the spool, or "
                        "queued where there is none).");
    const char* const droppedHelp = "Uploads and resets dropped before storing, by reason.";
    out.counter("commserd_uploads_dropped_total", droppedHelp, uploadsForeignMac.get(),
                {{"reason", "foreign_mac"}});
    out.counter("commserd_uploads_dropped_total", droppedHelp, uploadsUnknownType.get(),
                {{"reason", "unknown_type"}});
    out.counter("commserd_uploads_dropped_total", droppedHelp, uploadsNoDatabase.get(),
                {{"reason", "no_database"}});
    out.counter("commserd_resets_merged_total",
                "Resets that joined the same reset of the same session just before them (nothing "
                "kept between them, the first not yet stored).",
                resetsMerged.get());
    const char* const nodesHelp =
        "Nodes of the cluster ([Cluster]) as this node's latest heartbeat saw them, this node "
        "among the live (0 and 0 without a cluster).";
    // The live count includes this node, as beat() counts it.
    out.gauge("commserd_cluster_nodes", nodesHelp, clusterNodesLive.get(), {{"state", "live"}});
    out.gauge("commserd_cluster_nodes", nodesHelp, clusterNodesDead.get(), {{"state", "dead"}});
    out.counter("commserd_cluster_reaped_rows_total",
                "Devices this node set offline because the node that held their sessions was "
                "dead.",
                clusterReapedRows.get());
}
