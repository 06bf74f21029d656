/*
 * Carries DNS queries over one shared QUIC connection, each query on a stream of its own. Exchange
 * leases the connection from the pool, which calls Dial when it has no live one, and runs
 * ExchangeOnStream on it. When an error says that the connection itself ended, the pool is reset
 * and the query is tried once more. The session cache belongs to the transport and is handed to
 * each dial, so it outlasts single connections.
 */
#include "core/dns/transport/quic.h"

#include "core/dns/transport/dialers.h"
#include "core/dns/transport/stream.h"
#include "core/dns/transport/tls.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/quic/bound_packet_conn.h"
#include "core/transport/quic/client_tls.h"

namespace quorlane::dns {

// These errors concern the connection rather than the query, so a new connection may succeed.
// Rejected early data belongs here because QUICClientTLS turns on early_dial.
bool RetryableQUICError(const Error& err) {
  return err.Is(ErrClosed()) || err.Is(quic::ErrApplicationNoError()) || err.Is(quic::ErrIdleTimeout()) ||
         err.Is(quic::ErrStatelessReset()) || err.Is(quic::ErrTransportNoError()) ||
         err.Is(quic::ErrEarlyDataRejected());
}

Result<quic::ClientTLS> QUICClientTLS(const tls::TLSClientConfigPtr& config, quic::SessionCachePtr sessions) {
  QL_ASSIGN_OR_RETURN(quic::ClientTLS out, quic::ClientTLSFrom(config));
  out.sessions = std::move(sessions);
  out.early_dial = true;
  return out;
}

QUICTransport::QUICTransport(std::string tag, const option::RemoteDNSServerOptions& options,
                             network::DialerPtr dialer, network::Socksaddr server, tls::TLSClientConfigPtr tls_config)
    : TransportAdapter("quic", std::move(tag), options),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      tls_(std::move(tls_config)),
      pool_({ConnPoolMode::kShared, 0, [](const quic::ConnectionPtr& c) { return c && c->IsAlive(); },
             [](const quic::ConnectionPtr& c, const Error&) {
               // The pool uses an empty pointer for "no connection", hence the null checks here
               // and in the liveness test.
               if (c) c->CloseWithError(0, "");
             }}) {}

Error QUICTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  return dialer::InitializeDetour(dialer_.get());
}

network::Task<Result<quic::ConnectionPtr>> DialQUIC(Context ctx, network::DialerPtr dialer, network::Socksaddr server,
                                                    quic::ClientTLS client_tls) {
  auto udp = co_await dialer->DialContext(ctx, "udp", server);
  if (!udp) co_return Wrap("dial UDP connection", udp.error());
  auto packets = std::make_shared<quic::BoundPacketConn>(*udp, server);
  auto conn = co_await quic::Dial(ctx, packets, server, std::move(client_tls));
  // No connection exists to take over the UDP socket at this point, so it is closed here.
  if (!conn) {
    (void)(*udp)->Close();
    co_return Wrap("establish QUIC connection", conn.error());
  }
  co_return conn;
}

network::Task<Result<quic::ConnectionPtr>> QUICTransport::Dial(Context ctx) {
  // The TLS settings are built anew for each dial because DialQUIC consumes them, while sessions_
  // is passed as the same shared cache.
  auto client_tls = QUICClientTLS(tls_, sessions_);
  if (!client_tls) co_return Wrap("establish QUIC connection", client_tls.error());
  co_return co_await DialQUIC(std::move(ctx), dialer_, server_, std::move(*client_tls));
}

namespace {

// One query on its own stream. The stream's reading side is cancelled on
// every way out; the caller's context ending cancels both sides.
network::Task<Result<Message>> ExchangeOnStream(Context ctx, quic::ConnectionPtr conn, Bytes query) {
  auto opened = co_await conn->OpenStream(ctx);
  if (!opened) co_return Wrap("open stream", opened.error());
  quic::StreamPtr stream = *opened;
  // Cancelling the stream makes a pending write or read end, so the coroutine resumes soon after
  // the context does.
  auto cancel = ctx.OnDone([stream] {
    stream->CancelWrite(0);
    stream->CancelRead(0);
  });
  struct CancelRead {
    quic::StreamPtr s;
    ~CancelRead() { s->CancelRead(0); }
  } on_exit{stream};
  Error written = co_await WriteMessage(*stream, 0, query);
  (void)stream->CloseWrite();
  // The write side is closed first even when the write failed. If the context has ended, its error
  // is returned in place of the stream error that the cancellation caused.
  if (written) co_return ctx.Done() ? ctx.Err() : Wrap("write request", written);
  auto response = co_await ReadMessage(*stream);
  if (!response) co_return ctx.Done() ? ctx.Err() : Wrap("read response", response.error());
  co_return response;
}

}  // namespace

network::Task<Result<adapter::DNSMessage>> QUICTransport::Exchange(Context ctx, adapter::DNSMessage query) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Captures a plain `this`: the transport must stay alive until the exchange finishes.
    ConnPool<quic::ConnectionPtr>::DialFunc dial = [transport = this](Context dial_ctx) {
      return transport->Dial(std::move(dial_ctx));
    };
    auto lease = co_await pool_.Acquire(ctx, dial);
    // A failed dial is returned at once; the second attempt is only for failures on a leased
    // connection.
    if (!lease) co_return lease.error();
    quic::ConnectionPtr conn = lease->conn;
    auto response = co_await ExchangeOnStream(ctx, conn, query);
    // In shared mode this keeps a live connection for other callers and removes and closes a dead
    // one, whether or not the query succeeded.
    pool_.Release(conn, true);
    if (response) co_return std::move(*response);
    last = response.error();
    if (!RetryableQUICError(last)) break;
    // Drops the shared connection, so the next Acquire dials. This also ends the connection for
    // other queries using it. After the second failure it still runs, leaving the pool empty for
    // later exchanges.
    pool_.Reset();
  }
  co_return last;
}

Result<adapter::DNSTransportPtr> NewQUIC(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                         option::RemoteTLSDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, NewRemoteDialer(ctx, options));
  QL_ASSIGN_OR_RETURN(tls::TLSClientConfigPtr config, ServerTLSConfig(ctx, logger, options));
  // "doq" is the registered ALPN name of DNS over QUIC; a configured list takes precedence.
  if (config->NextProtos().empty()) config->SetNextProtos({"doq"});
  QL_ASSIGN_OR_RETURN(network::Socksaddr server, ServerAddress(options, 853));
  return adapter::DNSTransportPtr(
      std::make_shared<QUICTransport>(tag, options, std::move(dialer), std::move(server), std::move(config)));
}

}  // namespace quorlane::dns
