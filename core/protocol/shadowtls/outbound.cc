/*
 * Dials the ShadowTLS server, runs a TLS handshake over the connection and returns the stream that
 * is left for an inner protocol. NewOutbound settles the version, prepares a TLS client
 * configuration to suit it and wraps that in a `TLSHandshake` callback. DialContext later passes
 * the callback to ClientHandshake with each new connection, so all dials of one outbound share a
 * single TLS configuration.
 */
#include "core/protocol/shadowtls/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/network/server_address.h"
#include "core/transport/dialer/dialer.h"
#include "core/protocol/shadowtls/wire/v3_auth.h"
#include "core/transport/tls/client.h"

namespace quorlane::shadowtls {

using tls::SessionIDGenerator;

Outbound::Outbound(std::string tag, std::vector<std::string> dependencies, network::Socksaddr server,
                   network::DialerPtr dialer, int version, std::string password, TLSHandshake handshake)
    : AdaptedOutbound("shadowtls", std::move(tag), {"tcp"}, std::move(dependencies)),
      server_(std::move(server)),
      dialer_(std::move(dialer)),
      version_(version),
      password_(std::move(password)),
      handshake_(std::move(handshake)) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  // The child context carries this outbound's tag and the requested destination, although the dial
  // below goes to `server_`.
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  if (!network::IsTCPNetwork(network)) co_return network::ErrInvalidArgument();
  if (!server_.IsValid()) co_return network::ErrInvalidArgument();
  // The stream always leads to the configured server; the destination
  // is the inner protocol's business.
  auto conn = co_await dialer_->DialContext(child, "tcp", server_);
  if (!conn) co_return conn.error();
  co_return co_await ClientHandshake(std::move(child), std::move(*conn), version_, password_, handshake_);
}

// The stream is TCP only, so packet connections are refused whatever the destination.
network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context, network::Socksaddr) {
  co_return network::ErrInvalidArgument();
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::ShadowTLSOutboundOptions options) {
  std::vector<std::string> dependencies;
  // The outbound that this one dials through is declared as a dependency.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  int version = options.version == 0 ? 1 : static_cast<int>(options.version);
  // A copy, so the version limits set below leave the caller's options as they were.
  option::OutboundTLSOptions tls_options = *options.tls;
  // Version 1 sees the handshake end in the record types, which TLS 1.3
  // hides.
  if (version == 1) tls_options.min_version = tls_options.max_version = "1.2";
  QL_ASSIGN_OR_RETURN(auto config, tls::NewClientWithOptions({ctx, logger, options.server, tls_options}));
  if (version == 3) {
    // The password is captured by value because the generator outlives `options`. It signs the
    // ClientHello into its session ID, which is how a version 3 client shows that it knows the
    // password.
    SessionIDGenerator generator = [password = options.password](std::span<std::byte> hello,
                                                                 std::span<std::byte> session_id) {
      SignSessionId(password, hello, session_id);
      return Error{};
    };
    // Passed as a copy: if this configuration refuses it, the same generator is needed again for
    // the second one.
    if (!config->SetSessionIDGenerator(generator)) {
      // OpenSSL builds its ClientHello out of reach: the same settings run
      // on the core's own TLS engine, which lets the session ID sign it.
      if (auto standard = config->STDConfig(); !standard) return standard.error();
      option::OutboundTLSOptions engine_options = tls_options;
      engine_options.utls = option::OutboundUTLSOptions{};
      engine_options.utls->enabled = true;
      QL_ASSIGN_OR_RETURN(config, tls::NewClientWithOptions({ctx, logger, options.server, engine_options}));
      if (!config->SetSessionIDGenerator(std::move(generator)))
        return Error::New("shadowtls: the TLS client cannot sign its session ID");
    }
  }
  TLSHandshake handshake;
  // For other versions the callback stays empty; the version check further down refuses them
  // before an Outbound could use it.
  if (version >= 1 && version <= 3) {
    handshake = [config](Context ctx, network::ConnPtr conn) -> network::Task<Error> {
      // Only the outcome is passed on. The TLS connection itself is dropped, since the proxied
      // bytes don't travel inside it.
      auto tls_conn = co_await tls::ClientHandshake(std::move(ctx), std::move(conn), *config);
      co_return tls_conn ? Error{} : tls_conn.error();
    };
  }
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  // The last argument tells the dialer whether the server is a host name that has to be resolved.
  QL_ASSIGN_OR_RETURN(auto dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  if (version < 1 || version > 3) return Error::New("unknown protocol version: " + std::to_string(version));
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(
      tag, std::move(dependencies), server, std::move(dialer), version, options.password, std::move(handshake)));
}

}  // namespace quorlane::shadowtls
