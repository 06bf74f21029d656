// The 2022 edition between our own peers (no packaged peer speaks it):
// every method single-user, several users told apart by their identity
// headers, a request without payload, and the lengths of keys.
#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/shadowsocks/shadowsocks_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

const std::string kKey16 = "MDEyMzQ1Njc4OWFiY2RlZg==";                      // 16 bytes
const std::string kOther16 = "ZmVkY2JhOTg3NjU0MzIxMA==";                    // 16 bytes
const std::string kServer16 = "c2VydmVyLWtleS0xNi1ieQ==";                   // 16 bytes
const std::string kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes

class Shadowsocks2022Test : public proxytest::InboundFixture {
 protected:
  Result<std::shared_ptr<adapter::Inbound>> NewInbound(option::ShadowsocksInboundOptions options) {
    ListenOn(options);
    return shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", std::move(options));
  }
  Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const std::string& method, const std::string& password) {
    option::ShadowsocksOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.method = method;
    options.password = password;
    return shadowsocks::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  }
  // Echoes `data` through a stream; `empty_first` writes nothing first, so
  // the request leaves padded and without payload.
  Result<std::string> StreamEcho(adapter::Outbound& outbound, const std::string& data, bool empty_first = false) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (empty_first) {
        if (Error err = co_await (*conn)->Write({})) co_return err;
      }
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (*conn)->Close();
      co_return out;
    });
  }

  proxytest::EchoServer echo_;
};

TEST_F(Shadowsocks2022Test, EveryMethodSingleUser) {
  std::string data = nettest::Pattern(300000, 5);
  struct Case {
    const char* method;
    const std::string& key;
  };
  const Case cases[] = {{"2022-blake3-aes-128-gcm", kKey16},
                        {"2022-blake3-aes-256-gcm", kKey32},
                        {"2022-blake3-chacha20-poly1305", kKey32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    option::ShadowsocksInboundOptions options;
    options.method = c.method;
    options.password = c.key;
    StartInbound(NewInbound(options));
    auto outbound = NewOutbound(c.method, c.key);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto got = StreamEcho(**outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    got = StreamEcho(**outbound, "after padding", true);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "after padding");
    inbound_->Close();
    inbound_.reset();
  }
  EXPECT_EQ(router_->Routed().size(), 6u);
}

TEST_F(Shadowsocks2022Test, IdentityHeadersNameTheUser) {
  option::ShadowsocksInboundOptions options;
  options.method = "2022-blake3-aes-128-gcm";
  options.password = kServer16;
  options.users = {{"alice", kKey16}, {"bob", kOther16}};
  StartInbound(NewInbound(options));
  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    auto outbound = NewOutbound(options.method, kServer16 + ":" + (user == std::string("alice") ? kKey16 : kOther16));
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto got = StreamEcho(**outbound, std::string("hello from ") + user);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, std::string("hello from ") + user);
    EXPECT_EQ(router_->Routed().back().user, user);
  }
  // A user key the server does not know, the right user key under another
  // identity key, and a plain single-key client are all refused.
  for (const std::string& password : {kServer16 + ":" + kServer16, kOther16 + ":" + kKey16, kKey16}) {
    SCOPED_TRACE(password);
    auto outbound = NewOutbound(options.method, password);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    EXPECT_FALSE(StreamEcho(**outbound, "refused").ok());
  }
  EXPECT_EQ(router_->Routed().size(), 2u);
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find(": authentication failed") != std::string::npos; }));
}

// The refused keys are in the inbound's table of creation refusals.
TEST_F(Shadowsocks2022Test, KeyLengths) {
  // A server key longer than the method's is reduced, not refused; a
  // client key must be exact.
  option::ShadowsocksInboundOptions long_key;
  long_key.method = "2022-blake3-aes-128-gcm";
  long_key.password = kKey32;
  EXPECT_TRUE(NewInbound(long_key).ok());
  auto outbound = NewOutbound("2022-blake3-aes-128-gcm", kKey32);
  ASSERT_FALSE(outbound.ok());
  EXPECT_EQ(outbound.error().Text(), "bad key length, required 16, got 32");
}

}  // namespace
}  // namespace quorlane
