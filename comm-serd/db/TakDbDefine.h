#pragma once

#include <cstdint>
#include <string>

// Connection settings of the MySQL server.
struct STDbSettings {
    std::string host;
    unsigned int port = 0;
    std::string user;
    std::string password;
};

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
