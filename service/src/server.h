// The HTTP/1.1 front of the service, plain and over TLS.
#pragma once
#include <cstddef>
#include <string>

struct ServerOptions {
  std::string dbPath;
  std::string address = "127.0.0.1";
  unsigned short port = 8080;
  bool tls = false;  // also serve TLS on tlsPort with the certificate chain and key below
  unsigned short tlsPort = 443;
  std::string certFile, keyFile;
  std::string ticketKeyFile;        // session tickets' secret, shared by replicas; empty: random
  unsigned threads = 0;             // 0: one per core
  size_t maxConnections = 10000;    // further connections are closed on accept
  unsigned readTimeoutSeconds = 30; // a request must arrive whole within this (also keep-alive idle)
  unsigned writeTimeoutSeconds = 10;
};

// Loads the table and serves until SIGINT or SIGTERM. SIGHUP loads the table file again if it
// changed and the certificate and key, each swapped in only when it checks out whole. Prints one
// "listening" line once the sockets accept. Returns the process exit code.
int RunServer(const ServerOptions& options);
