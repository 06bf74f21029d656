/*
 * Carries TCP connections through an HTTP proxy. NewOutbound builds the dialer that reaches the
 * proxy server, puts TLS on top when it is configured, and gives it to the proxy client together
 * with the login, path and headers. After that, each dial only checks the network, derives a
 * context, logs the destination and leaves the rest to the client. UDP and packet connections are
 * refused.
 */
#include "core/protocol/http/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/tls/dialer.h"

namespace quorlane::http {
namespace {

// The outbound carries streams only.
Error InvalidArgument() { return Error::New("invalid argument"); }

}  // namespace

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
                   httpproxy::ClientOptions client)
    : AdaptedOutbound("http", std::move(tag), {"tcp"}, std::move(dependencies)),
      logger_(std::move(logger)),
      client_(std::move(client)) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  // Tested before the general check, so UDP gets "invalid argument" and only other names are
  // reported as unknown.
  if (network::IsUDPNetwork(network)) co_return InvalidArgument();
  if (!network::IsTCPNetwork(network)) co_return Error::New("unknown network: " + network);
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  // The destination is logged before the next line moves it away.
  logger_->InfoContext(child, "outbound connection to ", Escape(destination.String()));
  co_return co_await client_.DialContext(std::move(child), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context, network::Socksaddr) {
  co_return InvalidArgument();
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::HTTPOutboundOptions options) {
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  if (options.tls) {
    // The TLS dialer takes over the plain one and replaces it in the same variable, so the client
    // below is built the same way with or without TLS.
    QL_ASSIGN_OR_RETURN(dialer,
                        tls::NewDialerFromOptions(ctx, logger, std::move(dialer), options.server, *options.tls));
  }
  std::vector<std::string> dependencies;
  // The detour is another outbound's tag; listing it as a dependency makes the link known outside
  // this outbound.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  // Filled by position, and only after the TLS step, because the dialer is moved into the client
  // here.
  httpproxy::ClientOptions client{std::move(dialer), server,       options.username,
                                  options.password,  options.path, options.headers.Build()};
  return std::shared_ptr<adapter::Outbound>(
      std::make_shared<Outbound>(std::move(logger), tag, std::move(dependencies), std::move(client)));
}

}  // namespace quorlane::http
