// The Shadowsocks inbounds: a server for one password, for a list of
// users (the form the management API drives), or a relay to further
// servers, that routes every authenticated stream and UDP session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/inbound.h"
#include "core/adapter/ssm.h"
#include "core/protocol/shadowsocks/options/shadowsocks.h"
#include "core/protocol/shadowsocks/wire/service.h"
#include "core/transport/listener/handshake.h"
#include "core/transport/listener/listener.h"

namespace quorlane::shadowsocks {

// What both inbounds share: the service, the listener and the routing of
// what the service authenticates.
class InboundBase : public adapter::InboundAdapter, public listener::PacketHandler {
 public:
  // `multi`: connections are named after their user.
  InboundBase(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, bool multi);
  ~InboundBase() override;
  // Builds the service for `method` and the listener, which holds `self`
  // weakly as its handler.
  void Init(const std::shared_ptr<InboundBase>& self, std::string method, std::chrono::nanoseconds timeout,
            const option::ShadowsocksInboundOptions& options);

  Error StartListener(adapter::StartStage stage);
  Error CloseListener();

  void NewPacketEx(network::Buffer& buffer, network::Socksaddr source) override;
  network::Task<void> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                            adapter::CloseHandlerFunc on_close);

  Service& service() { return *service_; }
  // Shortens the request header's deadline (tests).
  void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { handshake_timeout_ = timeout; }
  const std::shared_ptr<listener::Listener>& Listener() const { return listener_; }

 protected:
  // Replaces the name table as one value.
  void SetUsers(std::vector<option::ShadowsocksUser> users);
  // Set before the listener starts.
  adapter::SSMTrackerPtr tracker_;

 private:
  struct Accepted final : listener::StreamHandler {
    explicit Accepted(InboundBase* inbound) : inbound(inbound) {}
    network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                        adapter::CloseHandlerFunc on_close) override {
      return inbound->Serve(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    }
    InboundBase* inbound;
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
  std::chrono::nanoseconds handshake_timeout_ = listener::kHandshakeTimeout;
  std::unique_ptr<Service> service_;
  std::shared_ptr<listener::Listener> listener_;
  mutable std::mutex users_mu_;
  std::shared_ptr<const std::vector<option::ShadowsocksUser>> users_;
  Accepted accepted_{this};
};

// An inbound variant: the interface it is seen through (`Interface`, an
// adapter::Inbound) served by the shared base. `multi`: connections are
// named after their user or destination.
template <typename Interface, bool multi>
class Variant : public Interface, public InboundBase {
 public:
  Variant(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag)
      : InboundBase(ctx, std::move(router), std::move(logger), std::move(tag), multi) {}
  std::string Type() const override { return InboundAdapter::Type(); }
  std::string Tag() const override { return InboundAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override { return StartListener(stage); }
  Error Close() override { return CloseListener(); }
};

// The server of one password.
class Inbound final : public Variant<adapter::Inbound, false> {
 public:
  using Variant::Variant;
};

// The server of a list of users, which the management API can replace
// while it runs.
class MultiInbound final : public Variant<adapter::ManagedSSMServer, true> {
 public:
  using Variant::Variant;
  void SetTracker(adapter::SSMTrackerPtr tracker) override { tracker_ = std::move(tracker); }
  // Users by position: names and passwords at the same index. A refused
  // password keeps the old users. The table keeps only the names.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& passwords) override;
};

// The 2022 relay: each client goes on, still sealed, to the destination
// server its identity header names.
class RelayInbound final : public Variant<adapter::Inbound, true> {
 public:
  using Variant::Variant;
  // Destinations by position; connections are named after them.
  Error SetDestinations(const std::vector<option::ShadowsocksDestination>& destinations);
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::ShadowsocksInboundOptions options);

}  // namespace quorlane::shadowsocks
