#include "comm-serd/base/TakMetrics.h"

#include <algorithm>

#include "comm-serd/base/TakMetricsText.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"

namespace {

const char* const kSkipReasonNames[TakMetrics::kSkipReasons] = {"bad_first_item", "too_few_items",
                                                                "too_large", "no_items"};

}  // namespace

TakMetrics& TakMetrics::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakMetrics& metrics = *new TakMetrics;
    return metrics;
}

TakMetrics::TakMetrics() : m_start(std::chrono::system_clock::now()) {}

void TakMetrics::Histogram::observe(uint64_t micros) {
    size_t i = 0;
    while (i < kBoundsMicros.size() && micros > kBoundsMicros[i]) ++i;
    buckets[i].add();
    count.add();
    sumMicros.add(micros);
}

TakMetrics::STTableFigures& TakMetrics::table(const std::string& name) {
    TakLockGuard lock(m_mutex);
    auto& slot = m_tables[name];
    if (!slot) slot = std::make_unique<STTableFigures>();
    return *slot;
}

TakMetrics::STDbFigures& TakMetrics::database(const std::string& name) {
    TakLockGuard lock(m_mutex);
    auto& slot = m_databases[name];
    if (!slot) slot = std::make_unique<STDbFigures>();
    return *slot;
}

std::string TakMetrics::render() {
    TakMetricsText out;
    auto const since = std::chrono::duration_cast<std::chrono::seconds>(m_start.time_since_epoch());
    out.gauge("commserd_start_time_seconds", "When the daemon started, in seconds since the epoch.",
              since.count());
    out.gauge("commserd_listener_up", "1 while the listener takes connections.",
              agentListenerUp.get(), {{"listener", "agents"}});
    out.gauge("commserd_listener_up", "1 while the listener takes connections.",
              consoleListenerUp.get(), {{"listener", "console"}});

    const char* const sessionsHelp = "Agent sessions now, by how far they got.";
    out.gauge("commserd_sessions", sessionsHelp, sessionsConnected.get(), {{"state", "connected"}});
    out.gauge("commserd_sessions", sessionsHelp, sessionsKeyExchanged.get(),
              {{"state", "key_exchanged"}});
    out.gauge("commserd_sessions", sessionsHelp, sessionsRegistered.get(),
              {{"state", "registered"}});
    out.counter("commserd_connections_total", "Agent connections accepted.",
                connectionsAccepted.get());
    out.counter("commserd_handshakes_total", "Key exchanges completed.", handshakes.get());
    const char* const failuresHelp = "Key exchanges that failed, by reason.";
    out.counter("commserd_handshake_failures_total", failuresHelp, handshakeTimeouts.get(),
                {{"reason", "timeout"}});
    out.counter("commserd_handshake_failures_total", failuresHelp, handshakeBadAnswers.get(),
                {{"reason", "bad_answer"}});
    out.counter("commserd_handshake_failures_total", failuresHelp, keyOffersFailed.get(),
                {{"reason", "no_key_offer"}});
    out.counter("commserd_frames_total", "Frames received from and sent to agents.", framesIn.get(),
                {{"direction", "in"}});
    out.counter("commserd_frames_total", "Frames received from and sent to agents.",
                framesOut.get(), {{"direction", "out"}});
    out.counter("commserd_bytes_total", "Bytes received from and sent to agents.", bytesIn.get(),
                {{"direction", "in"}});
    out.counter("commserd_bytes_total", "Bytes received from and sent to agents.", bytesOut.get(),
                {{"direction", "out"}});
    const char* const refusedHelp = "Frames from agents that were refused, by reason.";
    out.counter("commserd_frames_refused_total", refusedHelp, framesTooLarge.get(),
                {{"reason", "too_large"}});
    out.counter("commserd_frames_refused_total", refusedHelp, framesUndecryptable.get(),
                {{"reason", "undecryptable"}});
    out.counter("commserd_frames_refused_total", refusedHelp, framesTimedOut.get(),
                {{"reason", "timeout"}});
    out.gauge("commserd_partial_frame_bytes",
              "Memory held by frames whose body has not arrived in full, all sessions.",
              partialFrameBytes.get());
    out.gauge("commserd_partial_frame_paused_sessions",
              "Sessions whose reading is paused because incomplete frames are at [Limits] "
              "MaxPartialFrameBytes.",
              partialFramesPaused.get());
    out.counter("commserd_partial_frame_pauses_total",
                "Times a session's reading was paused for [Limits] MaxPartialFrameBytes.",
                partialFramePauses.get());

    const char* const registrationsHelp = "Device registrations, by outcome.";
    out.counter("commserd_registrations_total", registrationsHelp, registrationsAdmitted.get(),
                {{"outcome", "admitted"}});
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
    out.gauge("commserd_devices_authorized",
              "Authorized devices in the registry, as last counted (at most 10 s old).",
              devicesAuthorized.get());
    out.gauge("commserd_device_limit", "Authorized devices at most ([Limits] DeviceLimit).",
              deviceLimit.get());

    {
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
            for (size_t r = 0; r < kSkipReasons; ++r) {
                out.counter("commserd_lines_skipped_total",
                            "Upload lines and records not stored, per table and reason.",
                            t->linesSkipped[r].get(),
                            {{"table", name}, {"reason", kSkipReasonNames[r]}});
            }
        }
    }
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

    {
        TakLockGuard lock(m_mutex);
        for (const auto& [name, d] : m_databases) {
            out.gauge("commserd_db_up", "1 while the database connection is open.", d->up.get(),
                      {{"database", name}});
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
    }

    out.gauge("commserd_spool_pending_records",
              "Uploads and resets kept in the spool and not yet stored in the database.",
              spoolPendingRecords.get());
    out.gauge("commserd_spool_pending_bytes", "Bytes of the spool's records not yet stored.",
              spoolPendingBytes.get());
    int64_t const oldest = spoolOldestPendingMicros.get();
    int64_t const nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    out.gauge("commserd_spool_oldest_pending_seconds",
              "Age of the oldest record in the spool not yet stored (0: none).",
              oldest == 0 ? 0 : std::max<int64_t>(0, (nowMicros - oldest) / 1000000));
    out.gauge("commserd_spool_disk_full",
              "1 while the spool's disk refuses writes (uploads wait unanswered).",
              spoolDiskFull.get());
    out.gauge("commserd_spool_over_bound",
              "1 while the spool's bytes not yet stored are at [Spool] MaxBytes (uploading agents "
              "are held back).",
              spoolOverBound.get());
    out.counter("commserd_spool_appended_total", "Uploads and resets appended to the spool.",
                spoolAppended.get());
    out.counter("commserd_spool_replayed_total",
                "Records found in the spool at start, to be stored.", spoolReplayed.get());
    out.counter("commserd_spool_quarantined_total",
                "Damaged stretches and refused records moved to the spool's quarantine.",
                spoolQuarantined.get());
    {
        std::vector<uint64_t> buckets;
        for (const auto& bucket : spoolFsync.buckets) buckets.push_back(bucket.get());
        out.histogram(
            "commserd_spool_fsync_seconds",
            "Time of one fdatasync of the spool (one per group of records).",
            std::vector<uint64_t>(Histogram::kBoundsMicros.begin(), Histogram::kBoundsMicros.end()),
            buckets, spoolFsync.sumMicros.get());
    }
    out.counter("commserd_policy_passes_total", "Policy passes (console notifyPolicy calls).",
                policyPasses.get());
    out.counter("commserd_policy_passes_merged_total",
                "Policy pass requests (console notifyPolicy calls) that joined a pass already "
                "asked for and not yet started.",
                policyPassesMerged.get());
    const char* const rowsHelp = "Pending policy rows a pass handled, by outcome.";
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsSent.get(),
                {{"outcome", "sent"}});
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsNoSession.get(),
                {{"outcome", "no_session"}});
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsNoHost.get(),
                {{"outcome", "no_host"}});
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsInvalid.get(),
                {{"outcome", "invalid"}});
    out.counter("commserd_policy_agent_errors_total", "Errors agents reported for pushed policies.",
                policyAgentErrors.get());
    out.counter(
        "commserd_policy_errors_refused_total",
        "Policy errors from agents dropped: they answered no policy pushed to that session.",
        policyErrorsRefused.get());
    out.counter("commserd_host_queries_total", "Host queries (console getDeviceHostInfo).",
                hostQueries.get());
    out.counter("commserd_host_query_timeouts_total",
                "Host queries that got no answer within one second.", hostQueryTimeouts.get());

    out.gauge("commserd_admin_connections", "Connections to this endpoint being served now.",
              adminConnections.get());
    const char* const adminDroppedHelp =
        "Connections to this endpoint closed unanswered, by reason: their address already had "
        "the most it may have open (peer_limit), or their request was not complete by its "
        "deadline (deadline).";
    out.counter("commserd_admin_connections_dropped_total", adminDroppedHelp,
                adminConnectionsRefused.get(), {{"reason", "peer_limit"}});
    out.counter("commserd_admin_connections_dropped_total", adminDroppedHelp,
                adminRequestsExpired.get(), {{"reason", "deadline"}});

    auto const& log = TakNanolog::logCounters;
    out.counter("commserd_log_records_written_total", "Log records written to the log file.",
                log.written.load(std::memory_order_relaxed));
    out.counter("commserd_log_echo_dropped_total",
                "Log records the console echo (standard output) could not print.",
                log.echoDropped.load(std::memory_order_relaxed));
    out.counter("commserd_log_records_dropped_total",
                "Log records dropped because the log file could not be written (disk full).",
                log.fileDropped.load(std::memory_order_relaxed));
    out.counter("commserd_log_records_total", "ERROR and WARN log records.",
                log.errors.load(std::memory_order_relaxed), {{"level", "error"}});
    out.counter("commserd_log_records_total", "ERROR and WARN log records.",
                log.warnings.load(std::memory_order_relaxed), {{"level", "warn"}});
    out.counter("commserd_log_records_suppressed_total",
                "ERROR and WARN log records not written: over their peer's limit per minute.",
                log.suppressed.load(std::memory_order_relaxed));
    return out.text();
}

