/*
 * Runs the debug HTTP server on blocking sockets, with one accept thread, one thread per
 * connection and at most one thread that trims the heap. A request goes from AcceptLoop's
 * connection thread through Serve to HandleDebugRequest, and the reply comes back the same way.
 * mu_ guards the closed flag, the connection list and the trimming flag, and is not held during
 * network reads and writes. Close ends the blocked calls and then joins the threads, so it must
 * not run on one of them.
 */
#include "core/kellu/debug_server.h"

#include <malloc.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace quorlane::kellu {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

Result<tcp::endpoint> ParseListen(const std::string& address) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]", stripped to
  // "::1", and port 8080. An empty host means all addresses; apart from "localhost", host names
  // are not resolved.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New("listen " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops at the first character that is no digit, so the count of used characters is what
    // refuses "80x".
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error::New("listen " + address + ": invalid port");
  }
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return Error::New("listen " + address + ": invalid address");
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

Error SystemError(const char* op, const boost::system::error_code& ec) {
  return Error::New(std::string(op) + ": " + ec.message());
}

}  // namespace

Result<std::unique_ptr<DebugServer>> DebugServer::Listen(const std::string& address, ErrorHandler on_error) {
  QL_ASSIGN_OR_RETURN(tcp::endpoint endpoint, ParseListen(address));
  std::unique_ptr<DebugServer> server(new DebugServer());
  server->on_error_ = std::move(on_error);
  auto acceptor = std::make_unique<tcp::acceptor>(server->io_);
  boost::system::error_code ec;
  if (acceptor->open(endpoint.protocol(), ec); ec) return SystemError("listen", ec);
  // With v6_only off, the IPv6 wildcard chosen for an empty host takes IPv4 connections too.
  if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) return SystemError("listen", ec);
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return SystemError("listen", ec);
  // Read back after binding, since port 0 lets the system pick the port.
  server->endpoint_ = acceptor->local_endpoint();
  server->acceptor_ = std::move(acceptor);
  server->accept_thread_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

DebugServer::~DebugServer() { Close(); }

void DebugServer::Close() {
  std::list<Connection> connections;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // shutdown wakes the blocked accept and reads; close alone would not.
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    // An ending connection sets fd to -1 under this lock before its socket closes, so a descriptor
    // number already reused elsewhere is not shut down here.
    for (auto& c : connections_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    // The joins below need mu_ free, because an ending thread locks it to mark its entry. Moving
    // the list keeps its nodes in place, so the entry pointers those threads hold stay valid.
    connections = std::move(connections_);
  }
  cv_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& c : connections)
    if (c.thread.joinable()) c.thread.join();
  if (trim_thread_.joinable()) trim_thread_.join();
  boost::system::error_code ec;
  acceptor_->close(ec);
}

bool DebugServer::Sleep(std::chrono::seconds seconds) {
  std::unique_lock lock(mu_);
  // True when the full time has passed, false when Close cut the wait short or had already run.
  return !cv_.wait_for(lock, seconds, [this] { return closed_; });
}

void DebugServer::TrimMemory() {
  std::lock_guard lock(mu_);
  // A request that arrives during a running trim is dropped, not queued.
  if (closed_ || trimming_) return;
  if (trim_thread_.joinable()) trim_thread_.join();  // ended: trimming_ is false
  trimming_ = true;
  trim_thread_ = std::thread([this] {
    malloc_trim(0);
    std::lock_guard done_lock(mu_);
    trimming_ = false;
  });
}

void DebugServer::AcceptLoop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_->accept(socket, ec);
    // Locked only after accept returns, so waiting for a client blocks nobody. closed_ is checked
    // before ec because Close itself makes accept fail.
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_descriptors)
        continue;
      // The handler runs on this thread with mu_ held, so it must not call back into the server's
      // locking methods.
      if (on_error_) on_error_(SystemError("accept", ec));
      return;
    }
    // Join the connections that have ended.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto& entry = connections_.emplace_back();
    entry.fd = socket.native_handle();
    // The thread starts under mu_, so it cannot mark the entry done before entry.thread is set.
    // List nodes do not move, so the pointer stays valid while other entries come and go.
    entry.thread = std::thread([this, s = std::move(socket), e = &entry]() mutable {
      Serve(s);
      std::lock_guard done_lock(mu_);
      e->done = true;
      e->fd = -1;  // the socket closes after this, outside the lock
    });
  }
}

void DebugServer::Serve(tcp::socket& socket) {
  // Kept across requests, because one read may already pull in the start of the next request.
  boost::beast::flat_buffer buffer;
  for (;;) {
    DebugRequest request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    DebugResponse response = HandleDebugRequest(request, *this);
    // The version is set first, since keep_alive writes the Connection header according to it.
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace quorlane::kellu
