// The server's TLS settings, read from PEM files.
#pragma once
#include <memory>
#include <string>

struct ssl_ctx_st;
// Shared by the listener and every connection's SSL object (which holds its own reference), so a
// reload can replace it while older connections go on with theirs.
using TlsContext = std::shared_ptr<ssl_ctx_st>;

// A server context for the certificate chain and key in these files: TLS 1.2 and 1.3 only, ECDHE
// key exchange and AEAD ciphers only. Returns an error text naming the file at fault, empty on
// success.
std::string MakeTlsContext(const std::string& certFile, const std::string& keyFile, TlsContext& context);

// The reason of OpenSSL's last error on this thread; clears the thread's error queue.
std::string TlsErrorText();
