#include "loop.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "http.h"
#include "respond.h"

namespace {

// A request is one line and a few headers; nothing legitimate comes near this.
constexpr size_t kHeadLimit = 4 * 1024;
// After the last answer on a connection the server stops sending but reads on for a moment, so
// that the client's unread bytes do not turn the close into a reset that could destroy the answer.
constexpr uint32_t kLingerSeconds = 2;
constexpr size_t kLingerBytes = 64 * 1024;
// A handshake takes milliseconds; one left half-way holds OpenSSL's handshake state (about
// 40 KiB), so it gets less time than a request.
constexpr unsigned kHandshakeSeconds = 10;
constexpr int kEventBatch = 128;
// Connections taken per readiness of a listening socket, so that a flood of new connections
// cannot starve the established ones.
constexpr int kAcceptBatch = 64;
// When a loop's connections fall this far below their peak, or to half of it, free heap pages go
// back to the system: glibc keeps them otherwise, and a burst of connections would leave the
// process large.
constexpr size_t kTrimAfterDrop = 256;

// What an epoll event points at, besides a session (whose address never takes these values).
constexpr uint64_t kWakeEvent = 1;
constexpr uint64_t kPlainListenerEvent = 2;
constexpr uint64_t kTlsListenerEvent = 3;

struct Session;

// Where a connection stands for eviction at the connection cap. A connection that has never sent a
// byte goes first, then the one idle longest between requests; one in the middle of a request or
// an answer is never evicted. Each kind has its own list, oldest first, so a choice costs nothing.
enum Standing : uint8_t { kSilent, kIdle, kBusy, kStandings };

struct SessionList {
  Session* head = nullptr;
  Session* tail = nullptr;
};

}  // namespace

// One thread's event loop and the connections it owns. Only that thread touches it, except for
// the mail box, which the main thread fills before it writes to `wake`.
struct Loop {
  Shared* shared = nullptr;
  int epoll = -1;
  int wake = -1;
  bool acceptPaused = false;
  SessionList lists[kStandings];  // every connection is on one of them
  Session* evicted = nullptr;     // closed during this batch of events, to be freed after it
  size_t count = 0, peak = 0;  // connections now, and most since the last trim
  uint32_t tick = 0;  // seconds; deadlines count in these
  Table db;           // swapped between two events, never during one
  TlsContext tls;     // for new TLS connections; each connection's SSL holds its own reference
  std::string out;    // the answer being sent
  std::string date;   // the Date header's value, renewed when the second changes
  time_t dateOf = 0;
  char in[kHeadLimit];  // what one read brought, until it is answered or kept by its session
  std::mutex mailLock;
  std::atomic<bool> mailWaiting{false};
  Table mailTable;
  TlsContext mailTls;
  bool mailStop = false;
  bool stopping = false;
};

