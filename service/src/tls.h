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

// Session ticket keys, shared by every context the process makes, so that tickets outlive a
// reload of the certificate. They derive from a secret: read from `secretFile` when it is not
// empty (replicas given the same file accept each other's tickets), else random for the process.
// A new key every 12 hours by the clock, the key before (and the next, for clocks a little
// apart) still accepted. Call once before MakeTlsContext; returns an error text naming the file.
std::string InitTicketKeys(const std::string& secretFile);

// The reason of OpenSSL's last error on this thread; clears the thread's error queue.
std::string TlsErrorText();
