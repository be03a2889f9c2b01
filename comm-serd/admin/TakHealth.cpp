/*
 * Collects the daemon's current problems as one text line each, read from process-wide figures:
 * the two listener gauges of TakMetrics, the spool state of TakSpoolFigures and, for each named
 * database, its connection state in TakDbFigures. An empty list means nothing was found wrong.
 */
#include "comm-serd/admin/TakHealth.h"

#include "comm-serd/base/TakMetrics.h"
#include "comm-serd/db/TakDbFigures.h"
#include "comm-serd/spool/TakSpoolFigures.h"

STHealth STHealth::now(const std::vector<std::string>& databases) {
    TakMetrics& metrics = TakMetrics::instance();
    TakSpoolFigures& spool = TakSpoolFigures::instance();
    STHealth health;
    if (metrics.agentListenerUp.get() == 0) {
        health.problems.push_back("the agent listener is not listening");
    }
    if (metrics.consoleListenerUp.get() == 0) {
        health.problems.push_back("the console listener is not listening");
    }
    // A full disk takes precedence over the bound, so at most one spool line is reported even when
    // both flags are set.
    if (spool.diskFull.get() != 0) {
        health.problems.push_back(
            "the spool's disk refuses writes: uploads wait unanswered, their agents are held back");
    } else if (spool.overBound.get() != 0) {
        health.problems.push_back("the spool is at [Spool] MaxBytes (" +
                                  std::to_string(spool.pendingBytes.get()) +
                                  " bytes not yet stored): uploading agents are held back");
    }
    // One line per listed database that is not up; a name listed twice gives two lines.
    for (const std::string& name : databases) {
        if (!TakDbFigures::isUp(name)) {
            // Served through (uploads are answered once in the spool), but not as it should:
            // registrations and policy work wait, and a balancer should prefer another node.
            health.problems.push_back("database " + name +
                                   " is not connected: its work waits, uploads are kept in the "
                                   "spool (" +
                                   std::to_string(spool.pendingRecords.get()) + " records, " +
                                   std::to_string(spool.pendingBytes.get()) + " bytes)");
        }
    }
    return health;
}