namespace {

enum class Phase : uint8_t { kHandshake, kReading, kWriting, kLingering };

// One connection. Between requests it holds nothing but this: a request that arrives whole is
// read into its loop's buffer and answered from there, and an answer the socket takes at once is
// never copied. Only a request that comes in parts, pipelined requests and an answer the socket
// cannot take yet are kept here, each bounded.
struct Session {
  Loop* loop = nullptr;
  Session* prev = nullptr;
  Session* next = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;  // null on the plain port
  Phase phase = Phase::kReading;
  Standing standing = kSilent;
  bool evicted = false;
  // False once a read found the socket empty: with edge-triggered events the next arrival brings
  // an event, so there is nothing to read until then and no need to ask.
  bool readable = false;
  // The peer has finished sending (its FIN came): once what it sent is answered, the connection
  // is over. Remembered, because the read that found the request may already have taken the
  // readiness that the end of input brought.
  bool peerDone = false;
  bool closeAfter = false;
  uint32_t deadline = 0;
  std::unique_ptr<char[]> held;  // kHeadLimit bytes when present
  size_t heldSize = 0;
  std::unique_ptr<char[]> pending;  // the unsent rest of an answer
  size_t pendingSize = 0, pendingSent = 0;
  size_t lingered = 0;
};

enum class Step { kAgain, kWait, kGone };

void Expire(Session* s, unsigned seconds) {
  // One more tick than asked: the clock may be about to advance.
  s->deadline = s->loop->tick + seconds + 1;
}

void Unlink(Session* s) {
  SessionList& list = s->loop->lists[s->standing];
  if (s->prev) s->prev->next = s->next;
  else list.head = s->next;
  if (s->next) s->next->prev = s->prev;
  else list.tail = s->prev;
  s->prev = s->next = nullptr;
}

void Link(Session* s, Standing standing) {
  SessionList& list = s->loop->lists[standing];
  s->standing = standing;
  s->prev = list.tail;
  s->next = nullptr;
  if (list.tail) list.tail->next = s;
  else list.head = s;
  list.tail = s;
}

// Moves the connection to the end of another list: the newest of its kind.
void Stand(Session* s, Standing standing) {
  if (s->standing == standing) return;
  Unlink(s);
  Link(s, standing);
}

// Closes the connection; the Session itself stays for the caller to free.
void Close(Session* s) {
  Loop& loop = *s->loop;
  Unlink(s);
  --loop.count;
  --loop.shared->connections;
  SSL_free(s->ssl);
  s->ssl = nullptr;
  ::close(s->fd);  // also takes it out of the epoll set
  s->fd = -1;
}

void Destroy(Session* s) {
  Close(s);
  delete s;
}

// Closes a connection to make room for a new one. Its events may still wait further on in the
// batch being handled, so it is freed only after the batch.
void Evict(Session* s) {
  Close(s);
  s->evicted = true;
  s->next = s->loop->evicted;
  s->loop->evicted = s;
}

// --- Reading and writing, plain or TLS. Reads return the bytes read, 0 when nothing can be read
// now, -1 when the connection is over.

// OpenSSL reads the socket itself; this tells the session when such a read found it drained.
// Bytes it read put the session in the middle of something (a handshake or a request).
long NoteShortRead(BIO* bio, int oper, const char*, size_t len, int, long, int ret, size_t* processed) {
  if (oper != (BIO_CB_READ | BIO_CB_RETURN)) return ret;
  Session* s = reinterpret_cast<Session*>(BIO_get_callback_arg(bio));
  if (ret <= 0 || !processed || *processed < len) s->readable = false;
  if (ret > 0 && processed && *processed > 0) Stand(s, kBusy);
  return ret;
}

bool CanRead(const Session* s) { return s->readable || (s->ssl && SSL_has_pending(s->ssl)); }

long RawRead(Session* s, char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s->fd, data, size, 0);
    if (n > 0) {
      if (static_cast<size_t>(n) < size) s->readable = false;
      Stand(s, kBusy);
      return n;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s->readable = false;
      return 0;
    }
    return -1;
  }
}

