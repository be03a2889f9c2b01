#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/business/TakDeviceStore.h"

class TakDbConn;

// Reads the device registry for an operator (the admin endpoint's /devices), on the security
// connection the daemon already has.
//
// Page by page: each page (kPageRows rows, by MAC address) is a short task of the connection's
// worker, queued once the page before it has arrived, so that registrations queued meanwhile run
// between the pages and the handle lock is never held longer than one page's query. The caller's
// thread waits for each page and hands it to its sink, holding no lock (the sink may take as long
// as it likes, the worker goes on with other work). What is held in memory at a time is the page
// and whatever the sink keeps.
//
// Bounded in time: a page that has not arrived by the deadline ends the read (its task, when it
// runs later, reads nothing). The listing is not one snapshot: a row that changes while it is
// read shows as its page saw it.
class TakDeviceInventory {
public:
    using Clock = std::chrono::steady_clock;
    using Entry = TakDeviceStore::STDeviceEntry;
    using Filter = TakDeviceStore::STDeviceFilter;
    using PageSink = std::function<void(const std::vector<Entry>&)>;

    static constexpr size_t kPageRows = 1000;

    enum class EOutcome {
        Done,          // every row was handed to the sink
        NotConnected,  // the connection is not open (or was lost during the read)
        Stopping,      // the connection takes no more work: the daemon stops
        TimedOut,      // a page had not arrived by the deadline
        Failed,        // the server refused a page's query (logged)
    };
    struct STRead {
        EOutcome outcome = EOutcome::Done;
        uint64_t rows = 0;   // rows handed to the sink
        std::string reason;  // why it did not end Done, for an operator
    };

    // Hands every row that passes the filter, in pages of at most pageRows, to sink on the
    // calling thread. conn may be null (no connection: NotConnected).
    static STRead read(const std::shared_ptr<TakDbConn>& conn, const Filter& filter,
                       Clock::time_point deadline, const PageSink& sink,
                       size_t pageRows = kPageRows);
};
