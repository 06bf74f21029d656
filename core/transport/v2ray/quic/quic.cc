/*
 * Carries streams over QUIC: the client opens one QUIC stream per dial on a shared connection, and
 * the server passes each accepted stream to the upstream handler. In the client, DialContext moves
 * to one fixed executor, where Offer reuses the live connection or has OfferNew make one. In the
 * server, ServePacket accepts connections and spawns Streams for each, which spawns a further task
 * per stream. The shared connection and the endpoint are guarded by a mutex, because Close touches
 * them as well.
 */
#include "core/transport/v2ray/quic/quic.h"

#include <boost/asio/this_coro.hpp>

#include "core/common/network/errors.h"
#include "core/common/network/task_group.h"
#include "core/transport/quic/bound_packet_conn.h"
#include "core/transport/quic/client_tls.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/on_executor.h"
#include "core/transport/quic/server_tls.h"

namespace quorlane::v2ray {
namespace {

using network::Task;

class QUICClient final : public ClientTransport, public std::enable_shared_from_this<QUICClient> {
 public:
  QUICClient(Context ctx, network::DialerPtr dialer, network::Socksaddr server, tls::TLSClientConfigPtr tls)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), server_(std::move(server)), tls_(std::move(tls)) {}

  Task<Result<network::ConnPtr>> DialContext(Context) override {
    auto here = co_await boost::asio::this_coro::executor;
    network::Executor ex;
    {
      std::lock_guard lock(mu_);
      // The first dial's executor becomes the home of the shared connection. Later dials move to
      // it for Offer, which is why dialing_ and dialed_ need no lock.
      if (!ex_) ex_ = here;
      ex = *ex_;
    }
    auto conn = co_await quic::On(ex, Offer());
    if (!conn) co_return conn.error();
    auto stream = co_await (*conn)->OpenStreamNow();
    // The connection stays cached when a stream fails to open; the next dial checks IsAlive and
    // replaces it if it has died.
    if (!stream) co_return stream.error();
    co_return network::ConnPtr(*stream);
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (conn_) conn_->CloseWithError(0, "");
    // With the pointer dropped, a later dial sets up a new connection.
    conn_.reset();
    return {};
  }

 private:
  // The live connection, or a new one; one handshake at a time.
  Task<Result<quic::ConnectionPtr>> Offer() {
    // Keeps the client alive while this coroutine is suspended.
    auto self = shared_from_this();
    // A woken dial checks everything again. If the handshake worked it finds the live connection;
    // if it failed, it finds dialing_ false and dials itself.
    for (;;) {
      {
        // The lock ends with this block, so it is not held across the wait below, where it would
        // block Close.
        std::lock_guard lock(mu_);
        if (conn_ && conn_->IsAlive()) co_return conn_;
      }
      if (!dialing_) break;
      co_await dialed_.Wait();
    }
    // There is no suspension between the test of dialing_ and this line, so two dials on the same
    // executor cannot both get here.
    dialing_ = true;
    auto conn = co_await OfferNew();
    // Cleared after success and failure alike, and before the wake-up; otherwise the waiting dials
    // would go back to waiting.
    dialing_ = false;
    dialed_.Notify();
    if (!conn) co_return conn.error();
    std::lock_guard lock(mu_);
    conn_ = *conn;
    co_return conn;
  }

  Task<Result<quic::ConnectionPtr>> OfferNew() {
    auto client_tls = quic::ClientTLSFrom(tls_);
    if (!client_tls) co_return client_tls.error();
    // Uses the client's own context and not that of the dial, because the connection is shared and
    // outlives the dial that caused it.
    auto udp = co_await dialer_->DialContext(ctx_, "udp", server_);
    if (!udp) co_return udp.error();
    auto packets = std::make_shared<quic::BoundPacketConn>(*udp, server_);
    auto conn = co_await quic::Dial(ctx_, packets, server_, std::move(*client_tls));
    // After a failed handshake the UDP connection is closed here; after success it stays open to
    // carry the QUIC connection.
    if (!conn) (void)(*udp)->Close();
    co_return conn;
  }

  Context ctx_;
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  tls::TLSClientConfigPtr tls_;
  std::mutex mu_;
  std::optional<network::Executor> ex_;
  quic::ConnectionPtr conn_;
  bool dialing_ = false;  // on ex_
  quic::Notifier dialed_;
};

// Tells ends that belong to a shutdown, a cancellation, a timeout or an idle peer from real
// failures; Streams logs only the latter.
bool QuietEnd(const Error& err) {
  return err.Is(ErrClosed()) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) || err.Is(ErrTimeout()) ||
         err.Is(quic::ErrApplicationNoError()) || err.Is(quic::ErrTransportNoError()) ||
         err.Is(quic::ErrIdleTimeout());
}