long ReadSome(Session* s, char* data, size_t size) {
  if (!s->ssl) return RawRead(s, data, size);
  const int n = SSL_read(s->ssl, data, static_cast<int>(size));
  if (n > 0) return n;
  const int e = SSL_get_error(s->ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  // OpenSSL's error queue is per thread and must be empty before the next call on any connection.
  ERR_clear_error();
  return -1;
}

// Returns the bytes written (TLS: all or none), 0 when the socket takes nothing now, -1 when the
// connection is over.
long WriteSome(Session* s, const char* data, size_t size) {
  if (!s->ssl) {
    for (;;) {
      const ssize_t n = ::send(s->fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }
  const int n = SSL_write(s->ssl, data, static_cast<int>(size));
  if (n > 0) return n;
  const int e = SSL_get_error(s->ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  ERR_clear_error();
  return -1;
}

// --- One connection's requests.

Step Answered(Session* s) {
  if (s->closeAfter) {
    // No more sending; the client's remaining bytes are read and dropped until it closes too or
    // the linger time is up.
    if (s->ssl) {
      SSL_shutdown(s->ssl);  // close_notify, without waiting for the client's
      ERR_clear_error();
    }
    ::shutdown(s->fd, SHUT_WR);
    s->held.reset();
    s->heldSize = 0;
    s->phase = Phase::kLingering;
    Expire(s, kLingerSeconds);
    return Step::kAgain;
  }
  s->phase = Phase::kReading;
  // Between requests, unless the next one has begun: the first to go when the cap is reached.
  if (s->heldSize == 0 && !(s->ssl && SSL_has_pending(s->ssl))) Stand(s, kIdle);
  Expire(s, s->loop->shared->options.readTimeoutSeconds);
  return Step::kAgain;
}

// Sends the loop's answer; what the socket does not take now is kept until it can.
Step Send(Session* s, bool close) {
  const std::string& out = s->loop->out;
  s->closeAfter = close;
  Expire(s, s->loop->shared->options.writeTimeoutSeconds);
  const long n = WriteSome(s, out.data(), out.size());
  if (n < 0) return Step::kGone;
  if (static_cast<size_t>(n) == out.size()) return Answered(s);
  // OpenSSL is then given the same bytes again from here (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
  s->pendingSize = out.size() - n;
  s->pendingSent = 0;
  s->pending = std::make_unique<char[]>(s->pendingSize);
  std::memcpy(s->pending.get(), out.data() + n, s->pendingSize);
  s->phase = Phase::kWriting;
  return Step::kWait;
}

Step WritePending(Session* s) {
  const long n = WriteSome(s, s->pending.get() + s->pendingSent, s->pendingSize - s->pendingSent);
  if (n < 0) return Step::kGone;
  if (n == 0) return Step::kWait;
  s->pendingSent += n;
  if (s->pendingSent < s->pendingSize) return Step::kWait;
  s->pending.reset();
  return Answered(s);
}

void TakeMail(Loop& loop);

// Formats the answer to a parsed head into the loop's buffer. The answer is copied out of the
// table here, so a table swapped in later can never be half-read by an answer.
bool Compose(Session* s, const RequestHead& head) {
  Loop& loop = *s->loop;
  loop.out.clear();
  if (head.outcome == HeadOutcome::kRefused) {
    // Where the next request would begin is not known: answer and close.
    FormatResponse(RefusalAnswer(head), false, false, true, loop.date, loop.out);
    return true;
  }
  // A table reloaded before this request was read must be the one that answers it, even when
  // the mail and the request arrive in one batch of events.
  if (loop.mailWaiting.load(std::memory_order_acquire)) TakeMail(loop);
  const Answer answer = AnswerRequest(*loop.db, head.method, head.target);
  const bool close = !head.keepAlive;
  FormatResponse(answer, head.method == "HEAD", head.http10, close, loop.date, loop.out);
  return close;
}

void Hold(Session* s, const char* data, size_t size) {
  if (!s->held) s->held = std::make_unique<char[]>(kHeadLimit);
  std::memmove(s->held.get(), data, size);
  s->heldSize = size;
}

Step ReadRequest(Session* s) {
  Loop& loop = *s->loop;
  if (s->heldSize > 0) {
    // Part of a request, or pipelined requests, kept from earlier reads.
    const RequestHead head = ParseRequestHead(std::string_view(s->held.get(), s->heldSize), kHeadLimit);
    if (head.outcome == HeadOutcome::kIncomplete) {
      if (!CanRead(s)) return s->peerDone ? Step::kGone : Step::kWait;
      const long n = ReadSome(s, s->held.get() + s->heldSize, kHeadLimit - s->heldSize);
      if (n < 0) return Step::kGone;
      if (n == 0) return Step::kWait;
      s->heldSize += n;
      return Step::kAgain;
    }
    const bool close = Compose(s, head);
    const size_t rest = head.outcome == HeadOutcome::kComplete ? s->heldSize - head.length : 0;
    if (rest > 0) Hold(s, s->held.get() + head.length, rest);
    else {
      s->held.reset();
      s->heldSize = 0;
    }
    return Send(s, close);
  }
  if (!CanRead(s)) return s->peerDone ? Step::kGone : Step::kWait;
  const long n = ReadSome(s, loop.in, kHeadLimit);
  if (n < 0) return Step::kGone;
  if (n == 0) return Step::kWait;
  const RequestHead head = ParseRequestHead(std::string_view(loop.in, n), kHeadLimit);
  if (head.outcome == HeadOutcome::kIncomplete) {
    Hold(s, loop.in, n);
    return Step::kAgain;
  }
  const bool close = Compose(s, head);
  if (head.outcome == HeadOutcome::kComplete && static_cast<size_t>(n) > head.length)
    Hold(s, loop.in + head.length, n - head.length);
  return Send(s, close);
}

Step Handshake(Session* s) {
  const int r = SSL_do_handshake(s->ssl);
  if (r == 1) {
    s->phase = Phase::kReading;
    // Done with the handshake and waiting for a request: idle, like a kept-alive connection.
    if (!SSL_has_pending(s->ssl)) Stand(s, kIdle);
    Expire(s, s->loop->shared->options.readTimeoutSeconds);
    return Step::kAgain;
  }
  const int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ && s->peerDone && !s->readable) return Step::kGone;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Step::kWait;
  ERR_clear_error();
  return Step::kGone;
}

Step Linger(Session* s) {
  if (!s->readable) return s->peerDone ? Step::kGone : Step::kWait;
  const long n = RawRead(s, s->loop->in, kHeadLimit);
  if (n < 0) return Step::kGone;
  s->lingered += n;
  if (s->lingered > kLingerBytes) return Step::kGone;
  return n == 0 ? Step::kWait : Step::kAgain;
}

// Moves the connection on as far as its socket allows.
void Drive(Session* s) {
  for (;;) {
    Step step = Step::kWait;
    switch (s->phase) {
      case Phase::kHandshake: step = Handshake(s); break;
      case Phase::kReading: step = ReadRequest(s); break;
      case Phase::kWriting: step = WritePending(s); break;
      case Phase::kLingering: step = Linger(s); break;
    }
    if (step == Step::kGone) return Destroy(s);
    if (step == Step::kWait) return;
  }
}

// --- The loop's own work.

void Watch(Loop& loop, int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev);
}

// Every loop waits on the same listening sockets; EPOLLEXCLUSIVE wakes one of them per new
// connection, so connections go to whichever loop is free and no other process can join the port
// (as it could with one SO_REUSEPORT socket per loop).
void WatchListeners(Loop& loop) {
  const Shared& shared = *loop.shared;
  Watch(loop, shared.plainListener, EPOLLIN | EPOLLEXCLUSIVE, kPlainListenerEvent);
  if (shared.tlsListener >= 0) Watch(loop, shared.tlsListener, EPOLLIN | EPOLLEXCLUSIVE, kTlsListenerEvent);
}

void Adopt(Loop& loop, int fd, bool tls) {
  auto s = std::make_unique<Session>();
  s->loop = &loop;
  s->fd = fd;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    // A certificate reloaded before this connection came must be the one it gets, even when the
    // mail and the connection arrive in one batch of events.
    if (loop.mailWaiting.load(std::memory_order_acquire)) TakeMail(loop);
    s->ssl = SSL_new(loop.tls.get());
    if (!s->ssl || SSL_set_fd(s->ssl, fd) != 1) {
      SSL_free(s->ssl);
      ERR_clear_error();
      ::close(fd);
      --loop.shared->connections;
      return;
    }
    SSL_set_accept_state(s->ssl);
    BIO* bio = SSL_get_rbio(s->ssl);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(s.get()));
    BIO_set_callback_ex(bio, NoteShortRead);
    s->phase = Phase::kHandshake;
  }
  const unsigned readTimeout = loop.shared->options.readTimeoutSeconds;
  Expire(s.get(), tls ? std::min(readTimeout, kHandshakeSeconds) : readTimeout);
  Session* session = s.release();
  Link(session, kSilent);
  loop.peak = std::max(loop.peak, ++loop.count);
  // Registered once for both directions, edge-triggered: a connection costs no epoll_ctl per
  // request. The first event comes at once (the socket is writable) and finds any request there.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<uintptr_t>(session);
  if (epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) Destroy(session);
}

