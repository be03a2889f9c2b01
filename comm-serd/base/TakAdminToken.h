#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The bearer token that the admin endpoint asks of its clients when [Admin] TokenFile is set:
// every request but /healthz must carry "Authorization: Bearer TOKEN".
//
// Only the token's SHA-256 digest is kept. A request's token is hashed too and the two digests
// compared with CRYPTO_memcmp: the time a comparison takes says nothing of how much of the token
// a client guessed right, nor of its length.
//
// The token file is the token alone; white space around it (the newline an editor or `echo`
// leaves) is not part of it. It must be a regular file that other users can neither read nor
// write (the package makes it root:comm-serd 0640), and the token one run of visible ASCII
// characters (what a header can carry as it is), at most kMaxFileBytes long.
//
// Thread-safe: the pool threads of the endpoint check while a reload (the signal thread)
// replaces the token. m_mutex is a leaf lock, held for a copy of the digest.
class TakAdminToken {
public:
    static constexpr size_t kMaxFileBytes = 4096;

    enum class EVerdict {
        Allowed,   // no token is required, or the request carries the right one
        NoToken,   // no Authorization header, another scheme than Bearer, or an empty token
        BadToken,  // a bearer token that is not the right one
    };

    // The file a value of [Admin] TokenFile names: a relative path is taken from the
    // configuration directory (where scert.dat is), an absolute one as it is; empty stays empty.
    static std::string resolve(const std::string& configDir, const std::string& value);

    // Reads the token file at path into *token. Nothing when it can be used; otherwise the line
    // an operator reads after "comm-serd: configuration error: " (and *token is left alone).
    [[nodiscard]] static std::optional<std::string> readFile(const std::string& path,
                                                             std::string* token);

    // Requires token (not empty) from now on. True when it differs from the one required
    // before (or none was).
    bool set(std::string_view token) TAK_EXCLUDES(m_mutex);
    // Whether a token is required.
    bool required() const TAK_EXCLUDES(m_mutex);

    // The verdict on a request whose Authorization header has this value ("" when it has none).
    // The scheme is compared without regard to case, as HTTP has it.
    EVerdict check(std::string_view authorization) const TAK_EXCLUDES(m_mutex);

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digestOf(std::string_view text);

    mutable TakMutex m_mutex;
    std::optional<Digest> m_digest TAK_GUARDED_BY(m_mutex);
};
