/*
 * Accepts connections, reads one request head on each and passes the connection on, either to the
 * HTTP/2 handler or to the transport's handler inside an Exchange. Serve spawns one ServeConn task
 * per accepted connection, and ServeConn can also be called directly. The mutex guards the closed
 * flag, the listeners and the map of open connections, which Close walks to interrupt work in
 * progress. ServeConn must untrack on every way out whatever it has tracked.
 */
#include "core/transport/v2ray/http1/server.h"

#include <boost/asio/ip/address.hpp>

#include "core/common/log/id.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/replay.h"
#include "core/common/network/tcp_conn.h"

namespace quorlane::v2ray::http1 {

using network::kTuple;

network::Task<Error> Exchange::Reply(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  // After a 101 the connection carries the upgraded stream, so nothing may announce a length or a
  // close. Other statuses declare an empty body and the end of the connection.
  if (status != 101) head += "Content-Length: 0\r\nConnection: close\r\n";
  head += "\r\n";
  // Awaited here, not returned as a task, because the span points at `head`, which lives in this
  // coroutine's frame.
  co_return co_await conn_->Write(std::as_bytes(std::span(head)));
}

network::Task<Error> Exchange::ReplyOpen(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  co_return co_await conn_->Write(std::as_bytes(std::span(head)));
}

network::ConnPtr Exchange::Hijack() {
  if (hijacked_) return nullptr;
  // ServeConn reads this mark once the handler has returned, and then leaves closing to the new
  // owner.
  hijacked_ = true;
  return conn_;
}

Server::Server(Context ctx, adapter::LoggerPtr logger, tls::TLSServerConfigPtr tls, Handler handler,
               PriorKnowledgeHandler h2)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      tls_(std::move(tls)),
      handler_(std::move(handler)),
      h2_(std::move(h2)) {}

network::Task<Error> Server::Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) {
  {
    std::lock_guard lock(mu_);
    // The test and the insertion share one lock, so Close either sees this listener or has already
    // set the flag that ends Serve here.
    if (closed_) co_return ErrClosed();
    listeners_.push_back(listener);
  }
  for (;;) {
    boost::asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await listener->async_accept(peer, kTuple);
    if (ec) {
      std::lock_guard lock(mu_);
      // Close sets the flag before it closes the listeners, so an accept that fails because of it
      // is reported as the closed error.
      if (closed_) co_return ErrClosed();
      if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::no_descriptors) continue;
      co_return network::FromErrorCode(ec);
    }
    auto remote = network::Socksaddr::FromEndpoint(peer);
    network::ConnPtr conn = network::TcpConn::Make(std::move(socket), std::nullopt, remote);
    // The executor and the weak reference are taken before the Spawn call, because `conn` is moved
    // there and the order in which arguments are evaluated is not fixed. The stop callback holds
    // the connection weakly, so it does not keep a finished one alive.
    auto executor = conn->GetExecutor();
    std::weak_ptr<network::Conn> weak = conn;
    tasks_.Spawn(executor, ServeConn(std::move(conn), remote), [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  }
}

// The map holds weak references, so tracking does not keep a connection alive. emplace leaves an
// existing entry as it is, so a key must be untracked before its address can serve for another
// connection.
void Server::Track(network::Conn* key, std::weak_ptr<network::Conn> conn) {
  std::lock_guard lock(mu_);
  open_.emplace(key, std::move(conn));
}

void Server::Untrack(network::Conn* key) {
  std::lock_guard lock(mu_);
  open_.erase(key);
}

network::Task<void> Server::ServeConn(network::ConnPtr conn, network::Socksaddr remote) {
  Context ctx = log::ContextWithNewID(ctx_);
  network::Conn* key = conn.get();
  Track(key, conn);
  if (tls_) {
    auto secured = co_await tls::ServerHandshake(ctx, conn, *tls_);
    if (!secured) {
      Untrack(key);
      (void)conn->Close();
      if (logger_) logger_->ErrorContext(ctx, "process connection from ", remote.String(), ": TLS handshake: ", secured.error());
      co_return;
    }
    conn = *secured;
    // The handshake hands back its own connection object. Tracking moves over to it, so that Close
    // acts on the connection now in use.
    Untrack(key);
    key = conn.get();
    Track(key, conn);
  }
  // The head: read up to its blank line, no further than the limit.
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeadTimeout);
  std::string head;
  network::Buffer buf = network::Buffer::Get(network::kStreamBufferSize);
  size_t end = 0;
  Error failure;
  while (end == 0) {
    buf.Reset();
    auto n = co_await conn->Read(buf.FreeSpace());
    if (!n) {
      failure = n.error();
      break;
    }
    // The blank line may be split between reads, with up to three of its bytes already held, so
    // the scan starts three bytes back. With 100 bytes held it starts at 97, and the older bytes
    // are not searched again.
    size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(reinterpret_cast<const char*>(buf.Data()), *n);
    size_t found = FindHeadEnd(std::as_bytes(std::span(head).subspan(scan_from)));
    // FindHeadEnd counts from scan_from, so the offset is added back: a result of 4 with scan_from
    // 97 gives an end of 101.
    if (found) end = scan_from + found;
    else if (head.size() > kMaxRequestHead) break;
  }
  (void)conn->SetReadDeadline(network::kNoDeadline);
  Exchange exchange(conn, remote);
  if (end == 0 || end > kMaxRequestHead) {
    // A failed read is closed without a reply. 431 is for a head over the limit, including one
    // whose blank line came past the limit in the last read.
    if (!failure) (void)co_await exchange.Reply(431);
    Untrack(key);
    (void)conn->Close();
    if (logger_ && failure && !failure.Is(ErrEOF()))
      logger_->DebugContext(ctx, "process connection from ", remote.String(), ": read request head: ", failure);
    co_return;
  }
  // Must come before ParseRequestHead, which would refuse the version "HTTP/2.0".
  if (h2_ && std::string_view(head).substr(0, end) == kPriorKnowledgeHead) {
    // HTTP/2 with prior knowledge (or after TLS chose "h2"): the session
    // reads the preface again from the start.
    Untrack(key);
    std::vector<network::Buffer> held;
    // All of `head` is replayed, not just the first `end` bytes, because the last read may have
    // taken frames that follow the preface.
    held.push_back(network::Buffer::Copy(std::as_bytes(std::span(head))));
    co_await h2_(ctx, std::make_shared<network::ReplayConn>(std::move(conn), std::move(held)), remote);
    co_return;
  }
  auto request = ParseRequestHead(std::string_view(head).substr(0, end));
  if (!request) {
    (void)co_await exchange.Reply(400);
    Untrack(key);
    (void)conn->Close();
    if (logger_) logger_->ErrorContext(ctx, "process connection from ", remote.String(), ": ", request.error());
    co_return;
  }
  // Bytes behind the head are the handler's to take; the upgrade
  // protocols speak only after the reply and leave them.
  exchange.SetBehind(head.substr(end));
  // The handler receives references to `request` and `exchange`, which live in this frame;
  // awaiting it keeps them valid until it is done. The connection stays tracked meanwhile, so
  // Close can still reach it.
  co_await handler_(ctx, *request, exchange);
  Untrack(key);
  if (!exchange.Hijacked()) (void)conn->Close();
}

