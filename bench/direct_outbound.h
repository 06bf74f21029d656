// The direct outbound of the benchmarks (TCP to the destination, no UDP)
// and the router of the benchmarks' gateways, which sends every stream
// through it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/adapter/outbound.h"
#include "core/adapter/router.h"
#include "core/route/conn.h"
#include "core/common/network/tcp_conn.h"

namespace bench {

// Gives the gateways the plainest way out: each stream becomes one TCP connection to its
// destination. DirectRouter passes an incoming stream, with its metadata, to its ConnectionManager
// and names its DirectOutbound as the dialer, whose DialContext opens the far side. UDP is refused
// by both classes. The remaining overrides are fixed answers or do nothing, so the router holds no
// rules and needs no start order.
class DirectOutbound : public quorlane::adapter::Outbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "direct"; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  // A failed dial passes its error on unchanged. On success the connection is moved into the
  // general ConnPtr that the interface asks for.
  quorlane::network::Task<quorlane::Result<quorlane::network::ConnPtr>> DialContext(
      quorlane::Context ctx, std::string, quorlane::network::Socksaddr d) override {
    auto conn = co_await quorlane::network::DialTcp(ctx, d);
    if (!conn.ok()) co_return conn.error();
    co_return quorlane::network::ConnPtr(std::move(*conn));
  }
  quorlane::network::Task<quorlane::Result<quorlane::network::PacketConnPtr>> ListenPacket(
      quorlane::Context, quorlane::network::Socksaddr) override {
    co_return quorlane::Error::New("no udp");
  }
};

// The gateway's router: every stream goes direct through the manager.
class DirectRouter final : public quorlane::adapter::Router {
 public:
  quorlane::Error Start(quorlane::adapter::StartStage) override { return {}; }
  quorlane::Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<quorlane::adapter::ConnectionTracker>) override {}
  std::vector<quorlane::adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  quorlane::network::Task<quorlane::Error> RouteStream(quorlane::Context ctx, quorlane::network::ConnPtr conn,
                                                       quorlane::adapter::InboundContext metadata) override {
    return manager_.NewConnection(std::move(ctx), dialer_, std::move(conn), std::move(metadata));
  }
  // The router has been handed the packet connection, so it closes it before reporting the
  // refusal.
  quorlane::network::Task<quorlane::Error> RoutePacket(quorlane::Context, quorlane::network::PacketConnPtr conn,
                                                       quorlane::adapter::InboundContext) override {
    (void)conn->Close();
    co_return quorlane::Error::New("no udp");
  }

 private:
  quorlane::route::ConnectionManager manager_;
  // One outbound serves every stream, which it can do because DirectOutbound has no fields.
  std::shared_ptr<DirectOutbound> dialer_ = std::make_shared<DirectOutbound>();
};

}  // namespace bench