TakMetrics::STHealth TakMetrics::health(const std::vector<std::string>& databases) {
    STHealth health;
    for (const std::string& name : databases) {
        bool up = false;
        {
            TakLockGuard lock(m_mutex);
            auto it = m_databases.find(name);
            up = it != m_databases.end() && it->second->up.get() != 0;
        }
        if (!up) {
            health.notes.push_back("database " + name +
                                   " is not connected: its work waits, uploads are kept in the "
                                   "spool (" +
                                   std::to_string(spoolPendingRecords.get()) + " records, " +
                                   std::to_string(spoolPendingBytes.get()) + " bytes)");
        }
    }
    if (agentListenerUp.get() == 0)
        health.problems.push_back("the agent listener is not listening");
    if (consoleListenerUp.get() == 0) {
        health.problems.push_back("the console listener is not listening");
    }
    if (spoolDiskFull.get() != 0) {
        health.problems.push_back(
            "the spool's disk refuses writes: uploads wait unanswered, their agents are held back");
    } else if (spoolOverBound.get() != 0) {
        health.problems.push_back("the spool is at [Spool] MaxBytes (" +
                                  std::to_string(spoolPendingBytes.get()) +
                                  " bytes not yet stored): uploading agents are held back");
    }
    return health;
}

TakMetrics::STActivity TakMetrics::activity() {
    STActivity a;
    a.sessions = sessionsConnected.get();
    a.registered = sessionsRegistered.get();
    a.connections = connectionsAccepted.get();
    a.errors = TakNanolog::logCounters.errors.load(std::memory_order_relaxed);
    a.warnings = TakNanolog::logCounters.warnings.load(std::memory_order_relaxed);
    TakLockGuard lock(m_mutex);
    for (const auto& [name, t] : m_tables) {
        a.uploads += t->uploads.get();
        a.rowsStored += t->rowsStored.get();
        for (const auto& skipped : t->linesSkipped) a.linesSkipped += skipped.get();
    }
    for (const auto& [name, d] : m_databases) a.queuedTasks += d->queuedTasks.get();
    a.spoolRecords = spoolPendingRecords.get();
    a.spoolBytes = spoolPendingBytes.get();
    return a;
}
