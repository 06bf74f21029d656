/*
 * Answers DNS queries over TLS connections kept in a pool. Exchange leases a connection, dialling
 * through Dial when the pool needs a new one, and runs ExchangeOn on that connection's executor.
 * It then hands the connection back as reusable or broken. The pool lends a connection to one
 * query at a time, which is what lets ExchangeOn use the connection's ID counter without a lock.
 */
#include "core/dns/transport/tls.h"

#include "core/dns/transport/dialers.h"
#include "core/dns/transport/run_on.h"
#include "core/dns/transport/stream.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::dns {
namespace {

// One query on a lent connection, on the connection's own executor.
network::Task<Result<Message>> ExchangeOn(Context ctx, TLSDNSConnPtr conn, Bytes query) {
  // Lives in this coroutine's frame, so the deadline and close callback are gone before Exchange
  // releases the connection to the pool and another query can lease it.
  QueryBinding binding(ctx, conn->conn);
  // The counter starts at 0 and is raised first, so the IDs run 1, 2, 3 and so on; after 65535 it
  // wraps to 0. With one query outstanding, reuse after a wrap is harmless.
  const uint16_t id = ++conn->query_id;
  if (Error err = co_await WriteMessage(*conn->conn, id, query)) co_return Wrap("write request", err);
  auto response = co_await ReadAnswer(*conn->conn, query, id);
  if (!response) co_return Wrap("read response", response.error());
  co_return response;
}

}  // namespace

Result<tls::TLSClientConfigPtr> ServerTLSConfig(const Context& ctx, const log::ContextLoggerPtr& logger,
                                                const option::RemoteTLSDNSServerOptions& options) {
  // Works on a copy, so the caller's options keep their values even though `enabled` is forced on.
  option::OutboundTLSOptions settings = options.tls.value_or(option::OutboundTLSOptions{});
  settings.enabled = true;
  return tls::NewClientWithOptions({ctx, logger, options.server, settings, false});
}

TLSTransport::TLSTransport(std::string tag, const option::RemoteDNSServerOptions& options, log::ContextLoggerPtr logger,
                           std::shared_ptr<tls::Dialer> dialer, network::Socksaddr server)
    : TransportAdapter("tls", std::move(tag), options),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      pool_({ConnPoolMode::kOrdered, kMaxInflightDials, [](const TLSDNSConnPtr& c) { return c != nullptr; },
             [](const TLSDNSConnPtr& c, const Error&) {
               if (c) (void)c->conn->Close();
             }}) {}

Error TLSTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  // The detour belongs to the dialer beneath the TLS layer, hence Upstream().
  return dialer::InitializeDetour(dialer_->Upstream());
}

network::Task<Result<TLSDNSConnPtr>> TLSTransport::Dial(Context ctx) {
  auto conn = co_await dialer_->DialTLSContext(ctx, server_);
  if (!conn) co_return Wrap("dial TLS connection", conn.error());
  auto out = std::make_shared<TLSDNSConn>();
  out->conn = std::move(*conn);
  co_return out;
}

network::Task<Result<adapter::DNSMessage>> TLSTransport::Exchange(Context ctx, adapter::DNSMessage query) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // No owning pointer in the dial function: see the UDP server.
    ConnPool<TLSDNSConnPtr>::DialFunc dial = [transport = this](Context dial_ctx) {
      return transport->Dial(std::move(dial_ctx));
    };
    auto lease = co_await pool_.Acquire(ctx, dial);
    // A failed acquire ends the query at once, even on the second attempt, and its error replaces
    // the one in `last`.
    if (!lease) co_return lease.error();
    TLSDNSConnPtr conn = lease->conn;
    // The executor and the task are named locals, so the co_await expression has no temporary that
    // owns the connection. `query` stays in this frame until the await ends.
    network::Executor executor = conn->conn->GetExecutor();
    auto task = ExchangeOn(ctx, conn, query);
    auto response = co_await RunOn(std::move(executor), std::move(task));
    if (response) {
      pool_.Release(conn, true);
      co_return std::move(*response);
    }
    last = response.error();
    if (logger_) logger_->DebugContext(ctx, "discarded pooled connection: ", last.Text());
    // After a failed write or read the stream may stand in the middle of a message, so the
    // connection must not serve another query.
    pool_.Release(conn, false);
    // `first` marks a newly dialled connection, whose failure cannot come from having gone stale.
    // If attempt 0 fails on a reused connection, attempt 1 runs; if that fails too, its error is
    // returned.
    if (lease->first) break;
  }
  co_return last;
}

Result<adapter::DNSTransportPtr> NewTLS(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                        option::RemoteTLSDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr remote, NewRemoteDialer(ctx, options));
  QL_ASSIGN_OR_RETURN(tls::TLSClientConfigPtr config, ServerTLSConfig(ctx, logger, options));
  QL_ASSIGN_OR_RETURN(network::Socksaddr server, ServerAddress(options, 853));
  // `config` and `remote` are moved in here, so the steps that can fail come before this line.
  auto dialer = std::make_shared<tls::Dialer>(std::move(remote), std::move(config));
  return adapter::DNSTransportPtr(
      std::make_shared<TLSTransport>(tag, options, std::move(logger), std::move(dialer), std::move(server)));
}

}  // namespace quorlane::dns
