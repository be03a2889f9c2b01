// Makes the server's long-term SM2 key:
//   tak-keygen --dir DIR [--force]
// writes DIR/scert.dat (the encrypted private key the server reads), DIR/scert-pub.pem (the
// public key, PEM) and DIR/scert-pub.hex (the 64 raw point bytes x||y in hexadecimal, the form
// agents check the key offer against). An existing scert.dat is kept unless --force is given.
//
// And the certificates of the console port's TLS:
//   tak-keygen console-ca DIR [--host NAME]... [--console-name NAME]
// writes a CA (made once, kept and used again on later runs), a server certificate for the names
// given and a console client certificate, each with its key.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "comm-serd/protocol/TakKeyFile.h"
#include "comm-serd/protocol/TakSm2Key.h"
#include "common/TakCommandLine.h"
#include "tools/ca/TakConsoleCa.h"

namespace {

// Printed for -h/--help; it also documents that console-ca rewrites the server and console
// certificates every run while reusing an existing CA.
const char* const kUsage =
    "usage: tak-keygen --dir DIR [--force]\n"
    "       tak-keygen console-ca DIR [--host NAME]... [--console-name NAME]\n"
    "Makes a new long-term SM2 server key for comm-serd:\n"
    "  DIR/scert.dat      the encrypted private key the daemon reads (mode 0600)\n"
    "  DIR/scert-pub.pem  its public key, PEM\n"
    "  DIR/scert-pub.hex  the 64 public point bytes x||y in hexadecimal, for the agents\n"
    "\n"
    "options:\n"
    "  --dir DIR    where to write the files (created when missing)\n"
    "  --force      replace an existing DIR/scert.dat (agents that know the old public key\n"
    "               will refuse the new one)\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "An existing key is never replaced without --force (exit status 1).\n"
    "\n"
    "console-ca DIR: the certificates of the console port's TLS ([Rpc] TlsCert, TlsKey,\n"
    "TlsClientCa), PEM, keys mode 0600:\n"
    "  DIR/ca.crt, DIR/ca.key            the CA (10 years); made when DIR holds none, else\n"
    "                                    kept and used again (remove both for a new CA)\n"
    "  DIR/server.crt, DIR/server.key    the daemon's certificate (2 years), for the names\n"
    "                                    of --host (default 127.0.0.1 and localhost)\n"
    "  DIR/console.crt, DIR/console.key  a console's client certificate (2 years)\n"
    "Server and console certificates are made anew on every run.\n"
    "  --host NAME          an address or host name the consoles connect to (repeatable)\n"
    "  --console-name NAME  the common name of the console certificate (default: console)\n";

// Writes the public files with default permissions. Success means opening, writing and closing all
// left the stream good, so a failure at any step returns false.
bool writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// Turns each byte into two lowercase digits, high nibble first, so 0xA7 becomes "a7" and the
// 64-byte point becomes 128 characters.
std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
}

// Replaces path with text, written to a new file of the given mode first.
bool writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // The text goes to PATH.new and is renamed over PATH only when complete, so readers see either
    // the old file or the whole new one.
    std::filesystem::path const temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // Partial writes are resumed from the offset reached. EINTR retries, while an error or a
        // zero-byte write stops the loop and leaves done short.
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fchmod sets the exact mode, because the mode given to open is reduced by the umask. fsync
    // puts the bytes on disk before the rename makes them visible.
    bool const ok = done == text.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Any failure, including the close, removes the temporary and leaves the old file unchanged.
    if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// dir and its parents, made where missing; false (said on standard error) when they cannot be.
bool makeDirectory(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) return true;
    std::fprintf(stderr, "tak-keygen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
}

