// The HTTP/1.1 front of the service.
#pragma once
#include <cstddef>
#include <string>

#include "geodb.h"

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;
  unsigned threads = 0;             // 0: one per core
  size_t maxConnections = 10000;    // further connections are closed on accept
  unsigned readTimeoutSeconds = 30; // a request must arrive whole within this (also keep-alive idle)
  unsigned writeTimeoutSeconds = 10;
};

// Serves until SIGINT or SIGTERM. Prints one "listening" line once the socket accepts.
// Returns the process exit code.
int RunServer(const ServerOptions& options, const GeoFile& db);
