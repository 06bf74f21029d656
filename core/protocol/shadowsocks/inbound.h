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
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::shadowsocks {

// What the inbounds share: the service and the routing of what the
// service authenticates.
class InboundBase : public listener::ListeningInbound, public adapter::TCPInjectableInbound {
 public:
  // `router` is the inbound's own wrapper, closed with it. `multi`:
  // connections are named after their user or destination.
  InboundBase(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, bool multi);
  ~InboundBase() override;
  // Builds the service for `method` and the listener.
  void Init(std::string method, std::chrono::nanoseconds timeout, const option::ShadowsocksInboundOptions& options);

  Service& service() { return *service_; }
  // A stream handed over by an inbound detour (a ShadowTLS inbound's
  // unwrapped stream), served like an accepted one.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;

 protected:
  // Replaces the name table as one value.
  void SetUsers(std::vector<option::ShadowsocksUser> users);
  // Set before the listener starts.
  adapter::SSMTrackerPtr tracker_;

 private:
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  void NewPacket(network::Buffer& buffer, network::Socksaddr source, size_t socket) override;
  Error StopFeeds() override;

  // Routes an accepted stream as the rest of its session.
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  network::Task<Error> RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata);
  // Names the record's user; the label is "[name] " (or the position when
  // the name is empty), empty for a single-user server. False when the
  // context carries no user.
  bool FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& label) const;

  Context ctx_;
  bool multi_;
  std::string detour_;
  std::unique_ptr<Service> service_;
  mutable std::mutex users_mu_;
  std::shared_ptr<const std::vector<option::ShadowsocksUser>> users_;
};

// The server of one password.
class Inbound final : public InboundBase {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag)
      : InboundBase(ctx, std::move(router), std::move(logger), std::move(tag), false) {}
};

// The server of a list of users, which the management API can replace
// while it runs.
class MultiInbound final : public InboundBase, public adapter::ManagedSSMServer {
 public:
  MultiInbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag)
      : InboundBase(ctx, std::move(router), std::move(logger), std::move(tag), true) {}
  void SetTracker(adapter::SSMTrackerPtr tracker) override { tracker_ = std::move(tracker); }
  // Users by position: names and passwords at the same index. A refused
  // password keeps the old users. The table keeps only the names.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& passwords) override;
};

// The 2022 relay: each client goes on, still sealed, to the destination
// server its identity header names.
class RelayInbound final : public InboundBase {
 public:
  RelayInbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag)
      : InboundBase(ctx, std::move(router), std::move(logger), std::move(tag), true) {}
  // Destinations by position; connections are named after them.
  Error SetDestinations(const std::vector<option::ShadowsocksDestination>& destinations);
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::ShadowsocksInboundOptions options);

}  // namespace quorlane::shadowsocks
