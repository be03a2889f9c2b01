#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/TakDaemonProcess.h"

// A request to a running daemon's admin endpoint, as a monitor makes it.
struct TakAdminResponse {
    int status = 0;
    std::string body;
    std::string contentType;
};
// GET path; none when the endpoint does not answer within readSeconds.
std::optional<TakAdminResponse> takAdminGet(const TakDaemonProcess& daemon, const std::string& path,
                                            int readSeconds = 5);
// The value of one series of /metrics ("name" or "name{labels}" exactly as served), or none.
std::optional<double> takMetric(const TakDaemonProcess& daemon, const std::string& series);
// The metric families the operators' guide (docs/operating.md) lists in its table of figures,
// in its order.
std::vector<std::string> takDocumentedMetricFamilies();
