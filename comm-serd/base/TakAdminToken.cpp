/*
 * Loads the admin bearer token from a file and judges Authorization header values against it.
 * readFile opens the file once, checks it through that descriptor, reads it with a size cap and
 * returns either the trimmed token or a message for the operator. set hashes a token into m_digest
 * under m_mutex. check copies that digest under the lock, then parses the header and compares
 * hashes outside it. Until set has been called, check allows every request.
 */
#include "comm-serd/base/TakAdminToken.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/TakLockGuard.h"

namespace {

// The four characters treated as white space, both around the token in the file and between the
// scheme and the token in a header.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Closes the descriptor it holds.
class FileDescriptor {
public:
    // fd may be negative when open failed, and the destructor then closes nothing; because of
    // this, every early return in readFile releases the descriptor.
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int const m_fd;
};

// Every readFile failure is built here, so each message names the setting and ends with the path.
std::string problem(const std::string& path, const std::string& reason) {
    return "the admin token file ([Admin] TokenFile) cannot be used (" + reason + "): " + path;
}

}  // namespace

std::string TakAdminToken::resolve(const std::string& configDir, const std::string& value) {
    // For example, configDir "/etc/x" and value "token" give "/etc/x/token", while "/run/token"
    // comes back unchanged.
    if (value.empty() || value.front() == '/') return value;
    return configDir + "/" + value;
}

std::optional<std::string> TakAdminToken::readFile(const std::string& path, std::string* token) {
    FileDescriptor const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return problem(path, std::strerror(errno));
    // The file opened, not the name: what is checked is what is read.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return problem(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return problem(path, "not a regular file");
    // Mode 0640 passes; 0644 is refused and reported as "0644", with the chmod hint.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return problem(
            path, std::string("other users may read or write it, mode ") + mode + ": chmod o-rw");
    }
    std::string content;
    char buffer[1024];
    for (;;) {
        ssize_t const n = ::read(file.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of being reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return problem(path, std::strerror(errno));
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        // The cap applies to the untrimmed bytes, so a 4096-byte file is read and a 4097-byte one
        // is refused, even when the excess is white space.
        if (content.size() > kMaxFileBytes) {
            return problem(path, "longer than " + std::to_string(kMaxFileBytes) + " bytes");
        }
    }
    std::string_view const text = trimmed(content);
    if (text.empty()) return problem(path, "empty");
    for (char const c : text) {
        // Bytes above 0x7E are refused whether char is signed, where they compare below 0x21, or
        // unsigned.
        if (c < 0x21 || c > 0x7E) {
            return problem(path,
                           "not one word of visible ASCII characters: white space, a second "
                           "line or a control character within it");
        }
    }
    *token = std::string(text);
    return std::nullopt;
}

TakAdminToken::Digest TakAdminToken::digestOf(std::string_view text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

bool TakAdminToken::set(std::string_view token) {
    // The hash is computed before taking the lock, so the critical section only compares and
    // stores 32 bytes.
    Digest const digest = digestOf(token);
    TakLockGuard lock(m_mutex);
    bool const changed =
        !m_digest || CRYPTO_memcmp(m_digest->data(), digest.data(), digest.size()) != 0;
    m_digest = digest;
    return changed;
}

bool TakAdminToken::required() const {
    TakLockGuard lock(m_mutex);
    return m_digest.has_value();
}

TakAdminToken::EVerdict TakAdminToken::check(std::string_view authorization) const {
    std::optional<Digest> expected;
    {
        TakLockGuard lock(m_mutex);
        expected = m_digest;
    }
    // With no token configured, every header value, including "", is allowed.
    if (!expected) return EVerdict::Allowed;
    // "Bearer" in any case, then one or more spaces, then the token.
    std::string_view const value = trimmed(authorization);
    constexpr std::string_view kScheme = "bearer";
    // "Bearer" alone (6 characters) and "Bearerabc" fail here; "bearer\tabc" passes, because a tab
    // counts as a space.
    if (value.size() <= kScheme.size() || !isSpace(value[kScheme.size()])) {
        return EVerdict::NoToken;
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char const c = value[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) {
            return EVerdict::NoToken;
        }
    }
    // Extra spaces after the scheme are dropped, so "Bearer   abc" presents "abc".
    std::string_view const presented = trimmed(value.substr(kScheme.size()));
    if (presented.empty()) return EVerdict::NoToken;
    // Both digests are SHA-256 and 32 bytes long, so CRYPTO_memcmp compares them in full whatever
    // the presented token's length.
    Digest const digest = digestOf(presented);
    return CRYPTO_memcmp(digest.data(), expected->data(), digest.size()) == 0 ? EVerdict::Allowed
                                                                              : EVerdict::BadToken;
}
