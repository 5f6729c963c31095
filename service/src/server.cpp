#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "geodb.h"
#include "http.h"
#include "respond.h"
#include "tls.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
// Sockets bound to their loop's own executor type: the type-erased default costs a copy and a
// destruction of a polymorphic executor on every operation.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using Table = std::shared_ptr<const GeoFile>;

namespace {

// A request is one line and a few headers; nothing legitimate comes near this. A connection
// starts with a small read buffer that grows to this only for a long head.
constexpr size_t kHeadLimit = 4 * 1024;
constexpr size_t kFirstBuffer = 1024;
// Kernel buffers per connection, asked for on the listening socket so that accepted ones inherit
// them (Linux doubles the figure). Answers are under 400 bytes and requests under kHeadLimit; the
// default would let a client that never reads park megabytes of answers in the kernel.
constexpr int kSocketBuffer = 8 * 1024;
// After the last answer on a connection the server stops sending but reads on for a moment, so
// that the client's unread bytes do not turn the close into a reset that could destroy the answer.
constexpr uint32_t kLingerSeconds = 2;
constexpr size_t kLingerBytes = 64 * 1024;
// Deadlines count in whole seconds of a per-loop clock advanced by one sweep per second: no timer
// per operation and no clock read per request.
constexpr auto kSweepInterval = std::chrono::seconds(1);

struct Shared {
  const ServerOptions& options;
  std::atomic<size_t> connections{0};
};

// A connection as its loop's sweep sees it, whatever its stream.
struct Link {
  Link* prev = this;
  Link* next = this;
  uint32_t deadline = 0;
  Socket* socket = nullptr;
  void* session = nullptr;
  void (*destroy)(void*) = nullptr;
};

// One thread's event loop and the connections it owns. Only that thread touches it, except for
// work posted to its context.
struct Loop {
  explicit Loop(Shared& s, Table t) : shared(s), db(std::move(t)) {}
  ~Loop() {
    // Sessions own sockets of this context: they go first.
    while (sessions.next != &sessions) sessions.next->destroy(sessions.next->session);
  }
  Shared& shared;
  Table db;  // swapped by posted work between two handlers, never during one
  Link sessions;
  uint32_t tick = 0;
  net::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  net::steady_timer sweep{context};
};

// TLS straight on the socket: OpenSSL reads and writes the descriptor itself and the loop only
// says when it is ready, as nginx does. Its buffers are released while a connection is idle, so
// an idle TLS connection costs a few KiB (Asio's SSL stream keeps four 17 KiB buffers each).
struct TlsSocket {
  TlsSocket(Socket&& s, SSL* p) : socket(std::move(s)), ssl(p) {}
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket() { SSL_free(ssl); }
  Socket socket;
  SSL* ssl;
};

template <class Stream>
struct Session {
  template <class... Args>
  explicit Session(Loop& l, Args&&... args) : loop(l), stream(std::forward<Args>(args)...) {}
  Loop& loop;
  Link link;
  Stream stream;
  std::unique_ptr<char[]> in;
  size_t inSize = 0, inCapacity = 0;
  size_t lingered = 0;
  std::string out;
};
using PlainSession = Session<Socket>;
using TlsSession = Session<TlsSocket>;

Socket& Lowest(PlainSession* s) { return s->stream; }
Socket& Lowest(TlsSession* s) { return s->stream.socket; }

void Unlink(Link& link) {
  link.prev->next = link.next;
  link.next->prev = link.prev;
  link.prev = link.next = &link;
}

template <class Stream>
void Destroy(Session<Stream>* s) {
  Unlink(s->link);
  --s->loop.shared.connections;
  delete s;
}

void Expire(Loop& loop, Link& link, unsigned seconds) {
  // One more tick than asked: the clock may be about to advance.
  link.deadline = loop.tick + seconds + 1;
}

// --- Transport: the same three operations on a plain socket and on TLS. Each ends in
// done(error, bytes) called from the loop, never from inside the call that started it.

template <class Done>
void ReadSome(PlainSession* s, char* data, size_t size, Done done) {
  s->stream.async_read_some(net::buffer(data, size), std::move(done));
}

template <class Done>
void WriteOut(PlainSession* s, Done done) {
  net::async_write(s->stream, net::buffer(s->out), std::move(done));
}

template <class Call, class Done>
void TlsStep(TlsSession* s, Call call, Done done, bool immediate);

template <class Call, class Done>
void TlsWait(TlsSession* s, net::socket_base::wait_type wait, Call call, Done done) {
  s->stream.socket.async_wait(wait, [s, call, done](const ErrorCode& ec) mutable {
    if (ec) return done(ec, 0);
    TlsStep(s, call, std::move(done), false);
  });
}

// Runs one OpenSSL call to its end, waiting for the socket whenever OpenSSL asks to. A call that
// ends at once completes through the loop: a client that keeps the socket full cannot drive the
// handlers into an endless recursion.
template <class Call, class Done>
void TlsStep(TlsSession* s, Call call, Done done, bool immediate) {
  const int r = call();
  ErrorCode ec;
  if (r <= 0) {
    const int e = SSL_get_error(s->stream.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return TlsWait(s, net::socket_base::wait_read, call, std::move(done));
    if (e == SSL_ERROR_WANT_WRITE) return TlsWait(s, net::socket_base::wait_write, call, std::move(done));
    // OpenSSL's error queue is per thread and must be empty before the next call on any connection.
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) ec = net::error::eof;
    else ec = net::error::connection_aborted;
  }
  const size_t n = r > 0 ? static_cast<size_t>(r) : 0;
  if (!immediate) return done(ec, n);
  net::post(s->loop.context, [done = std::move(done), ec, n]() mutable { done(ec, n); });
}

template <class Done>
void ReadSome(TlsSession* s, char* data, size_t size, Done done) {
  auto call = [s, data, size] { return SSL_read(s->stream.ssl, data, static_cast<int>(size)); };
  // Nothing buffered in OpenSSL: wait for the socket rather than try a read that finds it empty.
  if (!SSL_has_pending(s->stream.ssl)) return TlsWait(s, net::socket_base::wait_read, call, std::move(done));
  TlsStep(s, call, std::move(done), true);
}

template <class Done>
void WriteOut(TlsSession* s, Done done) {
  auto call = [s] { return SSL_write(s->stream.ssl, s->out.data(), static_cast<int>(s->out.size())); };
  TlsStep(s, call, std::move(done), true);
}

// --- One connection's requests.

template <class Stream> void NextRequest(Session<Stream>* s);

// Ends the connection after its last answer: no more sending, and the client's remaining bytes
// read and dropped until it closes too or the linger time is up.
template <class Stream>
void Finish(Session<Stream>* s) {
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    SSL_shutdown(s->stream.ssl);  // close_notify, without waiting for the client's
    ERR_clear_error();
  }
  ErrorCode ignored;
  Lowest(s).shutdown(tcp::socket::shutdown_send, ignored);
  Expire(s->loop, s->link, kLingerSeconds);
  Lowest(s).async_read_some(net::buffer(s->in.get(), s->inCapacity), [s](const ErrorCode& ec, size_t n) {
    s->lingered += n;
    if (ec || s->lingered > kLingerBytes) return Destroy(s);
    Finish(s);
  });
}

