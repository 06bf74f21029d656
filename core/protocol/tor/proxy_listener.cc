/*
 * Serves SOCKS on loopback and relays what arrives through the dialer it was given. Start binds
 * the port and spawns Accept, which spawns one Serve per connection; Serve runs the handshake
 * against the generated credentials and passes streams and packet flows to the connection manager.
 * Accept and Serve are spawned into `tasks_` with a callback that closes their socket, which is
 * how Close ends them before it waits.
 */
#include "core/protocol/tor/proxy_listener.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/common/service/registry.h"
#include "core/transport/auth/authenticator.h"

namespace quorlane::tor {

// Aborts when the random source fails, so a caller never receives predictable credentials and has
// no error to handle.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1) {
    std::fprintf(stderr, "no random bytes for the upstream proxy's credentials\n");
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Read as unsigned, so that the shift gives an index from 0 to 15. The high half comes first:
  // 0xa7 gives 10 and 7, written "a7".
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

ProxyListener::ProxyListener(Context ctx, adapter::LoggerPtr logger, network::DialerPtr dialer)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      connections_(service::FromContext<adapter::ConnectionManager>(ctx_)),
      username_(RandomHex(64)),
      password_(RandomHex(64)) {
  // Each credential is 128 characters (64 bytes in hex), within the 255 that SOCKS5 password login
  // allows.
  server_.authenticator = auth::Authenticator::New({{username_, password_}});
  server_.tasks = &tasks_;
}

ProxyListener::~ProxyListener() { (void)Close(); }

Error ProxyListener::Start() {
  if (!connections_) return Error::New("missing connection manager");
  ex_ = network::IoPoolFromContext(ctx_).Next();
  // Kept local until each step has succeeded: a failed start leaves `acceptor_` empty and `port_`
  // zero, so Close has nothing to close and Port still aborts.
  boost::asio::ip::tcp::acceptor acceptor(ex_);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while `ec` is clear, so the error reported is that of the first failure.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Wrap("listen tcp 127.0.0.1:0", network::FromErrorCode(ec));
  port_ = acceptor.local_endpoint().port();
  acceptor_.emplace(std::move(acceptor));
  // Weak, because the callback is held by a member of the listener; a strong reference there would
  // make the listener own itself.
  std::weak_ptr<ProxyListener> weak = weak_from_this();
  tasks_.Spawn(ex_, Accept(), [weak] {
    if (auto self = weak.lock()) {
      boost::system::error_code ignored;
      self->acceptor_->close(ignored);
    }
  });
  return {};
}

uint16_t ProxyListener::Port() const {
  if (port_ == 0) {
    std::fprintf(stderr, "start listener first\n");
    std::abort();
  }
  return port_;
}

network::Task<void> ProxyListener::Accept() {
  // Keeps the listener alive while the loop runs. The loop ends when the acceptor is closed, so
  // the owner must call Close and not count on the destructor.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(network::kTuple);
    if (ec) co_return;  // closed: the listener ends without a line
    network::ConnPtr conn = network::TcpConn::Make(std::move(socket));
    // A reference for the stop callback; closing the connection makes Serve's pending reads and
    // writes fail.
    network::ConnPtr stop = conn;
    tasks_.Spawn(conn->GetExecutor(), Serve(conn), [stop] { (void)stop->Close(); });
  }
}

network::Task<void> ProxyListener::Serve(network::ConnPtr conn) {
  Context ctx = log::ContextWithNewID(ctx_);
  auto buffered = network::BufferedConn::From(conn, 4096);
  adapter::InboundContext metadata;
  metadata.EditIdentity().source = conn->RemoteAddr();
  auto request = co_await socks::Handshake(ctx, buffered, server_, metadata);
  if (!request) {
    (void)co_await network::CloseOnHandshakeFailure(*buffered, request.error());
    // A peer that left or a shutdown is logged at debug, other handshake failures as errors.
    if (network::IsClosedOrCanceled(request.error()))
      logger_->DebugContext(ctx, Wrap("proxy connection closed", request.error()));
    else
      logger_->ErrorContext(ctx, Wrap("proxy", request.error()));
    co_return;
  }
  if (request->kind == socks::Request::Kind::kPacket) {
    // The relay is awaited to its end first, so `flow_ended` receives its final result.
    Error ended = co_await RelayPacket(std::move(request->ctx), std::move(request->flow), std::move(metadata));
    if (request->flow_ended) request->flow_ended(std::move(ended));
    co_return;
  }
  if (request->kind != socks::Request::Kind::kStream) co_return;
  // A fresh record carrying source, destination and network; whatever else the handshake put in
  // `metadata` is not passed on.
  adapter::InboundContext record;
  record.EditIdentity().source = metadata.Identity().source;
  record.destination = metadata.destination;
  record.EditIdentity().network = constant::Network::kTCP;
  logger_->InfoContext(ctx, "proxy connection to ", Escape(record.destination.String()));
  (void)co_await connections_->NewConnection(ctx, dialer_, std::move(request->stream), std::move(record));
}

network::Task<Error> ProxyListener::RelayPacket(Context ctx, network::PacketConnPtr conn,
                                                adapter::InboundContext metadata) {
  adapter::InboundContext record;
  record.EditIdentity().source = metadata.Identity().source;
  record.destination = metadata.destination;
  record.EditIdentity().network = constant::Network::kUDP;
  logger_->InfoContext(ctx, "proxy packet connection to ", Escape(record.destination.String()));
  // Not a coroutine: the record and the log line are made at the call, and the manager's own task
  // is handed back to be awaited.
  return connections_->NewPacketConnection(std::move(ctx), dialer_, std::move(conn), std::move(record));
}

// The acceptor is closed first, so that no new connection arrives while the others are being
// stopped. It is closed but not reset, because Accept and the stop callback still dereference it.
Error ProxyListener::Close() {
  // The acceptor belongs to its thread: it is closed there.
  if (acceptor_)
    network::RunOnThreadOf(ex_, [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
  tasks_.StopAll();
  (void)tasks_.Wait();
  return {};
}

}  // namespace quorlane::tor