void AcceptSome(Loop& loop, int listener, bool tls) {
  Shared& shared = *loop.shared;
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: stop accepting until the next sweep instead of spinning;
      // idle connections time out meanwhile.
      epoll_ctl(loop.epoll, EPOLL_CTL_DEL, shared.plainListener, nullptr);
      if (shared.tlsListener >= 0) epoll_ctl(loop.epoll, EPOLL_CTL_DEL, shared.tlsListener, nullptr);
      loop.acceptPaused = true;
      return;
    }
    if (shared.connections.load(std::memory_order_relaxed) >= shared.options.maxConnections) {
      // Full: a connection that does nothing makes room, so that idle ones cannot lock others
      // out. Only this loop's own are candidates; the kernel spreads connections over the loops.
      Session* victim = loop.lists[kSilent].head;
      if (!victim) victim = loop.lists[kIdle].head;
      if (!victim) {
        ::close(fd);
        continue;
      }
      Evict(victim);
    }
    ++shared.connections;
    Adopt(loop, fd, tls);
  }
}

void Sweep(Loop& loop) {
  ++loop.tick;
  for (SessionList& list : loop.lists) {
    for (Session* s = list.head; s;) {
      Session* next = s->next;
      if (s->deadline <= loop.tick) Destroy(s);
      s = next;
    }
  }
  if (loop.acceptPaused) {
    loop.acceptPaused = false;
    WatchListeners(loop);
  }
  const size_t drop = loop.peak - loop.count;
  if (drop >= kTrimAfterDrop || (drop > 0 && 2 * drop >= loop.peak)) {
    loop.peak = loop.count;
    malloc_trim(0);
  }
}

