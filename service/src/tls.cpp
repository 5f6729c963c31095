#include "tls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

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
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    ERR_clear_error();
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

// --- Session ticket keys.

constexpr int64_t kTicketKeySeconds = 12 * 3600;
constexpr size_t kMinSecret = 32, kMaxSecret = 1024;

struct TicketKey {
  int64_t period = -1;
  unsigned char name[16];
  unsigned char aes[32];
  unsigned char hmac[32];
};

// The secret and the keys of the periods around now; tickets are made and opened on every loop's
// thread.
struct TicketKeys {
  std::mutex lock;
  std::string secret;
  TicketKey keys[3];  // the period before, this one, the next
};

TicketKeys& Keys() {
  static TicketKeys keys;
  return keys;
}

// SHA-256 over the secret, a label and the period: the same on every replica with the secret.
void Derive(const std::string& secret, const char* label, int64_t period, unsigned char* out,
            size_t size) {
  unsigned char when[8];
  for (int k = 0; k < 8; ++k)
    when[k] = static_cast<unsigned char>(static_cast<uint64_t>(period) >> (8 * k));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, secret.data(), secret.size());
  EVP_DigestUpdate(md, label, std::strlen(label));
  EVP_DigestUpdate(md, when, sizeof when);
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  std::memcpy(out, digest, size);
  OPENSSL_cleanse(digest, sizeof digest);
}

// The keys of the periods around now, derived anew when the period has changed. Under the lock.
void Refresh(TicketKeys& k) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) / kTicketKeySeconds;
  if (k.keys[1].period == now) return;
  for (int i = 0; i < 3; ++i) {
    TicketKey& key = k.keys[i];
    key.period = now - 1 + i;
    Derive(k.secret, "zdgeo ticket name", key.period, key.name, sizeof key.name);
    Derive(k.secret, "zdgeo ticket aes", key.period, key.aes, sizeof key.aes);
    Derive(k.secret, "zdgeo ticket hmac", key.period, key.hmac, sizeof key.hmac);
  }
}

// OpenSSL's ticket callback: seals new tickets with this period's key; opens those of the
// periods around it, asking for a new ticket when one was sealed with another period's key.
int TicketCallback(SSL*, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int seal) {
  TicketKeys& k = Keys();
  TicketKey key;
  int result = 1;
  {
    std::lock_guard<std::mutex> lock(k.lock);
    Refresh(k);
    if (seal) {
      key = k.keys[1];
    } else {
      int found = -1;
      for (int i = 0; i < 3; ++i)
        if (std::memcmp(name, k.keys[i].name, 16) == 0) found = i;
      if (found < 0) return 0;  // unknown key: a full handshake
      key = k.keys[found];
      result = found == 1 ? 1 : 2;
    }
  }
  if (seal) {
    std::memcpy(name, key.name, 16);
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  const EVP_CIPHER* aes = EVP_aes_256_cbc();
  const bool ok = (seal ? EVP_EncryptInit_ex(cipher, aes, nullptr, key.aes, iv)
                        : EVP_DecryptInit_ex(cipher, aes, nullptr, key.aes, iv)) == 1 &&
                  EVP_MAC_CTX_set_params(mac, params) == 1;
  OPENSSL_cleanse(&key, sizeof key);
  return ok ? result : -1;
}

}  // namespace

std::string InitTicketKeys(const std::string& secretFile) {
  TicketKeys& k = Keys();
  std::string secret;
  if (secretFile.empty()) {
    secret.resize(kMinSecret);
    auto* bytes = reinterpret_cast<unsigned char*>(secret.data());
    if (RAND_bytes(bytes, static_cast<int>(secret.size())) != 1)
      return "cannot make a ticket key: " + TlsErrorText();
  } else {
    const std::string error = ReadSmallFile(secretFile, kMaxSecret, secret);
    if (!error.empty()) return "ticket key file " + secretFile + ": " + error;
    if (secret.size() < kMinSecret)
      return "ticket key file " + secretFile + ": " + std::to_string(secret.size()) +
             " bytes, at least " + std::to_string(kMinSecret) + " wanted (openssl rand 48 > FILE)";
  }
  std::lock_guard<std::mutex> lock(k.lock);
  OPENSSL_cleanse(k.secret.data(), k.secret.size());
  k.secret = std::move(secret);
  for (TicketKey& key : k.keys) key.period = -1;
  return {};
}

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
  // Resumption by tickets only: a server-side session cache would grow with every client. Their
  // keys are the process's, not the context's, so a reload does not void them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketCallback);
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
