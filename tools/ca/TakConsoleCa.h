#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The small certificate authority of the console port's TLS (tak-keygen console-ca, and the
// tests' certificates): P-256 keys, SHA-256 signatures, PEM text.
namespace TakConsoleCa {

// A certificate and its private key, PEM.
struct STIssued {
    std::string certificatePem;
    std::string keyPem;
};

enum class ELeaf {
    // serverAuth, with the names given as subjectAltName (addresses as IP entries); and
    // clientAuth, for the daemon that shows it to the other nodes of its cluster
    Server,
    Client,  // clientAuth: a console
};

// Validity, from now (negative: in the past).
struct STValidity {
    std::chrono::seconds notBefore;
    std::chrono::seconds notAfter;
};

constexpr std::chrono::hours kCaLifetime{24 * 3653};   // 10 years
constexpr std::chrono::hours kLeafLifetime{24 * 731};  // 2 years
// Valid from an hour ago (clocks a little behind still take it) for lifetime.
constexpr STValidity validFromNow(std::chrono::hours lifetime) {
    return {-std::chrono::hours(1), lifetime};
}

// A new self-signed CA named commonName. Empty, with *error, when OpenSSL fails.
std::optional<STIssued> makeCa(const std::string& commonName, STValidity validity,
                               std::string* error);

// A new key and its certificate, signed by ca (names only for a server).
std::optional<STIssued> issue(const STIssued& ca, ELeaf kind, const std::string& commonName,
                              const std::vector<std::string>& names, STValidity validity,
                              std::string* error);

}  // namespace TakConsoleCa