class QUICServer final : public ServerTransport, public std::enable_shared_from_this<QUICServer> {
 public:
  QUICServer(Context ctx, adapter::LoggerPtr logger, tls::TLSServerConfigPtr tls,
             std::shared_ptr<adapter::UpstreamHandler> handler)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), tls_(std::move(tls)), handler_(std::move(handler)) {}

  std::vector<std::string> Network() const override { return {"udp"}; }
  Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor>) override {
    co_return network::ErrInvalidArgument();
  }

  Task<Error> ServePacket(std::shared_ptr<network::UdpPacketConn> socket) override {
    auto self = shared_from_this();
    auto server_tls = quic::ServerTLSFrom(tls_);
    if (!server_tls) co_return server_tls.error();
    // The same default as in NewQUICClient, so two ends with no protocol configured agree on one.
    if (server_tls->alpn.empty()) server_tls->alpn = {"h3"};
    auto endpoint = quic::Endpoint::Make(socket, {}, std::move(*server_tls));
    {
      std::lock_guard lock(mu_);
      // Stored so that Close can reach the endpoint while the loop below waits in Accept.
      endpoint_ = endpoint;
    }
    for (;;) {
      auto conn = co_await endpoint->Accept(ctx_);
      // A failed Accept ends the loop whatever its reason, and ServePacket then returns an empty
      // error.
      if (!conn) break;
      // The stop callback holds its own reference to the connection, so StopAll can close it while
      // Streams is waiting for a stream.
      tasks_.Spawn(socket->GetExecutor(), Streams(*conn), [c = *conn] { c->CloseWithError(0, ""); });
    }
    co_return Error{};
  }

  Error Close() override {
    quic::EndpointPtr endpoint;
    {
      std::lock_guard lock(mu_);
      // Moving the pointer out leaves the member empty, so a second Close finds no endpoint, and
      // the closing itself runs without the lock.
      endpoint = std::move(endpoint_);
    }
    if (endpoint) (void)endpoint->Close();
    tasks_.StopAll();
    return {};
  }

 private:
  Task<void> Streams(quic::ConnectionPtr conn) {
    // The loop uses handler_, logger_ and tasks_ after each wait, so the server has to outlive
    // this task.
    auto self = shared_from_this();
    for (;;) {
      auto stream = co_await conn->AcceptStream(ctx_);
      if (!stream) {
        if (!QuietEnd(stream.error()) && logger_) logger_->ErrorContext(ctx_, stream.error().Text());
        co_return;
      }
      // Each stream is served on a task of the server's, to its end.
      auto serve = [](std::shared_ptr<adapter::UpstreamHandler> handler, Context ctx, network::ConnPtr stream,
                      adapter::FlowEnds ends) -> Task<void> {
        (void)co_await handler->NewStream(std::move(ctx), std::move(stream), std::move(ends));
      };
      // `serve` captures nothing and takes its arguments by value, so they live in the coroutine's
      // frame. Captures would die with the closure at the end of this round while the task still
      // runs.
      network::ConnPtr accepted = *stream;
      // Spawned and not awaited, so a long stream does not hold up the next one. Streams of one
      // connection all report that connection's remote address as their source.
      tasks_.Spawn(accepted->GetExecutor(), serve(handler_, ctx_, accepted, {conn->RemoteAddr(), {}, nullptr}),
                   [accepted] { (void)accepted->Close(); });
    }
  }

  Context ctx_;
  adapter::LoggerPtr logger_;
  tls::TLSServerConfigPtr tls_;
  std::shared_ptr<adapter::UpstreamHandler> handler_;
  std::mutex mu_;
  quic::EndpointPtr endpoint_;
  network::TaskGroup tasks_;
};

}  // namespace

Result<ClientTransportPtr> NewQUICClient(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                         const option::V2RayQUICOptions&, tls::TLSClientConfigPtr tls) {
  // `tls` must not be null here, since QUIC has no mode without TLS. A configured protocol list is
  // kept.
  if (tls->NextProtos().empty()) tls->SetNextProtos({"h3"});
  return ClientTransportPtr(std::make_shared<QUICClient>(ctx, std::move(dialer), std::move(server), std::move(tls)));
}

Result<ServerTransportPtr> NewQUICServer(const Context& ctx, adapter::LoggerPtr logger,
                                         const option::V2RayQUICOptions&, tls::TLSServerConfigPtr tls,
                                         std::shared_ptr<adapter::UpstreamHandler> handler) {
  // The protocol default is left to ServePacket, which sets it on the converted settings and
  // leaves `tls` as configured.
  return ServerTransportPtr(
      std::make_shared<QUICServer>(ctx, std::move(logger), std::move(tls), std::move(handler)));
}

}  // namespace quorlane::v2ray