// Reads the whole file as raw bytes; the result is empty when the file cannot be opened.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int consoleCa(const std::string& dir, std::vector<std::string> hosts,
              const std::string& consoleName) {
    namespace ca = TakConsoleCa;
    if (hosts.empty()) hosts = {"127.0.0.1", "localhost"};
    const std::filesystem::path base(dir);
    if (!makeDirectory(dir)) return 1;
    auto const fail = [](const std::string& what) {
        std::fprintf(stderr, "tak-keygen: %s\n", what.c_str());
        return 1;
    };
    // Writes one file under base, reports it on standard output or the reason on standard error,
    // and returns false so the caller can stop at the first failure.
    auto const write = [&](const char* name, const std::string& text, mode_t mode) {
        if (!writeFile(base / name, text, mode)) {
            std::fprintf(stderr, "tak-keygen: cannot write %s: %s\n", (base / name).c_str(),
                         std::strerror(errno));
            return false;
        }
        std::printf("wrote %s\n", (base / name).c_str());
        return true;
    };
    std::string error;
    ca::STIssued authority;
    std::error_code ec;
    // The existing CA is reused only when both files are present. With just one of them, a new CA
    // is made and both files are overwritten.
    bool const haveCa = std::filesystem::exists(base / "ca.crt", ec) &&
                        std::filesystem::exists(base / "ca.key", ec);
    if (haveCa) {
        authority = {readFile(base / "ca.crt"), readFile(base / "ca.key")};
        std::printf("using the CA in %s\n", (base / "ca.crt").c_str());
    } else {
        auto made = ca::makeCa("comm-serd console CA", ca::validFromNow(ca::kCaLifetime), &error);
        if (!made) return fail(error);
        authority = std::move(*made);
        // The key is written before the certificate. If the certificate write fails, ca.key is
        // left without ca.crt, so the next run makes a fresh CA.
        if (!write("ca.key", authority.keyPem, 0600) ||
            !write("ca.crt", authority.certificatePem, 0644)) {
            return 1;
        }
    }
    // The first host becomes the certificate's own name, and the whole list is passed as its
    // names. With the default list, the name is 127.0.0.1.
    auto const server = ca::issue(authority, ca::ELeaf::Server, hosts.front(), hosts,
                                  ca::validFromNow(ca::kLeafLifetime), &error);
    if (!server) return fail(error);
    // The client certificate gets the console name and an empty name list.
    auto const console = ca::issue(authority, ca::ELeaf::Client, consoleName, {},
                                   ca::validFromNow(ca::kLeafLifetime), &error);
    if (!console) return fail(error);
    // Both leaves are issued before any of their files is written, so an issuing error leaves the
    // earlier server and console files untouched.
    if (!write("server.key", server->keyPem, 0600) ||
        !write("server.crt", server->certificatePem, 0644) ||
        !write("console.key", console->keyPem, 0600) ||
        !write("console.crt", console->certificatePem, 0644)) {
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    bool force = false;
    std::vector<std::string> hosts;
    std::string consoleName = "console";
    TakCommandLine commandLine("tak-keygen", kUsage);
    commandLine.text("--dir", &dir).flag("--force", &force);
    // An empty --host value is refused by the parser. Each non-empty value is appended, so
    // repeating the option adds more names.
    commandLine.option("--host", "an address or host name", [&hosts](const std::string& v) {
        if (v.empty()) return false;
        hosts.push_back(v);
        return true;
    });
    commandLine.text("--console-name", &consoleName);
    // A status from parse, such as for help, version or a bad option, ends the program with that
    // status.
    if (auto const status = commandLine.parse(argc, argv)) return *status;
    const std::vector<std::string>& words = commandLine.positional();
    if (!words.empty() && words.front() == "console-ca") {
        // console-ca takes exactly one directory word after it; none or several is an error.
        if (words.size() != 2) return commandLine.fail("console-ca takes one directory");
        // The SM2-key options are refused here, so a mixed command line cannot silently ignore
        // them.
        if (!dir.empty() || force) return commandLine.fail("console-ca takes no --dir or --force");
        if (consoleName.empty()) return commandLine.fail("--console-name cannot be empty");
        return consoleCa(words[1], hosts, consoleName);
    }
    // With no console-ca word, any --host or leftover positional word is an error instead of being
    // ignored.
    if (!hosts.empty()) return commandLine.fail("--host goes with console-ca");
    if (!commandLine.positional().empty()) {
        return commandLine.fail("unexpected argument '" + commandLine.positional().front() + "'");
    }
    if (dir.empty()) return commandLine.fail("--dir DIR is required");

    const std::filesystem::path base(dir);
    const std::filesystem::path keyPath = base / "scert.dat";
    const std::filesystem::path pemPath = base / "scert-pub.pem";
    const std::filesystem::path hexPath = base / "scert-pub.hex";
    if (!makeDirectory(dir)) return 1;
    std::error_code ec;
    // Without --force, an existing scert.dat stops the run before a key is generated, with exit
    // status 1. If the existence check itself fails, the run goes on as if no key were there.
    if (!force && std::filesystem::exists(keyPath, ec)) {
        std::fprintf(stderr, "tak-keygen: %s exists; use --force to replace it\n", keyPath.c_str());
        return 1;
    }

    const TakSm2Key key = TakSm2Key::generate();
    TakSm2Key::Point point{};
    std::string pem;
    // The point and PEM are taken before anything is written, so a failed generation leaves the
    // directory as it was.
    if (key.empty() || !key.publicPoint(point) || !key.publicKeyPem(pem)) {
        std::fprintf(stderr, "tak-keygen: SM2 key generation failed\n");
        return 1;
    }
    // The private key is written first. If a later public file fails, scert.dat already exists,
    // and a rerun needs --force.
    if (!TakKeyFile::write(keyPath.string(), key)) {
        std::fprintf(stderr, "tak-keygen: cannot write %s\n", keyPath.c_str());
        return 1;
    }
    std::printf("wrote %s (encrypted SM2 private key)\n", keyPath.c_str());
    if (!writeText(pemPath, pem)) {
        std::fprintf(stderr, "tak-keygen: cannot write %s\n", pemPath.c_str());
        return 1;
    }
    std::printf("wrote %s (public key, PEM)\n", pemPath.c_str());
    const std::string pointHex = hex(point.data(), point.size());
    // The hex file holds the 128 digits followed by a newline.
    if (!writeText(hexPath, pointHex + "\n")) {
        std::fprintf(stderr, "tak-keygen: cannot write %s\n", hexPath.c_str());
        return 1;
    }
    std::printf("wrote %s (public point x||y: %s)\n", hexPath.c_str(), pointHex.c_str());
    return 0;
}