template <class Stream>
void Send(Session<Stream>* s, bool close) {
  Expire(s->loop, s->link, s->loop.shared.options.writeTimeoutSeconds);
  WriteOut(s, [s, close](const ErrorCode& ec, size_t) {
    if (ec) return Destroy(s);
    if (close) return Finish(s);
    Expire(s->loop, s->link, s->loop.shared.options.readTimeoutSeconds);
    NextRequest(s);
  });
}

template <class Stream>
void Read(Session<Stream>* s) {
  if (s->inSize == s->inCapacity) {
    // Full and still no whole head: only the first, small buffer can be full here.
    auto bigger = std::make_unique<char[]>(kHeadLimit);
    std::memcpy(bigger.get(), s->in.get(), s->inSize);
    s->in = std::move(bigger);
    s->inCapacity = kHeadLimit;
  }
  ReadSome(s, s->in.get() + s->inSize, s->inCapacity - s->inSize, [s](const ErrorCode& ec, size_t n) {
    if (ec) return Destroy(s);
    s->inSize += n;
    NextRequest(s);
  });
}

// Answers the request at the front of the buffer, or reads on until one is whole.
template <class Stream>
void NextRequest(Session<Stream>* s) {
  const RequestHead head = ParseRequestHead(std::string_view(s->in.get(), s->inSize), kHeadLimit);
  if (head.outcome == HeadOutcome::kIncomplete) return Read(s);
  s->out.clear();
  if (head.outcome == HeadOutcome::kRefused) {
    // Where the next request would begin is not known: answer and close.
    FormatResponse(RefusalAnswer(head), false, false, true, s->out);
    s->inSize = 0;
    return Send(s, true);
  }
  const Answer answer = AnswerRequest(*s->loop.db, head.method, head.target);
  const bool close = !head.keepAlive;
  // The answer is copied out of the table here, so the write never refers to a table that a
  // reload could release meanwhile.
  FormatResponse(answer, head.method == "HEAD", head.http10, close, s->out);
  // Pipelined bytes after this head move to the front; usually there are none.
  std::memmove(s->in.get(), s->in.get() + head.length, s->inSize - head.length);
  s->inSize -= head.length;
  Send(s, close);
}

