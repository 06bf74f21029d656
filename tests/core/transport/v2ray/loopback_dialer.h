// A dialer that opens plain TCP connections to the address it is given,
// for transport clients under test.
#pragma once

#include "core/common/network/dialer.h"
#include "core/common/network/socket_dial.h"

namespace quorlane::v2raytest {

class LoopbackDialer final : public network::Dialer {
 public:
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr to) override {
    auto conn = co_await network::DialTcp(ctx, to);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }
};

}  // namespace quorlane::v2raytest
