// The SSH outbound: connections leave through "direct-tcpip" channels of one
// SSH connection per outbound, opened by the first dial and shared by the
// later ones; after it ends, the next dial opens a new one.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/task_group.h"
#include "core/protocol/ssh/options/ssh.h"
#include "core/protocol/ssh/wire/client.h"
#include "core/transport/mux/waiter.h"

namespace quorlane::ssh {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(Context ctx, adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
           network::DialerPtr dialer, network::Socksaddr server, ClientConfig config);
  ~Outbound() override;

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // Both end the shared connection; a later dial opens a new one.
  void InterfaceUpdated() override;
  quorlane::Error Close() override;

  // The configuration the SSH connections are made with (tests).
  const ClientConfig& Config() const { return config_; }

 private:
  // The shared client, connected first when there is none.
  network::Task<Result<std::shared_ptr<Client>>> Connect();
  network::Task<void> Watch(std::shared_ptr<Client> client);
  quorlane::Error CloseClient();

  Context ctx_;
  adapter::LoggerPtr logger_;
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  ClientConfig config_;
  std::shared_ptr<network::TaskGroup> tasks_ = std::make_shared<network::TaskGroup>();
  std::mutex mu_;
  std::shared_ptr<Client> client_;
  bool connecting_ = false;
  std::vector<mux::Waiter*> waiters_;  // dials waiting for the connect under way
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SSHOutboundOptions options);

}  // namespace quorlane::ssh
