/*
 * Turns the multiplex settings of an inbound or an outbound into a router or a client. Both
 * builders look at the enabled flag first, so a block that is switched off never has its other
 * settings checked. When it is on, Brutal speeds go through one shared check before anything is
 * built, and the first bad setting comes back as the error.
 */
#include "core/transport/mux/options.h"

namespace quorlane::mux {

namespace {

// 1,000,000 bits are 125000 bytes.
constexpr int64_t kBytesPerMbps = 125000;
constexpr int64_t kMinBrutalRate = 65536;

struct BrutalRates {
  uint64_t send = 0;
  uint64_t receive = 0;
};

Result<BrutalRates> CheckBrutal(const option::BrutalOptions& brutal) {
  // Widened before multiplying, so 20000 gives 2,500,000,000 instead of overflowing 32 bits. A
  // setting of 1 gives 125000 and passes the 65536 floor; zero and negative settings fail it.
  int64_t up = int64_t{brutal.up_mbps} * kBytesPerMbps;
  int64_t down = int64_t{brutal.down_mbps} * kBytesPerMbps;
  if (up < kMinBrutalRate) return Error::New("brutal: invalid upload speed");
  if (down < kMinBrutalRate) return Error::New("brutal: invalid download speed");
  return BrutalRates{static_cast<uint64_t>(up), static_cast<uint64_t>(down)};
}

}  // namespace

Result<Protocol> ParseProtocol(const std::string& name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Error::New("unknown protocol: " + name);
}

Result<std::shared_ptr<Client>> NewClientWithOptions(network::DialerPtr dialer, adapter::LoggerPtr logger,
                                                     const option::OutboundMultiplexOptions& options) {
  // This is a success holding a null pointer, so callers must test the pointer as well as the
  // error.
  if (!options.enabled) return std::shared_ptr<Client>();
  ClientOptions client;
  if (options.brutal && options.brutal->enabled) {
    QL_ASSIGN_OR_RETURN(BrutalRates rates, CheckBrutal(*options.brutal));
    client.brutal = true;
    client.receive_bps = rates.receive;
  }
  QL_ASSIGN_OR_RETURN(client.protocol, ParseProtocol(options.protocol));
  client.max_connections = options.max_connections;
  client.min_streams = options.min_streams;
  client.max_streams = options.max_streams;
  // With neither limit set, 8 replaces whatever min_streams the options gave.
  if (client.max_streams == 0 && client.max_connections == 0) client.min_streams = 8;
  client.padding = options.padding;
  return std::make_shared<Client>(std::move(dialer), std::move(logger), client);
}

Result<adapter::RouterPtr> NewRouterWithOptions(adapter::RouterPtr router, adapter::LoggerPtr logger,
                                                const option::InboundMultiplexOptions& options) {
  if (!options.enabled) return router;
  if (options.brutal && options.brutal->enabled) {
    QL_ASSIGN_OR_RETURN(BrutalRates rates, CheckBrutal(*options.brutal));
    (void)rates;
    // Brutal pacing needs the kernel's brutal congestion control, which
    // this system does not load.
    return Error::New("TCP Brutal is only supported on Linux");
  }
  return adapter::RouterPtr(std::make_shared<Router>(std::move(router), std::move(logger), options.padding));
}

}  // namespace quorlane::mux
