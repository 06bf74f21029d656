// The check both Hysteria versions' adapter tests make of an outbound
// through their inbound: 10 MB echoed over a stream, and UDP datagrams
// echoed of which the second must be fragmented.
#pragma once

#include <gtest/gtest.h>

#include "core/adapter/outbound.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane::hy2test {

inline void ExpectTunnel(nettest::IoThread& io, adapter::Outbound& outbound, network::Socksaddr tcp_echo,
                         network::Socksaddr udp_echo) {
  std::string data = nettest::Pattern(10 << 20, 5);
  auto got = proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound.DialContext(Context::Background(), "tcp", tcp_echo);
    if (!conn) co_return conn.error();
    co_return co_await EchoThrough(*conn, data);
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(*got == data) << got->size();
  auto echoed = proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo);
    if (!conn) co_return conn.error();
    auto first = co_await trojantest::EchoPacket(**conn, udp_echo, "ping one");
    if (!first) co_return first;
    auto second = co_await trojantest::EchoPacket(**conn, udp_echo, nettest::Pattern(6000, 3));
    (void)(*conn)->Close();
    if (!second) co_return second;
    co_return *first + "|" + std::to_string(second->size());
  });
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  EXPECT_EQ(*echoed, "ping one|6000");
}

}  // namespace quorlane::hy2test
