#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "respond.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A request is one line and a few headers; nothing legitimate comes near these.
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 4 * 1024;
constexpr size_t kBufferLimit = 16 * 1024;

struct Shared {
  const GeoFile& db;
  const ServerOptions& options;
  std::atomic<size_t> connections{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Shared& shared) : stream_(std::move(socket)), shared_(shared), buffer_(kBufferLimit) {}
  ~Session() { --shared_.connections; }

  void Start() { ReadRequest(); }

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(std::chrono::seconds(shared_.options.readTimeoutSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return Close();
    }
    if (ec) {
      // A malformed request ends the connection: after a parse error we cannot know where the
      // next request would begin.
      const int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      Answer a;
      a.status = status;
      a.body = status == 431 ? "{\"error\":\"request header too large\"}"
               : status == 413 ? "{\"error\":\"request body too large\"}"
                               : "{\"error\":\"bad request\"}";
      return Send(std::move(a), false, 11, true);
    }
    const auto& req = parser_->get();
    Answer a = AnswerRequest(shared_.db, std::string_view(req.method_string().data(), req.method_string().size()),
                                   std::string_view(req.target().data(), req.target().size()));
    Send(std::move(a), req.method() == http::verb::head, req.version(), !req.keep_alive());
  }

  void Send(Answer a, bool head, unsigned version, bool close) {
    // One response object per connection, reused: a connection carries one exchange at a time.
    res_ = {};
    res_.result(static_cast<http::status>(a.status));
    res_.version(version);
    res_.set(http::field::server, "zdgeo");
    res_.set(http::field::content_type, a.contentType);
    if (!a.allow.empty()) res_.set(http::field::allow, a.allow);
    if (a.cacheable) res_.set(http::field::cache_control, "public, max-age=86400");
    res_.keep_alive(!close);
    if (head) {
      res_.content_length(a.body.size());
    } else {
      res_.body() = std::move(a.body);
      res_.prepare_payload();
    }
    stream_.expires_after(std::chrono::seconds(shared_.options.writeTimeoutSeconds));
    auto done = [self = shared_from_this(), close](beast::error_code ec, size_t) {
      if (ec || close) return self->Close();
      self->ReadRequest();
    };
    if (head) {
      // Only the header: the serializer must not send the body whose length it announces.
      headSerializer_.emplace(res_);
      http::async_write_header(stream_, *headSerializer_, std::move(done));
    } else {
      http::async_write(stream_, res_, std::move(done));
    }
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> headSerializer_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor& acceptor, Shared& shared)
      : ioc_(ioc), acceptor_(acceptor), shared_(shared), retry_(ioc) {}

  void Accept() {
    acceptor_.async_accept(ioc_, beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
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
      std::make_shared<Session>(std::move(socket), shared_)->Start();
    }
    Accept();
  }

  net::io_context& ioc_;
  tcp::acceptor& acceptor_;
  Shared& shared_;
  net::steady_timer retry_;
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
  // Before the io_contexts: sessions still queued in them at shutdown count themselves out here.
  Shared shared{db, options};
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  beast::error_code ec;
  const auto address = net::ip::make_address(options.address, ec);
  if (ec) {
    std::fprintf(stderr, "zdgeo-server: bad listen address %s\n", options.address.c_str());
    return 2;
  }
  // One single-threaded io_context and one acceptor per thread on a shared port: the kernel
  // spreads connections over the acceptors, and no two threads ever share a queue or a lock.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  unsigned short port = options.port;
  for (unsigned i = 0; i < threads && !ec; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    auto acceptor = std::make_unique<tcp::acceptor>(*contexts.back());
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) {
      const int on = 1;
      if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        ec = beast::error_code(errno, beast::system_category());
    }
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) port = acceptor->local_endpoint().port();
    acceptors.push_back(std::move(acceptor));
  }
  if (ec) {
    std::fprintf(stderr, "zdgeo-server: cannot listen on %s port %u: %s\n", options.address.c_str(),
                 static_cast<unsigned>(options.port), ec.message().c_str());
    return 1;
  }
  for (unsigned i = 0; i < threads; ++i)
    std::make_shared<Listener>(*contexts[i], *acceptors[i], shared)->Accept();

  net::signal_set signals(*contexts[0], SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    for (unsigned i = 0; i < threads; ++i) {
      beast::error_code ignored;
      acceptors[i]->close(ignored);
      contexts[i]->stop();
    }
  });
  std::printf("listening on %s port %u, %u ranges, %u threads\n", options.address.c_str(),
              static_cast<unsigned>(port), db.rowCount, threads);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&contexts, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (auto& t : pool) t.join();
  return 0;
}
