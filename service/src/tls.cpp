#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// TLS 1.2: forward secrecy and authenticated encryption only. TLS 1.3 suites all qualify.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

std::string TlsErrorText() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown TLS error";
}

std::string MakeTlsContext(const std::string& certFile, const std::string& keyFile, TlsContext& context) {
  TlsContext made(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!made) return "cannot make a TLS context: " + TlsErrorText();
  SSL_CTX* ctx = made.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1)
    return "cannot set the TLS versions and ciphers: " + TlsErrorText();
  // Renegotiation only gives a client a way to make the server work; compression leaks secrets.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Idle connections give their record buffers back; one read takes whatever has arrived
  // instead of a record header first and its body in a second system call. An answer the socket
  // did not take is offered again from the connection's own copy.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  // Resumption by tickets only: a server-side session cache would grow with every client.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return "certificate " + certFile + ": " + TlsErrorText();
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return "key " + keyFile + ": " + TlsErrorText();
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return "key " + keyFile + " does not belong to certificate " + certFile;
  }
  context = std::move(made);
  return {};
}
