/*
 * Carries outgoing TCP and UDP flows to an AnyTLS server over one shared session pool. NewOutbound
 * checks the options, builds the TLS dialer and the pool settings, and starts the pool's sweep
 * once the outbound exists. TCP dials take a stream straight from the pool. UDP dials and packet
 * listening go through the UDP-over-TCP client, which gets its own streams from the same pool by
 * way of StreamDialer. The pool calls back into the TLS dialer when it has no idle session to
 * reuse.
 */
#include "core/protocol/anytls/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/uot/codec.h"

namespace quorlane::anytls {

namespace {

// What the UDP-over-TCP client dials: proxy streams of the session pool.
class StreamDialer final : public network::Dialer {
 public:
  explicit StreamDialer(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // The network name is ignored, since whatever is dialed here becomes a proxy stream of the pool.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string,
                                                      network::Socksaddr destination) override {
    return client_->CreateStream(std::move(ctx), std::move(destination));
  }
  // The pool offers streams only. Packet flows are layered on top of them by the UDP-over-TCP
  // client, so a direct packet request is refused.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrInvalidArgument();
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::chrono::nanoseconds EffectiveIdleDuration(std::chrono::nanoseconds configured) {
  // For example, 0 s and 5 s both give 30 s, while 6 s stays 6 s. The result is always positive,
  // so the early return in Client::Start for a zero interval is not taken for this outbound.
  return configured <= std::chrono::seconds(5) ? std::chrono::seconds(30) : configured;
}

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
                   network::Socksaddr server, std::shared_ptr<tls::Dialer> dialer, ClientOptions client)
    : AdaptedOutbound("anytls", std::move(tag), {"tcp", "udp"}, std::move(dependencies)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      dialer_(std::move(dialer)) {
  // The pool opens each session over a new TLS connection to the server.
  client.dial_out = [dialer = dialer_, server = server_](Context ctx) -> network::Task<Result<network::ConnPtr>> {
    auto conn = co_await dialer->DialTLSContext(std::move(ctx), server);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  };
  client_ = std::make_shared<Client>(std::move(client));
  // The UDP-over-TCP client shares client_, so UDP flows reuse the same idle sessions as TCP
  // streams.
  uot_ = std::make_shared<uot::Client>(std::make_shared<StreamDialer>(client_), uot::kVersion);
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  // The child context is for the dial, while the log lines keep the caller's context. It is built
  // first because destination is moved away later.
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  if (network::IsTCPNetwork(network)) {
    logger_->InfoContext(ctx, "outbound connection to ", Escape(destination.String()));
    co_return co_await client_->CreateStream(std::move(child), std::move(destination));
  }
  if (network::IsUDPNetwork(network)) {
    logger_->InfoContext(ctx, "outbound UoT packet connection to ", Escape(destination.String()));
    co_return co_await uot_->DialContext(std::move(child), "udp", std::move(destination));
  }
  co_return network::ErrInvalidArgument();
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  logger_->InfoContext(ctx, "outbound UoT packet connection to ", Escape(destination.String()));
  co_return co_await uot_->ListenPacket(std::move(child), std::move(destination));
}

Error Outbound::Close() {
  // Closing the pool ends the sweep and closes the live sessions, including those that carry UDP
  // flows. A repeated call returns early inside Client::Close.
  client_->Close();
  return {};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::AnyTLSOutboundOptions options) {
  std::vector<std::string> dependencies;
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  // The option checks come before anything is built, so a refused configuration leaves nothing to
  // undo.
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  if (options.tcp_fast_open) return Error::New("tcp_fast_open is not supported with anytls outbound");
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  QL_ASSIGN_OR_RETURN(auto tls_config, tls::NewClientWithOptions({ctx, logger, options.server, *options.tls}));
  QL_ASSIGN_OR_RETURN(auto dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  auto tls_dialer = std::make_shared<tls::Dialer>(std::move(dialer), std::move(tls_config));
  ClientOptions client;
  client.password = options.password;
  client.check_interval = EffectiveIdleDuration(options.idle_session_check_interval.value);
  client.idle_timeout = EffectiveIdleDuration(options.idle_session_timeout.value);
  client.min_idle = options.min_idle_session;
  client.logger = logger;
  auto outbound = std::make_shared<Outbound>(logger, tag, std::move(dependencies), server, std::move(tls_dialer),
                                             std::move(client));
  // The sweep relies on weak_from_this, so the Client must already be held by a shared pointer
  // when it starts. The Outbound constructor has seen to that.
  outbound->SessionClient()->Start(network::IoPoolFromContext(ctx).Next());
  return std::shared_ptr<adapter::Outbound>(std::move(outbound));
}

}  // namespace quorlane::anytls