template <class Stream>
void Start(Session<Stream>* s) {
  Loop& loop = s->loop;
  s->link.socket = &Lowest(s);
  s->link.session = s;
  s->link.destroy = [](void* p) { Destroy(static_cast<Session<Stream>*>(p)); };
  s->link.prev = loop.sessions.prev;
  s->link.next = &loop.sessions;
  loop.sessions.prev->next = &s->link;
  loop.sessions.prev = &s->link;
  s->in = std::make_unique<char[]>(kFirstBuffer);
  s->inCapacity = kFirstBuffer;
  Expire(loop, s->link, loop.shared.options.readTimeoutSeconds);
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    auto call = [s] { return SSL_do_handshake(s->stream.ssl); };
    TlsStep(s, call, [s](const ErrorCode& ec, size_t) {
      if (ec) return Destroy(s);
      NextRequest(s);
    }, true);
  } else {
    NextRequest(s);
  }
}

void Sweep(Loop& loop) {
  loop.sweep.expires_after(kSweepInterval);
  loop.sweep.async_wait([&loop](const ErrorCode& ec) {
    if (ec) return;
    ++loop.tick;
    // Closing the socket ends the pending operation with an error; its handler frees the session.
    for (Link* l = loop.sessions.next; l != &loop.sessions; l = l->next) {
      if (l->deadline <= loop.tick) {
        ErrorCode ignored;
        l->socket->close(ignored);
      }
    }
    Sweep(loop);
  });
}

// Accepts on the first loop and hands each connection to the loops in turn, so that every
// thread carries an even share and no other process can join the listening port (as it could
// with one SO_REUSEPORT socket per thread).
struct Listener {
  Listener(std::vector<std::unique_ptr<Loop>>& l, Shared& s)
      : loops(l), shared(s), acceptor(l[0]->context), retry(l[0]->context) {}
  std::vector<std::unique_ptr<Loop>>& loops;
  Shared& shared;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  TlsContext tls;  // null on the plain port; replaced on reload
  size_t next = 0;
};

void Accept(Listener* l);

