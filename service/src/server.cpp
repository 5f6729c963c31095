#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "respond.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A request is one line and a few headers; nothing legitimate comes near these. They also bound
// what a connection can hold: its read buffer never grows past kBufferLimit, so even the whole
// --max-connections each stuck inside a long header stay within a few tens of megabytes.
constexpr size_t kHeaderLimit = 4 * 1024;
constexpr size_t kBodyLimit = 1024;
constexpr size_t kBufferLimit = 6 * 1024;
// Deadlines are checked by one sweep per thread and second rather than by a timer per
// operation, which would cost a timer arm, a cancel and an extra handler on every request.
constexpr auto kSweepInterval = std::chrono::seconds(1);

struct Shared {
  const GeoFile& db;
  const ServerOptions& options;
  std::atomic<size_t> connections{0};
};

class Session;

// One thread's event loop and the connections it owns. Single-threaded: nothing here is shared.
struct Loop {
  std::list<Session*> sessions;  // declared before the context, which destroys sessions
  net::io_context context{1};
  net::steady_timer sweep{context};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Shared& shared, Loop& loop)
      : socket_(std::move(socket)), shared_(shared), loop_(loop), buffer_(kBufferLimit) {
    entry_ = loop_.sessions.insert(loop_.sessions.end(), this);
  }
  ~Session() {
    loop_.sessions.erase(entry_);
    --shared_.connections;
  }

  void Start() { ReadRequest(); }

  // Called by the sweep: closing the socket ends the pending operation with an error.
  void CloseIfLate(Clock::time_point now) {
    if (now >= deadline_) Close();
  }

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    deadline_ = Clock::now() + std::chrono::seconds(shared_.options.readTimeoutSeconds);
    http::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      return Close();
    }
    answer_ = Answer{};
    if (ec) {
      // A malformed request ends the connection: after a parse error we cannot know where the
      // next request would begin.
      answer_.status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      answer_.text = answer_.status == 431   ? "{\"error\":\"request header too large\"}"
                     : answer_.status == 413 ? "{\"error\":\"request body too large\"}"
                                             : "{\"error\":\"bad request\"}";
      return Send(false, 11, true);
    }
    const auto& req = parser_->get();
    answer_ = AnswerRequest(shared_.db, std::string_view(req.method_string().data(), req.method_string().size()),
                            std::string_view(req.target().data(), req.target().size()));
    Send(req.method() == http::verb::head, req.version(), !req.keep_alive());
  }

  void Send(bool head, unsigned version, bool close) {
    // One response per connection, reused; its body points into answer_ or the mapped table,
    // both of which outlive the write.
    const std::string_view body = AnswerBody(answer_);
    // The fixed headers stay from the connection's first answer; only what changes is set, which
    // saves the field allocations of a fresh message on every request.
    if (res_.find(http::field::server) == res_.end()) {
      res_.set(http::field::server, "zdgeo");
      res_.set(http::field::content_type, kJsonType);
    }
    res_.result(static_cast<http::status>(answer_.status));
    res_.version(version);
    if (!answer_.allow.empty()) res_.set(http::field::allow, beast::string_view(answer_.allow.data(), answer_.allow.size()));
    else res_.erase(http::field::allow);
    const bool hasCacheControl = res_.find(http::field::cache_control) != res_.end();
    if (answer_.cacheable && !hasCacheControl) res_.set(http::field::cache_control, "public, max-age=86400");
    if (!answer_.cacheable && hasCacheControl) res_.erase(http::field::cache_control);
    res_.keep_alive(!close);
    if (head) {
      res_.body() = {};
      res_.content_length(body.size());
    } else {
      res_.body() = beast::span<const char>(body.data(), body.size());
      res_.prepare_payload();
    }
    deadline_ = Clock::now() + std::chrono::seconds(shared_.options.writeTimeoutSeconds);
    auto done = [self = shared_from_this(), close](beast::error_code ec, size_t) {
      if (ec || close) return self->Close();
      self->ReadRequest();
    };
    if (head) {
      // Only the header: the serializer must not send the body whose length it announces.
      headSerializer_.emplace(res_);
      http::async_write_header(socket_, *headSerializer_, std::move(done));
    } else {
      http::async_write(socket_, res_, std::move(done));
    }
  }

  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  Shared& shared_;
  Loop& loop_;
  std::list<Session*>::iterator entry_;
  Clock::time_point deadline_{};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Answer answer_;
  http::response<http::span_body<const char>> res_;
  std::optional<http::response_serializer<http::span_body<const char>>> headSerializer_;
};

void Sweep(Loop& loop) {
  loop.sweep.expires_after(kSweepInterval);
  loop.sweep.async_wait([&loop](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (Session* s : loop.sessions) s->CloseIfLate(now);
    Sweep(loop);
  });
}

// Accepts on the first loop and hands each connection to the loops in turn, so that every
// thread carries an even share and no other process can join the listening port (as it could
// with one SO_REUSEPORT socket per thread).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::vector<std::unique_ptr<Loop>>& loops, tcp::acceptor& acceptor, Shared& shared)
      : loops_(loops), acceptor_(acceptor), shared_(shared), retry_(loops[0]->context),
        protocol_(acceptor.local_endpoint().protocol()) {}

  void Accept() {
    acceptor_.async_accept(beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning, the idle ones will time out.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->Accept();
      });
      return;
    }
    if (shared_.connections.load() >= shared_.options.maxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      ++shared_.connections;
      socket.set_option(tcp::no_delay(true), ec);
      Loop& loop = *loops_[next_++ % loops_.size()];
      const auto protocol = protocol_;
      const auto handle = socket.release(ec);
      Shared& shared = shared_;
      // The session is made on its own loop's thread: a loop's session list is that thread's alone.
      net::post(loop.context, [&loop, &shared, protocol, handle] {
        beast::error_code e;
        tcp::socket moved(loop.context);
        moved.assign(protocol, handle, e);
        if (e) {
          ::close(handle);
          --shared.connections;
          return;
        }
        std::make_shared<Session>(std::move(moved), shared, loop)->Start();
      });
    }
    Accept();
  }

  std::vector<std::unique_ptr<Loop>>& loops_;
  tcp::acceptor& acceptor_;
  Shared& shared_;
  net::steady_timer retry_;
  tcp::endpoint::protocol_type protocol_;
  size_t next_ = 0;
};

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int RunServer(const ServerOptions& options, const GeoFile& db) {
  RaiseDescriptorLimit();
  // Before the loops: sessions still queued in them at shutdown count themselves out here.
  Shared shared{db, options};
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  beast::error_code ec;
  const auto address = net::ip::make_address(options.address, ec);
  if (ec) {
    std::fprintf(stderr, "zdgeo-server: bad listen address %s\n", options.address.c_str());
    return 2;
  }
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
  tcp::acceptor acceptor(loops[0]->context);
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "zdgeo-server: cannot listen on %s port %u: %s\n", options.address.c_str(),
                 static_cast<unsigned>(options.port), ec.message().c_str());
    return 1;
  }
  const unsigned short port = acceptor.local_endpoint().port();
  std::make_shared<Listener>(loops, acceptor, shared)->Accept();
  for (auto& loop : loops) Sweep(*loop);

  net::signal_set signals(loops[0]->context, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& loop : loops) loop->context.stop();
  });
  std::printf("listening on %s port %u, %u ranges, %u threads\n", options.address.c_str(),
              static_cast<unsigned>(port), db.rowCount, threads);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loops, i] { loops[i]->context.run(); });
  loops[0]->context.run();
  for (auto& t : pool) t.join();
  return 0;
}