// Takes what the main thread left.
void TakeMail(Loop& loop) {
  uint64_t count;
  if (::read(loop.wake, &count, sizeof count) < 0) {}  // only clears the eventfd
  Table table;
  TlsContext tls;
  {
    std::lock_guard<std::mutex> lock(loop.mailLock);
    table = std::move(loop.mailTable);
    tls = std::move(loop.mailTls);
    loop.stopping = loop.mailStop;
    loop.mailWaiting.store(false, std::memory_order_relaxed);
  }
  // The main thread still holds the old table and frees it once no loop does: freeing tens of
  // megabytes here would stall this loop's requests.
  if (table) std::swap(loop.db, table);
  if (tls) std::swap(loop.tls, tls);
}

double CoarseSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

void RunLoop(Loop& loop) {
  epoll_event events[kEventBatch];
  double nextTick = CoarseSeconds() + 1;
  for (;;) {
    const int timeout = std::max(0, static_cast<int>((nextTick - CoarseSeconds()) * 1000) + 1);
    const int n = epoll_wait(loop.epoll, events, kEventBatch, timeout);
    // One look at the clock per batch of events (vDSO, no system call).
    const time_t wall = ::time(nullptr);
    if (wall != loop.dateOf) {
      loop.dateOf = wall;
      loop.date = HttpDate(wall);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t what = events[i].data.u64;
      if (what == kWakeEvent) {
        TakeMail(loop);
      } else if (what == kPlainListenerEvent) {
        AcceptSome(loop, loop.shared->plainListener, false);
      } else if (what == kTlsListenerEvent) {
        AcceptSome(loop, loop.shared->tlsListener, true);
      } else {
        Session* s = reinterpret_cast<Session*>(what);
        if (s->evicted) continue;
        const uint32_t e = events[i].events;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->readable = true;
        if (e & (EPOLLRDHUP | EPOLLHUP)) s->peerDone = true;
        Drive(s);
      }
    }
    while (Session* s = loop.evicted) {
      loop.evicted = s->next;
      delete s;
    }
    if (loop.stopping) return;
    const double now = CoarseSeconds();
    if (now >= nextTick) {
      Sweep(loop);
      nextTick = std::max(nextTick + 1, now);
    }
  }
}

void CloseLoop(Loop* loop) {
  for (SessionList& list : loop->lists)
    while (list.head) Destroy(list.head);
  if (loop->epoll >= 0) ::close(loop->epoll);
  if (loop->wake >= 0) ::close(loop->wake);
  delete loop;
}

void Mail(Loop& loop, Table table, TlsContext tls, bool stop) {
  {
    std::lock_guard<std::mutex> lock(loop.mailLock);
    if (table) loop.mailTable = std::move(table);
    if (tls) loop.mailTls = std::move(tls);
    loop.mailStop = loop.mailStop || stop;
    loop.mailWaiting.store(true, std::memory_order_release);
  }
  const uint64_t one = 1;
  if (::write(loop.wake, &one, sizeof one) < 0) {}  // a full counter still wakes the loop
}

Loop* MakeLoop(Shared& shared, Table table, TlsContext tls, std::string& error) {
  auto loop = std::make_unique<Loop>();
  loop->shared = &shared;
  loop->db = std::move(table);
  loop->tls = std::move(tls);
  loop->out.reserve(1024);
  loop->epoll = epoll_create1(EPOLL_CLOEXEC);
  loop->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->epoll < 0 || loop->wake < 0) {
    error = std::strerror(errno);
    CloseLoop(loop.release());
    return nullptr;
  }
  Watch(*loop, loop->wake, EPOLLIN, kWakeEvent);
  WatchListeners(*loop);
  return loop.release();
}
