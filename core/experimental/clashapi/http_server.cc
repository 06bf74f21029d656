/*
 * Accepts TCP connections and runs one coroutine for each, on two threads that share io_. Listen
 * binds, spawns AcceptLoop and starts the threads; AcceptLoop records each connection and spawns
 * Serve, which passes requests to the handler until either side ends it. closed_ and connections_
 * are shared between the threads and guarded by mu_. Close sets closed_ first, then ends the
 * acceptor and the connections, and joins the threads last.
 */
#include "core/experimental/clashapi/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>

#include "core/experimental/clashapi/tls_serve.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr int kThreads = 2;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  // The last colon splits the address, so "[::1]:9090" gives "[::1]" and "9090", and the brackets
  // are removed below.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by comparing
  // `end`. The wider `unsigned` lets 65536 be seen and refused instead of wrapping to 0.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return Error::New("address " + address + ": invalid port");
  return std::pair<std::string, uint16_t>{host, static_cast<uint16_t>(port)};
}

HttpServer::HttpServer(RequestHandler handler, ErrorHandler on_error)
    : handler_(std::move(handler)), on_error_(std::move(on_error)) {}

HttpServer::~HttpServer() { Close(); }

Error HttpServer::Listen(const std::string& address) {
  QL_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  auto& [host, port] = host_port;
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error::New("listen tcp " + address + ": " + ec.message());
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_unique<tcp::acceptor>(io_);
  auto fail = [&](const char* op) { return Error::New(std::string(op) + " tcp " + address + ": " + ec.message()); };
  if (acceptor->open(endpoint.protocol(), ec); ec) return fail("listen");
  // Lets the IPv6 wildcard socket take IPv4 clients too; it has to be set before bind.
  if (host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) return fail("listen");
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  endpoint_ = acceptor->local_endpoint();
  acceptor_ = std::move(acceptor);
  // The accept loop is spawned before the threads start, because run() returns as soon as its
  // context has no work. It uses acceptor_, which must be set by now.
  tasks_.Spawn(io_.get_executor(), AcceptLoop());
  for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  return {};
}

asio::awaitable<void> HttpServer::AcceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_->async_accept(asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_descriptors)
        continue;
      if (on_error_) on_error_(Error::New("accept: " + ec.message()));
      co_return;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      // Close sets closed_ under this mutex before the list is copied, so a new connection is
      // either in that copy and stopped, or dropped here.
      if (closed_) co_return;
      // Finished connections leave expired entries behind; clearing them here keeps the list from
      // growing forever.
      connections_.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
      connections_.push_back(conn);
    }
    tasks_.Spawn(conn->stream.get_executor(), Serve(conn));
  }
}

asio::awaitable<void> HttpServer::Serve(std::shared_ptr<Connection> conn) {
  // Lives across requests, since one read may already hold the start of the next.
  boost::beast::flat_buffer buffer;
  try {
    // ServeTLS handles the whole connection; the plain loop below is skipped when tls_ is set.
    if (tls_) co_await ServeTLS(conn, *tls_, handler_);
    while (!tls_ && !conn->stopped) {
      Request request;
      boost::system::error_code ec;
      co_await http::async_read(conn->stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || conn->stopped) break;
      Exchange exchange(conn, request);
      co_await handler_(exchange);
      if (exchange.taken_over() || !request.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // A handler failed: drop the connection.
  }
  boost::system::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->stream.socket().close(ec);
}

void HttpServer::StopConnections() {
  std::list<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so that Stop runs without holding mu_.
    connections = connections_;
  }
  for (auto& weak : connections)
    if (auto conn = weak.lock()) conn->Stop();
}

void HttpServer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the acceptor closes, so AcceptLoop takes the failed accept as a shutdown and does
    // not report it. Close must not run on a server thread, which could not join itself.
    closed_ = true;
  }
  if (acceptor_)
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
    });
  StopConnections();
  // Every coroutine ends once its socket is gone; the threads then return.
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace quorlane::clashapi