Error Server::Close() {
  // Strong references are collected under the lock and closed after its release. Closing can wake
  // code that takes the same mutex, such as Untrack.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  std::vector<network::ConnPtr> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : listeners_)
      if (auto l = w.lock()) listeners.push_back(std::move(l));
    for (auto& [key, w] : open_)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& l : listeners) {
    boost::system::error_code ignored;
    l->close(ignored);
  }
  for (auto& c : open) (void)c->Close();
  tasks_.StopAll();
  return {};
}

network::Socksaddr SourceAddress(const RequestHead& request, const network::Socksaddr& peer) {
  auto forwarded = FirstValue(request.headers, "X-Forwarded-For");
  if (forwarded) {
    std::string_view rest = *forwarded;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      // An IPv6 entry may come in brackets, which make_address does not accept.
      if (part.size() > 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(std::string(part), ec);
      if (!ec) {
        // An IPv4 address in IPv6-mapped form is reduced to plain IPv4, so a source looks the same
        // whichever way it was written.
        if (ip.is_v6() && ip.to_v6().is_v4_mapped())
          ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
        return network::Socksaddr(ip, peer.Port());
      }
      // Entries that do not parse, such as "unknown", are passed over. If none parses, the peer
      // itself is the source.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return peer;
}

Context DupContext(const Context& ctx) {
  auto id = log::IDFromContext(ctx);
  return id ? log::ContextWithID(Context::Background(), *id) : Context::Background();
}

}  // namespace quorlane::v2ray::http1
