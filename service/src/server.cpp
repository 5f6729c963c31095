#include "server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "geodb.h"
#include "loop.h"
#include "tls.h"

namespace {

// Kernel buffers per connection, asked for on the listening socket so that accepted ones inherit
// them (Linux doubles the figure). Answers are under 400 bytes and requests under 4 KiB; the
// default would let a client that never reads park megabytes of answers in the kernel.
constexpr int kSocketBuffer = 8 * 1024;

std::string Listen(const std::string& address, unsigned short port, int& fd) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return "bad listen address";
  }
  fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int one = 1, zero = 0, buffer = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // One socket for both address families when listening on an IPv6 address such as ::.
  if (storage.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    fd = -1;
    return error;
  }
  return {};
}

unsigned short BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What tells one version of the table file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

bool Identify(const std::string& path, FileIdentity& id) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

// Loads and checks the whole table. The identity is taken first, so a file replaced meanwhile is
// at worst loaded once more on the next reload.
std::string LoadTable(const std::string& path, Table& table, FileIdentity& id) {
  Identify(path, id);
  auto file = std::make_unique<GeoFile>();
  const std::string error = OpenGeoFile(path, *file);
  if (!error.empty()) return error;
  table = Table(file.release(), [](const GeoFile* f) {
    GeoFile* owned = const_cast<GeoFile*>(f);
    CloseGeoFile(*owned);
    delete owned;
  });
  return {};
}

double MillisecondsSince(const timespec& t0) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - t0.tv_sec) * 1e3 + (t.tv_nsec - t0.tv_nsec) * 1e-6;
}

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// The loader thread's part: reloads run there, so that the main thread, which takes the signals,
// can end the process promptly whatever a load is doing.
struct Control {
  const ServerOptions& options;
  std::vector<Loop*>& loops;
  Table table;
  // The file last loaded or refused: a reload looks again only once it has changed, so a bad file
  // is not read and reported anew at every signal (say, one for a new certificate).
  FileIdentity identity;
  std::vector<Table> retired;  // replaced tables, freed here once no loop holds them
  // Between the two threads.
  std::mutex lock;
  std::condition_variable wake;
  bool reloadWanted = false;  // signals during a load coalesce into one more load afterwards
  bool stop = false;
  bool loading = false;
};

void ReloadTable(Control& c) {
  FileIdentity now;
  if (Identify(c.options.dbPath, now) && now == c.identity) return;
  const timespec t0 = Now();
  Table fresh;
  FileIdentity id;
  const std::string error = LoadTable(c.options.dbPath, fresh, id);
  c.identity = id;
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: new table refused, still serving the old one: %s\n", error.c_str());
    return;
  }
  const double elapsedMs = MillisecondsSince(t0);
  for (Loop* loop : c.loops) Mail(*loop, fresh, nullptr, false);
  // Told only once every loop has it in its mail box: a request that follows the line is
  // answered from the new table.
  std::fprintf(stderr,
               "zdgeo-server: loaded new table %s in %.1f ms, %u ranges, %u IPv6 ranges "
               "(before: %u, %u)\n",
               c.options.dbPath.c_str(), elapsedMs, fresh->rowCount, fresh->ipv6.rowCount,
               c.table->rowCount, c.table->ipv6.rowCount);
  c.retired.push_back(std::exchange(c.table, std::move(fresh)));
}

void ReloadCertificate(Control& c) {
  TlsContext fresh;
  const std::string error = MakeTlsContext(c.options.certFile, c.options.keyFile, fresh);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: new certificate refused, still using the old one: %s\n", error.c_str());
    return;
  }
  // Handshakes from now on use it; established connections keep theirs.
  for (Loop* loop : c.loops) Mail(*loop, nullptr, fresh, false);
  std::fprintf(stderr, "zdgeo-server: loaded certificate %s\n", c.options.certFile.c_str());
}

void ReleaseRetired(Control& c) {
  std::erase_if(c.retired, [](const Table& t) { return t.use_count() == 1; });
}

void RunLoader(Control& c) {
  std::unique_lock<std::mutex> lock(c.lock);
  for (;;) {
    c.wake.wait_for(lock, std::chrono::seconds(1), [&c] { return c.reloadWanted || c.stop; });
    if (c.stop) return;
    lock.unlock();
    ReleaseRetired(c);
    // Never more than the serving table and one candidate: a new load waits until every loop has
    // let go of the table replaced last (they switch within milliseconds).
    const bool waitForLoops = !c.retired.empty();
    lock.lock();
    if (!c.reloadWanted) continue;
    if (waitForLoops) {
      c.wake.wait_for(lock, std::chrono::milliseconds(5), [&c] { return c.stop; });
      continue;
    }
    c.reloadWanted = false;
    c.loading = true;
    lock.unlock();
    ReloadTable(c);
    if (c.options.tls) ReloadCertificate(c);
    lock.lock();
    c.loading = false;
    c.wake.notify_all();
  }
}

