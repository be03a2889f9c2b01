#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

// The console port's TLS settings, loaded once: the server's certificate (with its chain) and
// private key, and the CA every console's client certificate must chain to. Connections made
// with it speak TLS 1.2 or 1.3 only and demand a client certificate; sessions are not resumed.
// Shared, read-only, by every connection (OpenSSL's context is safe to use from many threads
// once set up).
class TakConsoleTls {
public:
    // Reads the three PEM files. Empty, with *error saying which file and why, when one cannot
    // be read, holds no certificate, or the key does not belong to the certificate.
    static std::shared_ptr<const TakConsoleTls> load(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     const std::string& clientCaFile,
                                                     std::string* error);

    SSL_CTX* context() const { return m_context.get(); }

    // The subject of a certificate in RFC 2253 form ("CN=console,O=..."), or empty.
    static std::string subjectOf(const X509* certificate);
    // The text of OpenSSL's oldest queued error (the queue emptied), or fallback when none.
    static std::string lastError(const std::string& fallback);

    struct FreeContext {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    // Made by load() only (the key is private).
    class Key {
        friend class TakConsoleTls;
        Key() = default;
    };
    TakConsoleTls(Key, std::unique_ptr<SSL_CTX, FreeContext> context)
        : m_context(std::move(context)) {}

private:
    std::unique_ptr<SSL_CTX, FreeContext> const m_context;
};
