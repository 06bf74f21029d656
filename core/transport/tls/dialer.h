// The TLS dialer: a client configuration over an inner dialer, returning
// handshaken TLS connections.
#pragma once

#include "core/common/network/dialer.h"
#include "core/transport/tls/client.h"

namespace quorlane::tls {

// Keeps no state per connection: each dial works from the same inner dialer and configuration.
class Dialer final : public network::Dialer {
 public:
  Dialer(network::DialerPtr dialer, TLSClientConfigPtr config)
      : dialer_(std::move(dialer)), config_(std::move(config)) {}

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  // Gives the TLS interface of the connection that DialContext returns as a plain ConnPtr. An ECH
  // refusal can lead to one more dial, so the inner dialer may be asked twice for one call.
  network::Task<Result<TLSConnPtr>> DialTLSContext(Context ctx, network::Socksaddr destination);
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // Borrowed: the pointer is good only while this Dialer holds the inner one.
  network::Dialer* Upstream() const override { return dialer_.get(); }
  const TLSClientConfigPtr& Config() const { return config_; }

 private:
  network::DialerPtr dialer_;
  // Changed in place when a refusal brings new ECH configurations, which other holders of the
  // pointer see too.
  TLSClientConfigPtr config_;
};

// The inner dialer itself when TLS is off.
Result<network::DialerPtr> NewDialerFromOptions(const Context& ctx, const adapter::LoggerPtr& logger,
                                                network::DialerPtr dialer, const std::string& server_address,
                                                const option::OutboundTLSOptions& options);

}  // namespace quorlane::tls