void OnAccept(Listener* l, const ErrorCode& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: pause instead of spinning, the idle ones will time out.
    l->retry.expires_after(std::chrono::milliseconds(100));
    l->retry.async_wait([l](const ErrorCode& e) {
      if (!e) Accept(l);
    });
    return;
  }
  if (l->shared.connections.load() >= l->shared.options.maxConnections) {
    ErrorCode ignored;
    socket.close(ignored);
    return Accept(l);
  }
  ++l->shared.connections;
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Loop& loop = *l->loops[l->next++ % l->loops.size()];
  const auto protocol = l->acceptor.local_endpoint(ignored).protocol();
  const int handle = socket.release(ignored);
  // The session is made on its own loop's thread: a loop's session list is that thread's alone.
  net::post(loop.context, [&loop, protocol, handle, tls = l->tls]() mutable {
    ErrorCode e;
    Socket moved(loop.context);
    moved.assign(protocol, handle, e);
    if (e) {
      ::close(handle);
      --loop.shared.connections;
      return;
    }
    if (!tls) return Start(new PlainSession(loop, std::move(moved)));
    // OpenSSL reads and writes the descriptor itself, so it must not block.
    moved.native_non_blocking(true, e);
    SSL* ssl = e ? nullptr : SSL_new(tls.get());
    if (!ssl || SSL_set_fd(ssl, moved.native_handle()) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      --loop.shared.connections;
      return;  // the socket closes as it goes
    }
    SSL_set_accept_state(ssl);
    Start(new TlsSession(loop, std::move(moved), ssl));
  });
  Accept(l);
}

void Accept(Listener* l) {
  l->acceptor.async_accept([l](const ErrorCode& ec, tcp::socket socket) { OnAccept(l, ec, std::move(socket)); });
}

std::string Listen(Listener& l, const tcp::endpoint& endpoint) {
  ErrorCode ec;
  l.acceptor.open(endpoint.protocol(), ec);
  if (!ec) l.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // One socket for both address families when listening on all IPv6 addresses.
  if (!ec && endpoint.address().is_v6()) l.acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) l.acceptor.set_option(net::socket_base::receive_buffer_size(kSocketBuffer), ec);
  if (!ec) l.acceptor.set_option(net::socket_base::send_buffer_size(kSocketBuffer), ec);
  if (!ec) l.acceptor.bind(endpoint, ec);
  if (!ec) l.acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec ? ec.message() : std::string();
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

// Loads and checks the whole table; the identity is taken first, so a file replaced meanwhile
// is at worst loaded once more on the next reload.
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

double MillisecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The main thread's part: signals and reloads, so that loading a table never stalls a request.
struct Control {
  const ServerOptions& options;
  std::vector<std::unique_ptr<Loop>>& loops;
  Listener* tlsListener = nullptr;
  Table table;
  FileIdentity identity;
  net::io_context context{1};
};

void ReloadTable(Control& c) {
  FileIdentity now;
  if (Identify(c.options.dbPath, now) && now == c.identity) return;
  const auto t0 = std::chrono::steady_clock::now();
  Table fresh;
  FileIdentity id;
  const std::string error = LoadTable(c.options.dbPath, fresh, id);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: new table refused, still serving the old one: %s\n", error.c_str());
    return;
  }
  for (auto& loop : c.loops) {
    net::post(loop->context, [&c, l = loop.get(), fresh] {
      Table old = std::exchange(l->db, fresh);
      // The last reference is dropped on this thread, not the loop's: freeing a table of tens of
      // megabytes would stall that loop's requests.
      net::post(c.context, [old = std::move(old)] {});
    });
  }
  std::fprintf(stderr, "zdgeo-server: loaded new table %s in %.1f ms, %u ranges (before: %u)\n",
               c.options.dbPath.c_str(), MillisecondsSince(t0), fresh->rowCount, c.table->rowCount);
  c.table = std::move(fresh);
  c.identity = id;
}

