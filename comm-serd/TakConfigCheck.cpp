/*
 * Checks a configuration directory without starting the daemon. problems() gathers every fault it
 * finds as text lines, with consoleTlsProblem() covering the console TLS files, and run() prints
 * them and turns the result into an exit status.
 */
#include "comm-serd/TakConfigCheck.h"

#include <sysexits.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include "comm-serd/TakGlobalInfoManager.h"
#include "comm-serd/base/TakAdminToken.h"
#include "comm-serd/console/TakConsoleTls.h"
#include "comm-serd/protocol/TakServerKeyCache.h"

std::vector<std::string> TakConfigCheck::problems(const std::string& configDir) {
    std::vector<STConfigError> errors;
    std::vector<STConfigError> unknown;
    // read fills both vectors, so every fault in the file reaches the list in one pass.
    STConfig const config = TakGlobalInfoManager::read(configDir, &errors, &unknown);
    std::vector<std::string> lines;
    for (const STConfigError& error : errors) lines.push_back(error.describe());
    for (const STConfigError& name : unknown) lines.push_back(name.describe());
    if (auto problem = consoleTlsProblem(config.rpc)) lines.push_back(*problem);
    // A fresh look at the file: the check runs once, and says what the file is now.
    TakServerKeyCache keys;
    if (auto problem = keys.problem(TakGlobalInfoManager::keyPathIn(configDir))) {
        lines.push_back(*problem);
    }
    // An unset token file is no fault. Only a set one is read, and the token itself is discarded.
    if (!config.admin.tokenFile.empty()) {
        std::string token;
        if (auto problem = TakAdminToken::readFile(config.admin.tokenFile, &token)) {
            lines.push_back(*problem);
        }
    }
    return lines;
}

std::optional<std::string> TakConfigCheck::consoleTlsProblem(const STRpcSettings& settings) {
    // Any of the three left empty means TLS is off, which is not a problem.
    if (settings.tlsCert.empty() || settings.tlsKey.empty() || settings.tlsClientCa.empty()) {
        return std::nullopt;
    }
    std::string error;
    if (TakConsoleTls::load(settings.tlsCert, settings.tlsKey, settings.tlsClientCa, &error)) {
        return std::nullopt;
    }
    return "console TLS cannot be set up: " + error;
}

int TakConfigCheck::run(const std::string& configDir, std::ostream& out, std::ostream& err) {
    std::vector<std::string> const found = problems(configDir);
    for (const std::string& problem : found) {
        err << "comm-serd: configuration error: " << problem << '\n';
    }
    err.flush();
    // Any problem ends the check with EX_CONFIG before the success line is written.
    if (!found.empty()) return EX_CONFIG;
    std::string const file = configDir + "/config.ini";
    std::error_code ec;
    out << "comm-serd: configuration OK: " << file
        << (std::filesystem::exists(file, ec) ? "" : " (none: every key has its default)")
        << ", server key " << TakGlobalInfoManager::keyPathIn(configDir);
    std::vector<STConfigError> ignored;
    // The file is read again only for the token path; this point is reached only with no problems
    // found, so the errors are ignored.
    std::string const tokenFile = TakGlobalInfoManager::read(configDir, &ignored).admin.tokenFile;
    if (!tokenFile.empty()) out << ", admin token " << tokenFile;
    out << std::endl;
    return 0;
}
