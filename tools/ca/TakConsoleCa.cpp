/*
 * Makes a self-signed certificate authority with OpenSSL and issues leaf certificates under it,
 * each with a fresh P-256 key and a SHA-256 signature. makeCa and issue both build an unsigned
 * X.509 v3 certificate in newCertificate and add extensions through addExtension. They then pass
 * it to finish, which signs it and writes the certificate and the new key as PEM text. issue first
 * reads the CA back from its PEM pair and checks that the two belong together, so a CA passes
 * between calls only as STIssued text. OpenSSL objects live in unique_ptr aliases that free them
 * on every return path; a failure returns nothing and sets *error from OpenSSL's error queue.
 */
#include "tools/ca/TakConsoleCa.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace TakConsoleCa {

namespace {

// Calls the given OpenSSL free function, so each alias below frees its object with the matching
// function.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Takes the earliest error in the thread's OpenSSL error queue and clears the rest, so a stale
// error cannot show up in a later message. With an empty queue, the text only says what failed.
std::string opensslError(const std::string& what) {
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what + " failed";
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// Copies out the bytes the memory BIO holds. The data pointer belongs to the BIO, so the copy has
// to happen before the BIO is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::optional<std::string> certificatePem(X509* certificate) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) return std::nullopt;
    return bioText(out.get());
}

// Writes the private key unencrypted: no cipher and no passphrase.
std::optional<std::string> keyPem(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    return bioText(out.get());
}

// The CA's certificate and key read back from their PEM text.
bool readCa(const STIssued& ca, Certificate* certificate, Key* key) {
    // Read-only memory BIOs over the STIssued strings. They read the strings in place, so ca must
    // outlive them, which holds within this function.
    Bio certificateIn(
        BIO_new_mem_buf(ca.certificatePem.data(), static_cast<int>(ca.certificatePem.size())));
    Bio keyIn(BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size())));
    if (!certificateIn || !keyIn) return false;
    certificate->reset(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr));
    key->reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    // Fails when either PEM block does not parse, or when the key is not the certificate's key.
    return *certificate && *key && X509_check_private_key(certificate->get(), key->get()) == 1;
}

// Builds an extension from its configuration-string form, such as "critical,CA:FALSE". The context
// names the issuer and the subject, which "hash" and "keyid:always" need to derive key
// identifiers. No configuration database is set.
bool addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// "IP:a.b.c.d" for an address, "DNS:name" for anything else, comma-separated.
std::string subjectAltNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        // 16 bytes hold an IPv6 address. The parsed bytes are only used to test whether the text
        // is an address.
        unsigned char address[16];
        bool const isAddress = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                               inet_pton(AF_INET6, name.c_str(), address) == 1;
        if (!out.empty()) out += ',';
        out += (isAddress ? "IP:" : "DNS:") + name;
    }
    return out;
}

// A certificate for key named commonName, valid as given, with a random serial number; signed
// later. issuer: the CA's certificate, or null for the CA itself.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, STValidity validity,
                           X509* issuer) {
    // The serial is up to 127 random bits, so it stays positive. X509_gmtime_adj sets each time to
    // now plus the offset in seconds: validFromNow(kLeafLifetime) gives now minus 3600 s and now
    // plus 731 days.
    Certificate certificate(X509_new());
    Number serial(BN_new());
    if (!certificate || !serial || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validity.notBefore.count()) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity.notAfter.count()) ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        return nullptr;
    }
    // The subject is the organization, then the common name. For a CA (issuer null), the issuer
    // name is its own subject; that makes it self-signed once it is signed with its own key.
    X509_NAME* const name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("comm-serd console"), -1,
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name) !=
            1) {
        return nullptr;
    }
    return certificate;
}

// Signs with signer over SHA-256. For a leaf, signer is the CA's key while key is the leaf's own,
// and key is the one written out.
std::optional<STIssued> finish(X509* certificate, EVP_PKEY* key, EVP_PKEY* signer,
                               std::string* error) {
    if (X509_sign(certificate, signer, EVP_sha256()) <= 0) {
        *error = opensslError("signing the certificate");
        return std::nullopt;
    }
    auto certificateText = certificatePem(certificate);
    auto keyText = keyPem(key);
    if (!certificateText || !keyText) {
        *error = opensslError("writing PEM");
        return std::nullopt;
    }
    return STIssued{std::move(*certificateText), std::move(*keyText)};
}

}  // namespace

std::optional<STIssued> makeCa(const std::string& commonName, STValidity validity,
                               std::string* error) {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        *error = opensslError("making a P-256 key");
        return std::nullopt;
    }
    Certificate certificate = newCertificate(key.get(), commonName, validity, nullptr);
    // The certificate is its own issuer in the extension context. pathlen:0 lets this CA sign
    // leaves but no further CAs, and keyCertSign and cRLSign are its only key uses.
    if (!certificate ||
        !addExtension(certificate.get(), certificate.get(), NID_basic_constraints,
                      "critical,CA:TRUE,pathlen:0") ||
        !addExtension(certificate.get(), certificate.get(), NID_key_usage,
                      "critical,keyCertSign,cRLSign") ||
        !addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash")) {
        *error = opensslError("making the CA certificate");
        return std::nullopt;
    }
    // A CA signs itself with its own key.
    return finish(certificate.get(), key.get(), key.get(), error);
}

std::optional<STIssued> issue(const STIssued& ca, ELeaf kind, const std::string& commonName,
                              const std::vector<std::string>& names, STValidity validity,
                              std::string* error) {
    Certificate caCertificate;
    Key caKey;
    // The CA is read back from PEM on each call. A certificate and key that do not belong together
    // fail here, before any new key is made.
    if (!readCa(ca, &caCertificate, &caKey)) {
        *error = opensslError("reading the CA's certificate and key (do they belong together?)");
        return std::nullopt;
    }
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        *error = opensslError("making a P-256 key");
        return std::nullopt;
    }
    Certificate certificate = newCertificate(key.get(), commonName, validity, caCertificate.get());
    X509* const c = certificate.get();
    X509* const issuer = caCertificate.get();
    // A server leaf gets serverAuth and clientAuth, and any other kind clientAuth only.
    // subjectAltName is added only for a server with names, so names are ignored for a client.
    bool const server = kind == ELeaf::Server;
    // certificate is tested first, so a null c never reaches addExtension. Each extension takes
    // the CA certificate as issuer, which authorityKeyIdentifier "keyid:always" reads its key
    // identifier from.
    if (!certificate || !addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(c, issuer, NID_key_usage, "critical,digitalSignature") ||
        !addExtension(c, issuer, NID_ext_key_usage,
                      server ? "serverAuth,clientAuth" : "clientAuth") ||
        !addExtension(c, issuer, NID_subject_key_identifier, "hash") ||
        !addExtension(c, issuer, NID_authority_key_identifier, "keyid:always") ||
        (server && !names.empty() &&
         !addExtension(c, issuer, NID_subject_alt_name, subjectAltNames(names)))) {
        *error = opensslError("making the certificate");
        return std::nullopt;
    }
    // Signed with the CA's key; the key returned is the new leaf's own.
    return finish(c, key.get(), caKey.get(), error);
}

}  // namespace TakConsoleCa
