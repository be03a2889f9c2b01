#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One database server: a host name or address and its port.
struct STDbServer {
    std::string host;
    unsigned int port = 0;

    bool operator==(const STDbServer&) const = default;
    // "host:port" ("[v6]:port" for an IPv6 address), as the log and /metrics show it.
    std::string text() const;
};

// Connection settings of the MySQL server, or of the servers of a cluster that all hold the
// same data (the nodes of a Galera cluster): a connection uses one of them at a time and moves
// to the next in the list when it loses its server.
struct STDbSettings {
    std::string host;  // the first server
    unsigned int port = 0;
    std::string user;
    std::string password;
    // Every server, in the order they are tried; empty means host:port alone.
    std::vector<STDbServer> servers;

    // The servers in the order they are tried (host:port alone when servers is empty).
    std::vector<STDbServer> serverList() const;
};

// Reads the servers of [Database] Host: one entry, or several separated by commas. An entry is
// "host:port", "[v6 address]:port", or a host alone (a name, an IPv4 address, an IPv6 address
// with or without brackets) which takes defaultPort. White space around an entry is ignored.
// A value that is all white space is one server with an empty host, as the client library
// takes it (its local socket). On a mistake (an empty entry, a port that is not a whole number
// from 1 to 65535, white space inside an entry, a server listed twice) returns false and says
// what is wrong in *problem.
bool takParseDbServers(std::string_view value, unsigned int defaultPort,
                       std::vector<STDbServer>* servers, std::string* problem);

// Defaults of the [Database] keys of the configuration (config/config.ini), which gives the
// host, port, user and password actually used.
inline constexpr const char* kTakDbDefaultHost = "127.0.0.1";
inline constexpr unsigned int kTakDbDefaultPort = 3306;
inline constexpr const char* kTakDbDefaultUser = "tak";
inline constexpr const char* kTakDbDefaultPassword = "kertowan582";
// Default of [Limits] MaxQueuedBytes: the bound on the bytes of work queued per connection.
inline constexpr uint64_t kTakDbDefaultMaxQueuedBytes = 256ull * 1024 * 1024;

// Names and defaults of the two databases the server works on.
inline const std::string g_strDbUser = kTakDbDefaultUser;
inline const std::string g_strDbPasswd = kTakDbDefaultPassword;
inline const std::string g_strDbHost = kTakDbDefaultHost;
inline constexpr unsigned int g_nDbPort = kTakDbDefaultPort;

// Device registry and pending policies.
inline const std::string g_strSecurityDbName = "security_dev";
// Uploaded audit and system logs.
inline const std::string g_strAuditDbName = "auditEvent_dev";

// Character set of every connection, given before connecting.
inline constexpr const char* g_strDbCharset = "utf8mb4";