void ReloadCertificate(Control& c) {
  TlsContext fresh;
  const std::string error = MakeTlsContext(c.options.certFile, c.options.keyFile, fresh);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: new certificate refused, still using the old one: %s\n", error.c_str());
    return;
  }
  // Handshakes from now on use it; established connections keep theirs.
  net::post(c.loops[0]->context, [l = c.tlsListener, fresh] { l->tls = fresh; });
  std::fprintf(stderr, "zdgeo-server: loaded certificate %s\n", c.options.certFile.c_str());
}

void WaitSignals(Control& c, net::signal_set& signals, std::vector<Listener*> listeners) {
  signals.async_wait([&c, &signals, listeners](const ErrorCode& ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      ReloadTable(c);
      if (c.tlsListener) ReloadCertificate(c);
      return WaitSignals(c, signals, listeners);
    }
    net::post(c.loops[0]->context, [listeners] {
      ErrorCode ignored;
      for (Listener* l : listeners) l->acceptor.close(ignored);
    });
    for (auto& loop : c.loops) loop->context.stop();
    c.context.stop();
  });
}

}  // namespace

int RunServer(const ServerOptions& options) {
  RaiseDescriptorLimit();
  // OpenSSL writes with write(2): a peer gone meanwhile must give an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto t0 = std::chrono::steady_clock::now();
  Table table;
  FileIdentity identity;
  std::string error = LoadTable(options.dbPath, table, identity);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: %s\n", error.c_str());
    return 1;
  }
  // stdout carries the one "listening" line that scripts wait for; the rest goes to stderr.
  std::fprintf(stderr, "zdgeo-server: loaded %s in %.1f ms\n", options.dbPath.c_str(), MillisecondsSince(t0));
  TlsContext tls;
  if (options.tls) {
    error = MakeTlsContext(options.certFile, options.keyFile, tls);
    if (!error.empty()) {
      std::fprintf(stderr, "zdgeo-server: %s\n", error.c_str());
      return 1;
    }
  }
  ErrorCode ec;
  const auto address = net::ip::make_address(options.address, ec);
  if (ec) {
    std::fprintf(stderr, "zdgeo-server: bad listen address %s\n", options.address.c_str());
    return 2;
  }

  // Before the loops: sessions still queued in them at shutdown count themselves out here.
  Shared shared{options};
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(shared, table));
  Control control{options, loops, nullptr, std::move(table), identity};

  Listener plain(loops, shared);
  error = Listen(plain, tcp::endpoint(address, options.port));
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: cannot listen on %s port %u: %s\n", options.address.c_str(),
                 static_cast<unsigned>(options.port), error.c_str());
    return 1;
  }
  std::vector<Listener*> listeners{&plain};
  std::unique_ptr<Listener> secure;
  std::string tlsNote;
  if (options.tls) {
    secure = std::make_unique<Listener>(loops, shared);
    secure->tls = tls;
    error = Listen(*secure, tcp::endpoint(address, options.tlsPort));
    if (!error.empty()) {
      std::fprintf(stderr, "zdgeo-server: cannot listen on %s port %u: %s\n", options.address.c_str(),
                   static_cast<unsigned>(options.tlsPort), error.c_str());
      return 1;
    }
    listeners.push_back(secure.get());
    control.tlsListener = secure.get();
    tlsNote = ", tls port " + std::to_string(secure->acceptor.local_endpoint().port());
  }
  for (Listener* l : listeners) Accept(l);
  for (auto& loop : loops) Sweep(*loop);

  net::signal_set signals(control.context, SIGINT, SIGTERM, SIGHUP);
  WaitSignals(control, signals, listeners);
  std::printf("listening on %s port %u%s, %u ranges, %u threads\n", options.address.c_str(),
              static_cast<unsigned>(plain.acceptor.local_endpoint().port()), tlsNote.c_str(), control.table->rowCount,
              threads);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (auto& loop : loops) pool.emplace_back([l = loop.get()] { l->context.run(); });
  control.context.run();
  for (auto& t : pool) t.join();
  return 0;
}
