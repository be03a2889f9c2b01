#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct STRpcSettings;

// comm-serd --check-config: reads the configuration directory's config.ini, the server key
// scert.dat, the console port's TLS files and the admin token file ([Admin] TokenFile), when
// set, and says what is wrong with them, every problem at once, without opening anything else
// (no log file, no database, no listener, no spool).
class TakConfigCheck {
public:
    // Each problem as one line, without the program's prefix: the values a key cannot take and
    // the lines that are no setting, the sections and keys the daemon does not know (with the
    // known name nearest to each), a key file and a token file that cannot be used. Empty: all
    // is well.
    static std::vector<std::string> problems(const std::string& configDir);

    // Runs the check: each problem on err as "comm-serd: configuration error: ...", or one line
    // on out that names what was checked. Returns the exit status: 0, or EX_CONFIG (78).
    static int run(const std::string& configDir, std::ostream& out, std::ostream& err);

    // With [Rpc] TlsCert, TlsKey and TlsClientCa all set: why the console port's TLS cannot be
    // set up from them (a file that cannot be read, holds no PEM certificate or key, or a key
    // that is not the certificate's). Nothing when it can, or when TLS is not set.
    static std::optional<std::string> consoleTlsProblem(const STRpcSettings& settings);
};
