// The HTTP outbound: connections leave through an upstream HTTP proxy's
// CONNECT tunnels.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/protocol/http/wire/client.h"
#include "core/protocol/http/options/http.h"

namespace quorlane::http {

// Keeps a Client by value next to the logger. Client::DialContext does the proxy handshake, so a
// stream dialed here can end in that coroutine's errors as well as in a ConnPtr.
class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
           httpproxy::ClientOptions client);

  // Client::DialContext takes no `network` argument and dials the proxy over "tcp" itself, so
  // whatever depends on `network` has to be settled before the call.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;

 private:
  adapter::LoggerPtr logger_;
  // Its constructor takes the "Host" entry out of the options' headers.
  httpproxy::Client client_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::HTTPOutboundOptions options);

}  // namespace quorlane::http
