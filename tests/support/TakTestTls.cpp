/*
 * Builds a test's TLS files by running tak-keygen console-ca twice, into dir and into dir/other,
 * so two unrelated CAs exist. It then uses the first CA to issue a client certificate that has
 * already expired. Any failure ends construction early and leaves the reason in m_error, which
 * ok() checks.
 */
#include "support/TakTestTls.h"

#include "support/TakTestShell.h"
#include "tools/ca/TakConsoleCa.h"

TakTestTls::TakTestTls(std::filesystem::path dir) : m_dir(std::move(dir)) {
    std::string const keygen = std::string(TAK_BIN_DIR) + "/tak-keygen console-ca ";
    std::string out;
    for (const std::filesystem::path& where : {m_dir, m_dir / "other"}) {
        if (TakTestShell::run(keygen + TakTestShell::quote(where.string()), out, true) != 0) {
            m_error = "tak-keygen console-ca failed: " + out;
            return;
        }
    }
    TakConsoleCa::STIssued const ca{TakTestShell::readFile(file("ca.crt")),
                                    TakTestShell::readFile(file("ca.key"))};
    auto const expired =
        TakConsoleCa::issue(ca, TakConsoleCa::ELeaf::Client, "expired console", {},
                            {-std::chrono::hours(24 * 30), -std::chrono::hours(24)}, &m_error);
    // issue has already written its failure reason into m_error.
    if (!expired) return;
    TakTestShell::writeFile(file("expired.crt"), expired->certificatePem);
    TakTestShell::writeFile(file("expired.key"), expired->keyPem);
}

std::vector<TakDaemonProcess::ConfigValue> TakTestTls::daemonConfig() const {
    return {{"Rpc", "TlsCert", file("server.crt")},
            {"Rpc", "TlsKey", file("server.key")},
            {"Rpc", "TlsClientCa", file("ca.crt")}};
}
