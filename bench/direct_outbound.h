// The direct outbound of the benchmarks: TCP to the destination, no UDP.
#pragma once

#include "core/adapter/outbound.h"
#include "core/common/network/tcp_conn.h"

namespace bench {

class DirectOutbound : public quorlane::adapter::Outbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "direct"; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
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

}  // namespace bench
