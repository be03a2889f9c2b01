#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tak.HostInfo.pb.h"
#include "comm-serd/business/TakDeviceCensus.h"
#include "comm-serd/session/TakBaseSession.h"

class TakDbConn;

// The console's operations on one host: the query of its figures, asked of its agent, and its
// authorization, written to the registry (a revoke closes every session of the host).
// Stateless apart from what it is given; any thread (the console's).
class TakHostControl {
public:
    using Connection = std::function<std::shared_ptr<TakDbConn>()>;
    using SessionsWithMac = std::function<std::vector<std::shared_ptr<TakBaseSession>>(
        const std::vector<std::string>&)>;

    TakHostControl(Connection connection, SessionsWithMac sessionsWithMac,
                   std::shared_ptr<TakDeviceCensus> census);

    // Asks the first session of mac for its host's figures and waits up to one second for the
    // answer (out stays empty without one). Always true, as the console expects.
    bool synGetHostInfo(const std::string& mac, Tak::HostInfo::ResourceInfoAsr& out);
    // Sets the host's authorization once it is durable; false for an unknown host or a failure.
    bool hostAuth(const std::string& mac, bool auth);

private:
    const Connection m_connection;
    const SessionsWithMac m_sessionsWithMac;
    const std::shared_ptr<TakDeviceCensus> m_census;
};
