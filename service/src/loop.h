// The event loops that carry the connections, one per thread, plain and TLS alike.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "geodb.h"
#include "server.h"
#include "tls.h"

using Table = std::shared_ptr<const GeoFile>;

// What all loops share: the options, the count of open connections, the listening sockets.
struct Shared {
  const ServerOptions& options;
  std::atomic<size_t> connections{0};
  int plainListener = -1, tlsListener = -1;
};

struct Loop;

// A loop answering from `table` that takes connections from the shared listening sockets, TLS ones
// with `tls`. Returns null with an error text when the system refuses it an epoll set.
Loop* MakeLoop(Shared& shared, Table table, TlsContext tls, std::string& error);
// Serves until mailed to stop; on the loop's own thread.
void RunLoop(Loop& loop);
// From another thread: a table and a certificate to switch to between two events (either may be
// null), or the request to stop.
void Mail(Loop& loop, Table table, TlsContext tls, bool stop);
// Closes the loop's connections and frees it, after RunLoop has returned.
void CloseLoop(Loop* loop);
