#include "tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "files.h"

namespace {

// TLS 1.2: forward secrecy and authenticated encryption only. TLS 1.3 suites all qualify.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A certificate chain or key file is a few KiB; anything this large is not one.
constexpr size_t kMaxPemFile = 1 << 20;

// Never asks for a passphrase (OpenSSL's default would wait on the terminal): an encrypted key is
// refused.
int NoPassphrase(char*, int, int, void*) { return 0; }

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The leaf certificate, then the rest of the chain, from PEM text.
bool UseChain(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = MemoryBio(pem);
  if (!bio) return false;
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr);
  if (!leaf) return false;
  const bool used = SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  if (!used) return false;
  while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, more) != 1) {
      X509_free(more);
      return false;
    }
  }
  // The end of the text shows as "no start line"; anything else is damage.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  return ERR_peek_error() == 0;
}

bool UseKey(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = MemoryBio(pem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  if (!key) return false;
  const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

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
  // Read here, not by OpenSSL: a FIFO or a device in a file's place must not stall the server.
  std::string pem;
  std::string error = ReadSmallFile(certFile, kMaxPemFile, pem);
  if (!error.empty()) return "certificate " + certFile + ": " + error;
  if (!UseChain(ctx, pem)) return "certificate " + certFile + ": " + TlsErrorText();
  error = ReadSmallFile(keyFile, kMaxPemFile, pem);
  if (!error.empty()) return "key " + keyFile + ": " + error;
  const bool keyUsed = UseKey(ctx, pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!keyUsed) return "key " + keyFile + ": " + TlsErrorText();
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return "key " + keyFile + " does not belong to certificate " + certFile;
  }
  context = std::move(made);
  return {};
}
