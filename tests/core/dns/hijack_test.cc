// Cached answers through the hijack path: a datagram answered from the
// router's cache carries the asker's ID, the time left and the asker's
// spelling of the name, and is cut to the asker's UDP size like any other
// answer; a burst of queued queries is answered in full.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "core/common/network/udp_conn.h"
#include "core/common/service/registry.h"
#include "core/dns/hijack.h"
#include "core/dns/router.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"

namespace quorlane::dns {
namespace {

namespace asio = boost::asio;

// A manager whose only server is `server`, the default.
class OneServer final : public adapter::DNSTransportManager {
 public:
  explicit OneServer(adapter::DNSTransportPtr server) : server_(std::move(server)) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const Context&, adapter::LoggerPtr, const std::string&, const std::string&,
               std::shared_ptr<option::AnyOptions>) override {
    return Error::New("fixed");
  }
  adapter::DNSTransportPtr Default() const override { return server_; }
  adapter::DNSTransportPtr Transport(const std::string& tag) const override {
    return tag == server_->Tag() ? server_ : nullptr;
  }
  std::vector<adapter::DNSTransportPtr> Transports() const override { return {server_}; }
  Error Remove(const std::string&) override { return Error::New("fixed"); }

 private:
  adapter::DNSTransportPtr server_;
};

class HijackCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> txt;
    for (int i = 0; i < 5; ++i) txt.push_back("big.test. 300 IN TXT \"" + std::string(200, 'a' + i) + "\"");
    upstream_ = std::make_shared<dnstest::ScriptedTransport>(
        "up", [txt](Context, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
          Question question;
          ReadQuestion(q, question);
          if (question.type == 16) co_return dnstest::Answer(q, kRcodeSuccess, txt);
          co_return dnstest::Answer(q, kRcodeSuccess, {"name.test. 300 IN A 192.0.2.1"});
        });
    ctx_ = service::ContextWithRegistry(Context());
    service::Register<adapter::DNSTransportManager>(ctx_, std::make_shared<OneServer>(upstream_));
    ClientOptions client;
    client.clock = clock_.Fn();
    router_ = std::make_shared<Router>(ctx_, logger_, option::DNSOptions{}, nullptr, client);
    ASSERT_FALSE(router_->Start(adapter::StartStage::kStart));
    asio::ip::udp::socket socket(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = socket.local_endpoint().port();
    flow_ = std::make_shared<network::UdpPacketConn>(std::move(socket));
    asio::co_spawn(io_.io(), HijackDNSPacket(Context(), router_, flow_, {}, {}, nullptr), asio::detached);
    client_ = nettest::BindLoopbackUdp(client_port_);
    timeval limit{5, 0};
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override {
    asio::post(io_.io(), asio::use_future([this] { (void)flow_->Close(); })).get();
    io_.Drain();
    ::close(client_);
  }
  // Sends `query` to the hijacked port and returns the datagram that comes
  // back (empty after 5 s).
  Message Ask(const Message& query) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ::sendto(client_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Message out(65536);
    ssize_t n = ::recv(client_, out.data(), out.size(), 0);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
  static Message Query(const char* name, uint16_t type, uint16_t id, uint16_t edns_size = 0) {
    Message q = NewQuery(name, type);
    SetID(q, id);
    if (edns_size) ReplaceOPT(q, true, edns_size, false);
    return q;
  }
  static std::vector<uint32_t> TTLs(const Message& msg) {
    std::vector<uint32_t> out;
    WalkRecords(msg, [&](const RecordRef& r) {
      if (r.type != kTypeOPT) out.push_back(r.ttl);
      return true;
    });
    return out;
  }

  nettest::IoThread io_;
  dnstest::ManualClock clock_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<dnstest::ScriptedTransport> upstream_;
  Context ctx_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<network::UdpPacketConn> flow_;
  uint16_t port_ = 0, client_port_ = 0;
  int client_ = -1;
};

TEST_F(HijackCacheTest, ACachedAnswerCarriesTheAskersIDAndTheTimeLeft) {
  Message first = Ask(Query("name.test.", kTypeA, 0x1111));
  ASSERT_GE(first.size(), kHeaderSize);
  EXPECT_EQ(Get16(first.data()), 0x1111);
  EXPECT_EQ(TTLs(first), std::vector<uint32_t>{300});
  clock_.Advance(std::chrono::milliseconds(100700));
  Message second = Ask(Query("name.test.", kTypeA, 0x2222));
  ASSERT_GE(second.size(), kHeaderSize);
  EXPECT_EQ(upstream_->calls.load(), 1);  // from the cache
  EXPECT_EQ(Get16(second.data()), 0x2222);
  EXPECT_EQ(TTLs(second), std::vector<uint32_t>{199});
  ASSERT_EQ(MessageToAddresses(second).size(), 1u);
  EXPECT_EQ(MessageToAddresses(second)[0].to_string(), "192.0.2.1");
  // Past the TTL the entry is gone and the server is asked again.
  clock_.Advance(std::chrono::seconds(200));
  Message third = Ask(Query("name.test.", kTypeA, 0x3333));
  EXPECT_EQ(Get16(third.data()), 0x3333);
  EXPECT_EQ(upstream_->calls.load(), 2);
  EXPECT_EQ(TTLs(third), std::vector<uint32_t>{300});
}

TEST_F(HijackCacheTest, ACachedAnswerIsCutToTheAskersUDPSize) {
  ASSERT_GT(Ask(Query("big.test.", 16, 1, 4096)).size(), 1000u);  // fills the cache
  struct Case {
    uint16_t edns_size;
    bool cut;
  } cases[] = {{0, true}, {1232, false}, {4096, false}};
  for (const auto& c : cases) {
    Message answer = Ask(Query("big.test.", 16, 9, c.edns_size));
    ASSERT_GE(answer.size(), kHeaderSize) << c.edns_size;
    Header h;
    ReadHeader(answer, h);
    EXPECT_EQ(h.id, 9);
    EXPECT_EQ((h.flags & kFlagTC) != 0, c.cut) << c.edns_size;
    if (c.cut) {
      EXPECT_LE(answer.size(), 512u);
    } else {
      EXPECT_EQ(h.ancount, 5) << c.edns_size;
    }
  }
  EXPECT_EQ(upstream_->calls.load(), 1);
}

TEST_F(HijackCacheTest, SpellingsOfANameShareOneEntryAndGetTheirOwnCase) {
  ASSERT_GE(Ask(Query("name.test.", kTypeA, 1)).size(), kHeaderSize);
  for (const char* spelling : {"NAME.TEST.", "nAmE.tEsT."}) {
    Message answer = Ask(Query(spelling, kTypeA, 2));
    Question q;
    ASSERT_TRUE(ReadQuestion(answer, q)) << spelling;
    EXPECT_EQ(q.Text(), spelling);
    ASSERT_EQ(MessageToAddresses(answer).size(), 1u) << spelling;
  }
  EXPECT_EQ(upstream_->calls.load(), 1);
}

// More queries than the loop takes in one pass, cached and uncached mixed,
// all sent before the first answer is read.
TEST_F(HijackCacheTest, AQueuedBurstIsAnsweredInFull) {
  ASSERT_GE(Ask(Query("name.test.", kTypeA, 1)).size(), kHeaderSize);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  constexpr uint16_t kQueries = 100;
  for (uint16_t id = 1000; id < 1000 + kQueries; ++id) {
    const std::string miss = "m" + std::to_string(id) + ".test.";
    Message q = Query(id % 10 == 0 ? miss.c_str() : "name.test.", kTypeA, id);
    ::sendto(client_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::set<uint16_t> answered;
  Message out(4096);
  while (answered.size() < kQueries) {
    ssize_t n = ::recv(client_, out.data(), out.size(), 0);
    if (n < ssize_t(kHeaderSize)) break;  // 5 s without an answer
    answered.insert(Get16(out.data()));
  }
  EXPECT_EQ(answered.size(), kQueries);
  EXPECT_EQ(upstream_->calls.load(), 1 + kQueries / 10);
}

}  // namespace
}  // namespace quorlane::dns
