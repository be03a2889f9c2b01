/*
 * Builds the console port's TLS server context from three PEM files and wraps it in a shared,
 * immutable TakConsoleTls. Each failing step fills *error with the config key and the file and
 * returns null, and the unique_ptr frees the half-built context. The context asks for TLS 1.2 or
 * later, turns off session reuse, and requires a client certificate that verifies against the
 * client CA file. lastError and subjectOf turn OpenSSL errors and certificate names into text.
 */
#include "comm-serd/console/TakConsoleTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// "cannot be opened: REASON" when the file cannot be opened for reading (named in the error,
// with the system's reason, where OpenSSL's own text would be less clear).
bool readable(const std::string& file, const std::string& what, std::string* error) {
    std::ifstream in(file);
    if (in) return true;
    *error = what + " " + file + " cannot be read: " + std::strerror(errno);
    return false;
}

}  // namespace

std::string TakConsoleTls::lastError(const std::string& fallback) {
    // Takes the earliest queued error and clears the rest of this thread's queue, so an older
    // error cannot leak into a later message. An empty queue gives the fallback.
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256] = {};
    // ERR_error_string_n truncates to the buffer and ends the text with a NUL.
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string TakConsoleTls::subjectOf(const X509* certificate) {
    if (!certificate) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // RFC 2253 order, without escaping bytes above 0x7F, so UTF-8 names stay readable. A null
    // certificate or a print failure gives an empty string.
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    // The memory BIO's data has no terminating NUL, so the length bounds the copy.
    long const length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::shared_ptr<const TakConsoleTls> TakConsoleTls::load(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         const std::string& clientCaFile,
                                                         std::string* error) {
    // Clearing first lets lastError report only the errors of this load.
    ERR_clear_error();
    // The checks short-circuit, so only the first unreadable file is named.
    if (!readable(certFile, "[Rpc] TlsCert", error) || !readable(keyFile, "[Rpc] TlsKey", error) ||
        !readable(clientCaFile, "[Rpc] TlsClientCa", error)) {
        return nullptr;
    }
    std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        *error = "TLS context cannot be made: " + lastError("unknown reason");
        return nullptr;
    }
    SSL_CTX* const ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No session is resumed (every connection shows its certificate again), no renegotiation.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        *error = "[Rpc] TlsCert " + certFile +
                 " holds no usable PEM certificate: " + lastError("unknown reason");
        return nullptr;
    }
    // OpenSSL compares the key with the certificate as it takes it.
    bool const keyTaken = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    // A key that does not match the certificate can fail here with X509_R_KEY_VALUES_MISMATCH.
    // That case is reported as the wrong key rather than as an unusable file.
    unsigned long const keyError = ERR_peek_last_error();
    bool const mismatch = ERR_GET_LIB(keyError) == ERR_LIB_X509 &&
                          ERR_GET_REASON(keyError) == X509_R_KEY_VALUES_MISMATCH;
    if (!keyTaken && !mismatch) {
        *error = "[Rpc] TlsKey " + keyFile +
                 " holds no usable PEM private key: " + lastError("unknown reason");
        return nullptr;
    }
    // SSL_CTX_check_private_key covers a key that was taken without a mismatch error but still
    // does not fit the certificate.
    if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
        *error = "[Rpc] TlsKey " + keyFile + " is not the key of the certificate [Rpc] TlsCert " +
                 certFile;
        // This message uses no OpenSSL text, so the queue is cleared here explicitly.
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_CTX_load_verify_locations(ctx, clientCaFile.c_str(), nullptr) != 1) {
        *error = "[Rpc] TlsClientCa " + clientCaFile +
                 " holds no usable PEM certificate: " + lastError("unknown reason");
        return nullptr;
    }
    // The CA names the server sends, so that a console with several certificates picks its own.
    STACK_OF(X509_NAME)* const names = SSL_load_client_CA_file(clientCaFile.c_str());
    // A file with no certificate in it gives null, with the "no certificate in it" fallback when
    // OpenSSL queued no error.
    if (!names) {
        *error = "[Rpc] TlsClientCa " + clientCaFile +
                 " holds no usable PEM certificate: " + lastError("no certificate in it");
        return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // the context owns them
    // No callback is given, so OpenSSL's own chain verification decides, and a peer without a
    // certificate fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ERR_clear_error();
    // Ownership of the context moves into the returned object.
    return std::make_shared<const TakConsoleTls>(Key(), std::move(context));
}
