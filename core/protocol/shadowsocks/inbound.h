// The Shadowsocks inbounds: a server for one password, or for a list of
// users (the form the management API drives), that routes every
// authenticated stream and UDP session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/inbound.h"
#include "core/common/listener/listener.h"
#include "core/option/shadowsocks.h"
#include "core/transport/shadowsocks/service.h"

namespace quorlane::shadowsocks {

class Inbound : public adapter::Inbound,
                public adapter::InboundAdapter,
                public listener::PacketHandler,
                public std::enable_shared_from_this<Inbound> {
 public:
  // `multi`: connections are named after their user.
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, bool multi);
  ~Inbound() override;
  // Builds the service for `method` and the listener.
  void Init(std::string method, std::chrono::nanoseconds timeout, const option::ShadowsocksInboundOptions& options);

  std::string Type() const override { return InboundAdapter::Type(); }
  std::string Tag() const override { return InboundAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  void NewPacketEx(network::Buffer& buffer, network::Socksaddr source) override;
  network::Task<void> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                            adapter::CloseHandlerFunc on_close);

  Service& service() { return *service_; }
  const std::shared_ptr<listener::Listener>& Listener() const { return listener_; }

 protected:
  // Replaces the name table as one value.
  void SetUsers(std::vector<option::ShadowsocksUser> users);

 private:
  struct Accepted final : listener::StreamHandler {
    explicit Accepted(Inbound* inbound) : inbound(inbound) {}
    network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                        adapter::CloseHandlerFunc on_close) override {
      return inbound->Serve(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    }
    Inbound* inbound;
  };

  void RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                   adapter::CloseHandlerFunc on_close);
  void RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                    adapter::CloseHandlerFunc on_close);
  // Names the record's user; the label is "[name] " (or the position when
  // the name is empty), empty for a single-user server. False when the
  // context carries no user.
  bool FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& label) const;

  Context ctx_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  bool multi_;
  std::string detour_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<listener::Listener> listener_;
  mutable std::mutex users_mu_;
  std::shared_ptr<const std::vector<option::ShadowsocksUser>> users_;
  Accepted accepted_{this};
};

// The multi-user server, whose users can be replaced while it runs.
class MultiInbound final : public Inbound {
 public:
  using Inbound::Inbound;
  // Users by position: names and passwords at the same index. A refused
  // password keeps the old users. The table keeps only the names.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& passwords);
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::ShadowsocksInboundOptions options);

}  // namespace quorlane::shadowsocks
