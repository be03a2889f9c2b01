#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/TakDaemonProcess.h"

// The console port's TLS files of a test, made in dir as an operator makes them (tak-keygen
// console-ca): ca.crt, server.crt/.key, console.crt/.key; and the certificates a daemon must
// refuse: expired.crt/.key (a console certificate of the same CA whose validity ended yesterday)
// and other/ (a second CA's files, console.crt/.key among them).
class TakTestTls {
public:
    explicit TakTestTls(std::filesystem::path dir);

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // dir / name, as text.
    std::string file(const std::string& name) const { return (m_dir / name).string(); }
    // [Rpc] TlsCert, TlsKey and TlsClientCa for a daemon that takes them.
    std::vector<TakDaemonProcess::ConfigValue> daemonConfig() const;

private:
    std::filesystem::path m_dir;
    std::string m_error;
};
