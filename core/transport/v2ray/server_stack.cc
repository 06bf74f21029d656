/*
 * Builds an outbound's layers once and then opens connections through the topmost one.
 * BuildServerStack fills in the TLS dialer and the transport over a dialer that is already set,
 * and Dial later picks a layer by testing which pointers are set. Building has to finish before
 * the first Dial, which reads the stack without a lock.
 */
#include "core/transport/v2ray/server_stack.h"

#include "core/common/network/tcp_conn.h"

namespace quorlane::v2ray {

network::Task<Result<network::ConnPtr>> ServerStack::Dial(const Context& ctx, const network::Socksaddr& server) const {
  // Plain if/else: GCC 12 mishandles co_await inside a conditional expression.
  Result<network::ConnPtr> dialed = network::ConnPtr{};
  if (transport) {
    // The transport was built with its own server address and TLS, so `server` plays no part on
    // this path.
    dialed = co_await transport->DialContext(ctx);
  } else if (tls_dialer) {
    auto tls_dialed = co_await tls_dialer->DialTLSContext(ctx, server);
    if (!tls_dialed) co_return tls_dialed.error();
    dialed = network::ConnPtr(std::move(*tls_dialed));
  } else {
    dialed = co_await dialer->DialContext(ctx, "tcp", server);
  }
  if (!dialed) co_return dialed.error();
  network::SetNoDelay(dialed->get());
  co_return std::move(*dialed);
}

Error BuildServerStack(ServerStack& stack, const Context& ctx, const adapter::LoggerPtr& logger,
                       const std::string& server_name, const network::Socksaddr& server,
                       const std::optional<option::OutboundTLSOptions>& tls,
                       const std::optional<option::V2RayTransportOptions>& transport, bool ktls_compatible) {
  tls::TLSClientConfigPtr tls_config;
  if (tls) {
    auto config = tls::NewClientWithOptions({ctx, logger, server_name, *tls, ktls_compatible});
    if (!config) return config.error();
    tls_config = std::move(*config);
    // A null config without an error leaves tls_dialer null, and Dial then falls through to the
    // plain dialer.
    if (tls_config) stack.tls_dialer = std::make_shared<tls::Dialer>(stack.dialer, tls_config);
  }
  if (transport) {
    // The transport gets the bare dialer and the TLS config separately, because it puts TLS on
    // itself; passing tls_dialer would encrypt twice. An empty type yields a null transport
    // without an error, so Dial goes on to TLS or the plain dialer.
    auto made = NewClientTransport(ctx, stack.dialer, server, *transport, tls_config);
    if (!made) return Wrap("create client transport: " + transport->type, made.error());
    stack.transport = std::move(*made);
  }
  return {};
}

}  // namespace quorlane::v2ray
