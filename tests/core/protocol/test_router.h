// A router for the proxy inbound tests: every connection goes straight to
// the loopback dialer through the connection manager, or is refused the way
// a block outbound refuses it. Each flow runs on its connection's own
// executor, as the core's router runs it: a connection is read and written
// from one thread only.
#pragma once

#include <boost/asio/detached.hpp>
#include <mutex>

#include "core/adapter/router.h"
#include "core/route/conn.h"
#include "tests/support/spawn_relay.h"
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
  void RouteConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                         adapter::CloseHandlerFunc on_close) override {
    {
      std::lock_guard lock(mu_);
      routed.push_back(metadata);
    }
    if (block) {
      boost::asio::co_spawn(
          conn->GetExecutor(),
          [conn, on_close]() -> network::Task<void> {
            Error err = ErrnoError(EPERM);
            (void)co_await network::CloseOnHandshakeFailure(*conn, err);
            if (on_close) on_close(err);
          },
          boost::asio::detached);
      return;
    }
    // Names are resolved as loopback names.
    if (metadata.destination.IsFqdn())
      metadata.destination =
          network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), metadata.destination.Port());
    testutil::SpawnRelay(conn->GetExecutor(), manager_.NewConnection(ctx, dialer_, conn, metadata), on_close);
  }
  void RoutePacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) override {
    {
      std::lock_guard lock(mu_);
      routed.push_back(metadata);
    }
    if (block_packets) {  // as an outbound without UDP refuses the flow
      (void)conn->Close();
      if (on_close) on_close(Error::New("UDP is not supported by outbound: tcp-only"));
      return;
    }
    testutil::SpawnRelay(conn->GetExecutor(), manager_.NewPacketConnection(ctx, dialer_, conn, metadata), on_close);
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
