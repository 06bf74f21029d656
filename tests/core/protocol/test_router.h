// A router for the proxy inbound tests: every connection goes straight to
// the loopback dialer through the connection manager, or is refused the way
// a block outbound refuses it. Each flow is routed in the caller's task,
// as the core's router routes it.
#pragma once

#include <mutex>

#include "core/adapter/router.h"
#include "core/route/conn.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::proxytest {

using nettest::LoopbackOutbound;

class DirectRouter final : public adapter::Router {
 public:
  // `dialer` reaches the destinations; the loopback dialer by default.
  explicit DirectRouter(network::DialerPtr dialer = std::make_shared<LoopbackOutbound>()) : dialer_(std::move(dialer)) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override {
    {
      std::lock_guard lock(mu_);
      routed.push_back(metadata);
    }
    if (block) {
      Error err = ErrnoError(EPERM);
      (void)co_await network::CloseOnHandshakeFailure(*conn, err);
      co_return err;
    }
    // Names are resolved as loopback names.
    if (metadata.destination.IsFqdn())
      metadata.destination =
          network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), metadata.destination.Port());
    co_return co_await manager_.NewConnection(std::move(ctx), dialer_, std::move(conn), std::move(metadata));
  }
  network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn,
                                   adapter::InboundContext metadata) override {
    {
      std::lock_guard lock(mu_);
      routed.push_back(metadata);
    }
    if (block_packets) {  // as an outbound without UDP refuses the flow
      (void)conn->Close();
      co_return Error::New("UDP is not supported by outbound: tcp-only");
    }
    co_return co_await manager_.NewPacketConnection(std::move(ctx), dialer_, std::move(conn), std::move(metadata));
  }
  std::vector<adapter::InboundContext> Routed() {
    std::lock_guard lock(mu_);
    return routed;
  }
  bool block = false;
  bool block_packets = false;

 private:
  route::ConnectionManager manager_;
  network::DialerPtr dialer_;
  std::mutex mu_;
  std::vector<adapter::InboundContext> routed;
};

}  // namespace quorlane::proxytest
