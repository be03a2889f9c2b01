#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "comm-serd/base/TakMetrics.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The business layer's figures: registrations and the device count, uploads per table and what
// was not stored, and the policy errors agents report.
struct TakBsFigures {
    using Counter = TakMetrics::Counter;
    using Gauge = TakMetrics::Gauge;

    // Why a line (or record) of an upload was not stored.
    enum ESkip : size_t {
        kSkipBadFirstItem,  // the first item is not a 64-bit decimal number
        kSkipTooFewItems,   // fewer items than the upload's first line
        kSkipTooLarge,      // larger than the server's max_allowed_packet
        kSkipNoItems,       // the upload's first line has no item: every line is skipped
        kSkipReasons
    };

    // Uploads of one table.
    struct STTableFigures {
        Counter uploads;     // uploads taken for storing
        Counter resets;      // resets taken
        Counter rowsStored;  // rows committed
        std::array<Counter, kSkipReasons> linesSkipped;
    };

    static TakBsFigures& instance();

    Gauge sessionsRegistered;  // sessions whose device is registered and admitted
    Counter registrationsAdmitted;
    Counter registrationsHeld;           // a new device held for approval: [Limits] NewDevices
    Counter registrationsRevoked;        // refused: not authorized (revoked, or not yet approved)
    Counter registrationsOverLimit;      // refused: [Limits] DeviceLimit reached
    Counter registrationsOverRate;       // refused: [Limits] NewDevicesPerMinute reached
    Counter registrationsMacsRefused;    // refused: [Limits] MacsPerSession reached
    Counter registrationsMerged;         // joined a registration of the same MAC still queued
    Gauge devicesAuthorized;             // authorized devices in the registry, as last counted
    Gauge deviceLimit;                   // [Limits] DeviceLimit
    Counter uploadsForeignMac;           // dropped: the MAC is not the session's device
    Counter uploadsUnknownType;          // dropped: the type has no table
    Counter uploadsNoDatabase;           // dropped: no connection to the database
    Counter resetsMerged;                // resets that joined the same reset just before them
    Counter policyAgentErrors;           // errors agents reported for pushed policies
    TakMetrics::Histogram registration;  // a registration's receipt to its row written
    // The registrations each committed transaction of the security connection carried.
    TakMetrics::CountHistogram registrationsPerTransaction;
    // A connection's accept to its first registration committed (the handshake included).
    TakMetrics::Histogram connectionToRegistration;
    TakMetrics::Histogram uploadAnswer;  // an upload's receipt to its answer
    // [Cluster]: the nodes as this node's latest heartbeat saw them (itself among the live), and
    // the devices this node set offline for the dead nodes it reaped.
    Gauge clusterNodesLive;
    Gauge clusterNodesDead;
    Counter clusterReapedRows;

    // The figures of a table, made on first use.
    STTableFigures& table(const std::string& name);

    // Sums over the tables.
    struct STTotals {
        uint64_t uploads = 0;
        uint64_t rowsStored = 0;
        uint64_t linesSkipped = 0;
    };
    STTotals totals();

private:
    TakBsFigures();
    void render(TakMetricsText& out);

    TakMutex m_mutex;  // guards the map (not the figures)
    std::map<std::string, std::unique_ptr<STTableFigures>> m_tables TAK_GUARDED_BY(m_mutex);
};