// glibc keeps freed memory unless told otherwise. Small chunks wait in "fast bins" that are merged
// only by malloc_trim, which then leaves the merged top of a thread's arena in place; freeing a
// big block (a replaced table) raises the trim threshold to twice its size for good. Without fast
// bins and with fixed thresholds, what a burst of connections freed goes back as it is freed, and
// malloc_trim after a burst returns the free pages left between live ones.
void KeepHeapSmall() {
  constexpr int kThreshold = 128 * 1024;
  mallopt(M_MXFAST, 0);
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace

int RunServer(const ServerOptions& options) {
  KeepHeapSmall();
  RaiseDescriptorLimit();
  // OpenSSL writes with write(2): a client gone meanwhile must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  TlsContext tls;
  if (options.tls) {
    error = InitTicketKeys(options.ticketKeyFile);
    if (error.empty()) error = MakeTlsContext(options.certFile, options.keyFile, tls);
    if (!error.empty()) {
      std::fprintf(stderr, "zdgeo-server: %s\n", error.c_str());
      return 1;
    }
  }
  // The ports before the table, so that a taken port or a bad address is told at once; clients
  // that come meanwhile wait in the listening queue.
  Shared shared{options};
  error = Listen(options.address, options.port, shared.plainListener);
  if (error.empty() && options.tls) error = Listen(options.address, options.tlsPort, shared.tlsListener);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: cannot listen on %s port %u: %s\n", options.address.c_str(),
                 static_cast<unsigned>(shared.plainListener < 0 ? options.port : options.tlsPort), error.c_str());
    if (shared.plainListener >= 0) ::close(shared.plainListener);
    return error == "bad listen address" ? 2 : 1;
  }
  const timespec t0 = Now();
  Table table;
  FileIdentity identity;
  error = LoadTable(options.dbPath, table, identity);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: %s\n", error.c_str());
    return 1;
  }
  // stdout carries the one "listening" line that scripts wait for; the rest goes to stderr.
  std::fprintf(stderr, "zdgeo-server: loaded %s in %.1f ms\n", options.dbPath.c_str(), MillisecondsSince(t0));

  // Signals are taken by the main thread alone: blocked here, before any loop thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<Loop*> loops;
  for (unsigned i = 0; i < threads; ++i) {
    Loop* loop = MakeLoop(shared, table, tls, error);
    if (!loop) {
      std::fprintf(stderr, "zdgeo-server: cannot make an event loop: %s\n", error.c_str());
      return 1;
    }
    loops.push_back(loop);
  }
  Control control{options, loops, std::move(table), identity, {}, {}, {}, false, false, false};

  std::string tlsNote;
  if (options.tls) tlsNote = ", tls port " + std::to_string(BoundPort(shared.tlsListener));
  // A table without IPv6 rows answers IPv6 queries 503: said here, where an operator looks.
  std::printf("listening on %s port %u%s, %u ranges, %u IPv6 ranges, %u threads\n",
              options.address.c_str(), static_cast<unsigned>(BoundPort(shared.plainListener)),
              tlsNote.c_str(), control.table->rowCount, control.table->ipv6.rowCount, threads);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (Loop* loop : loops) pool.emplace_back([loop] { RunLoop(*loop); });
  std::thread loader([&control] { RunLoader(control); });
  for (;;) {
    const int signal = sigwaitinfo(&signals, nullptr);
    if (signal == SIGHUP) {
      std::lock_guard<std::mutex> lock(control.lock);
      control.reloadWanted = true;
      control.wake.notify_all();
    } else if (signal == SIGINT || signal == SIGTERM) {
      break;
    }
  }
  for (Loop* loop : loops) Mail(*loop, nullptr, nullptr, true);
  for (auto& t : pool) t.join();
  bool loaderDone = false;
  {
    std::unique_lock<std::mutex> lock(control.lock);
    control.stop = true;
    control.wake.notify_all();
    // A load blocked on its file (a hung file system) must not keep the process alive.
    loaderDone = control.wake.wait_for(lock, std::chrono::seconds(1),
                                       [&control] { return !control.loading; });
  }
  if (!loaderDone) {
    std::fprintf(stderr, "zdgeo-server: a reload still under way; leaving without it\n");
    std::fflush(nullptr);
    _exit(0);
  }
  loader.join();
  for (Loop* loop : loops) CloseLoop(loop);
  ::close(shared.plainListener);
  if (shared.tlsListener >= 0) ::close(shared.tlsListener);
  return 0;
}
