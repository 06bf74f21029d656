/*
 * Turns a TCP connection from the inner dialer into a handshaken TLS connection. DialContext hands
 * the whole job to DialTLSContext, which dials, refreshes the ECH list where the configuration
 * fetches one, builds the client and runs its handshake. The configuration is shared by all dials
 * of one Dialer, so a list taken from a server's refusal carries over to later ones. The
 * connection is closed here on every failure that follows a successful dial.
 */
#include "core/transport/tls/dialer.h"

#include "core/transport/tls/ech_client.h"

namespace quorlane::tls {

network::Task<Result<network::ConnPtr>> Dialer::DialContext(Context ctx, std::string network,
                                                            network::Socksaddr destination) {
  if (!network::IsTCPNetwork(network)) co_return network::ErrInvalidArgument();
  auto conn = co_await DialTLSContext(std::move(ctx), std::move(destination));
  if (!conn) co_return conn.error();
  co_return network::ConnPtr(std::move(*conn));
}

namespace {

// Whether an ECH refusal of `config` is the standard client's, whose retry
// configurations the dialer takes (the fingerprinted client's is passed on).
bool StandardECHClient(TLSClientConfig* config) {
  // The fetching wrapper is itself no STDClientConfig, so without this step the cast below would
  // fail whatever client it holds.
  if (auto* ech = dynamic_cast<ECHClientConfig*>(config)) config = ech->Inner().get();
  return dynamic_cast<STDClientConfig*>(config) != nullptr;
}

}  // namespace

network::Task<Result<TLSConnPtr>> Dialer::DialTLSContext(Context ctx, network::Socksaddr destination) {
  for (bool retry_allowed = true;; retry_allowed = false) {
    auto conn = co_await dialer_->DialContext(ctx, "tcp", destination);
    if (!conn) co_return conn.error();
    // This has to come before Client(), which takes the list as it stands.
    if (auto* ech = dynamic_cast<ECHClientConfig*>(config_.get())) {
      if (Error err = co_await ech->Prepare(ctx)) {
        (void)(*conn)->Close();
        co_return err;
      }
    }
    auto client = config_->Client(*conn);
    if (!client) {
      (void)(*conn)->Close();
      co_return client.error();
    }
    Error err = co_await (*client)->HandshakeContext(ctx);
    if (!err) co_return std::move(*client);
    (void)(*conn)->Close();
    // A server that refused ECH and offered other configurations: they
    // replace the list for every later connection, and one more dial uses
    // them.
    auto* capable = dynamic_cast<ECHCapableConfig*>(config_.get());
    std::vector<uint8_t> retry = (*client)->ECHRetryConfigs();
    // Two dials at most: the second round runs with retry_allowed false, so a repeated refusal
    // ends here with its error. The test of `capable` must stay ahead of StandardECHClient, which
    // receives that pointer.
    if (!retry_allowed || !err.Is(ErrECHRejected()) || retry.empty() || !capable || !StandardECHClient(capable)) {
      co_return err;
    }
    capable->SetECHConfigList(std::move(retry));
  }
}

// TLS here runs over a stream, so packets are refused whatever the destination.
network::Task<Result<network::PacketConnPtr>> Dialer::ListenPacket(Context, network::Socksaddr) {
  co_return network::ErrInvalidArgument();
}

Result<network::DialerPtr> NewDialerFromOptions(const Context& ctx, const adapter::LoggerPtr& logger,
                                                network::DialerPtr dialer, const std::string& server_address,
                                                const option::OutboundTLSOptions& options) {
  if (!options.enabled) return dialer;
  auto config = NewClientWithOptions({ctx, logger, server_address, options, false});
  if (!config) return config.error();
  return network::DialerPtr(std::make_shared<Dialer>(std::move(dialer), std::move(*config)));
}

}  // namespace quorlane::tls
