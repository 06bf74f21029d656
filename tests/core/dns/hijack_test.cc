// Cached answers through the hijack path: a datagram answered from the
// router's cache carries the asker's ID, the time left and the asker's
// spelling of the name, and is cut to the asker's UDP size like any other
// answer; a burst of queued queries is answered in full; a response sent
// in place of a query is neither answered nor asked upstream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "core/common/network/tcp_conn.h"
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
  // Whether a datagram arrives within `wait`.
  bool Arrives(std::chrono::milliseconds wait) {
    pollfd p{client_, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) == 1;
  }
  sockaddr_in HijackedPort() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    return to;
  }
  // A server's answer to a query for `name`, as a client could send it.
  static Message Response(const char* name, uint16_t id) {
    return dnstest::Answer(Query(name, kTypeA, id), kRcodeSuccess, {std::string(name) + " 300 IN A 192.0.2.9"});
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

// Responses on a flow: one whose question the cache holds and one it does
// not, read by the flow's loop, and one among the datagrams read before
// the hijack began. None is answered or sent upstream, and the flow goes on.
TEST_F(HijackCacheTest, AResponseOnAFlowIsDropped) {
  ASSERT_GE(Ask(Query("name.test.", kTypeA, 1)).size(), kHeaderSize);  // fills the cache
  const sockaddr_in to = HijackedPort();
  for (const char* name : {"name.test.", "other.test."}) {
    Message response = Response(name, 7);
    ::sendto(client_, response.data(), response.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    EXPECT_FALSE(Arrives(std::chrono::milliseconds(300))) << name;
  }
  network::Buffer held = network::Buffer::Get(512);
  Message response = Response("held.test.", 8);
  std::memcpy(held.FreeSpace().data(), response.data(), response.size());
  held.Extend(response.size());
  const network::Socksaddr client(asio::ip::make_address("127.0.0.1"), client_port_);
  asio::co_spawn(io_.io(), ExchangeDNSPacket(Context(), router_, nullptr, flow_, std::move(held), {}, client),
                 asio::use_future)
      .get();
  EXPECT_FALSE(Arrives(std::chrono::milliseconds(300)));
  EXPECT_EQ(upstream_->calls.load(), 1);
  Message answer = Ask(Query("next.test.", kTypeA, 9));
  ASSERT_GE(answer.size(), kHeaderSize);
  EXPECT_EQ(Get16(answer.data()), 9);
  EXPECT_EQ(upstream_->calls.load(), 2);
}

// On a stream a response ends the hijack with a format error, after the
// query before it was answered.
TEST_F(HijackCacheTest, AResponseOnAStreamEndsItWithFORMERR) {
  asio::ip::tcp::acceptor acceptor(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const int fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  ASSERT_GE(fd, 0);
  auto [conn, client] = nettest::AcceptOne(io_, acceptor, fd);
  auto ended = asio::co_spawn(io_.io(), HijackDNSStream(Context(), router_, conn, {}, nullptr), asio::use_future);
  auto frame = [](const Message& m) {
    std::string out(2, '\0');
    Put16(reinterpret_cast<uint8_t*>(out.data()), uint16_t(m.size()));
    return out + std::string(reinterpret_cast<const char*>(m.data()), m.size());
  };
  ASSERT_TRUE(nettest::WriteAll(client, frame(Query("name.test.", kTypeA, 1))));
  uint8_t head[2];
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recv(client, head, 2, MSG_WAITALL), 2);
  Message answer(Get16(head));
  ASSERT_EQ(::recv(client, answer.data(), answer.size(), MSG_WAITALL), ssize_t(answer.size()));
  EXPECT_EQ(Get16(answer.data()), 1);
  ASSERT_TRUE(nettest::WriteAll(client, frame(Response("other.test.", 2))));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(ended.get().Text(), "FORMERR");
  EXPECT_EQ(upstream_->calls.load(), 1);
  asio::post(io_.io(), asio::use_future([&] {
               (void)conn->Close();
               acceptor.close();
             }))
      .get();
  ::close(client);
}

}  // namespace
}  // namespace quorlane::dns
