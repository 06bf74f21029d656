// The Tor outbound: connections leave through a tor process the core
// starts itself. tor's own connections go out through the upstream proxy
// (ProxyListener), so they follow the outbound's dialer; each dial is a
// SOCKS5 CONNECT to tor's SOCKS port.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/protocol/socks/wire/client.h"
#include "core/protocol/tor/options/tor.h"
#include "core/protocol/tor/proxy_listener.h"
#include "core/protocol/tor/wire/controller.h"

namespace quorlane::tor {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(Context ctx, adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
           std::shared_ptr<ProxyListener> proxy, StartConfig start, std::map<std::string, std::string> torrc);
  ~Outbound() override;

  // Starts tor at "start" and waits until it has bootstrapped; a failure
  // closes what was started.
  quorlane::Error Start(adapter::StartStage stage) override;
  quorlane::Error Close() override;
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;

  // What tor is started with, and the running controller (tests).
  const StartConfig& Config() const { return start_; }
  std::shared_ptr<Controller> Instance() const { return instance_; }
  const ProxyListener& Proxy() const { return *proxy_; }

 private:
  quorlane::Error StartTor();
  void LogEvent(const Reply& reply);

  Context ctx_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<ProxyListener> proxy_;
  StartConfig start_;
  std::map<std::string, std::string> torrc_;
  std::shared_ptr<Controller> instance_;
  // Set at the end of a successful start, never changed after.
  std::unique_ptr<socks::Client> socks_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::TorOutboundOptions options);

}  // namespace quorlane::tor
