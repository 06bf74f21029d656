// Brutal congestion control: the start-up self-test and its refusal of
// another library version, the sizing rule, a connection over a lossy,
// delayed link that holds its configured rate, and the fall-back to BBR.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "core/transport/quic/brutal.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::quictest {
namespace {

using network::Task;

TEST(Brutal, SelfTestPassesOnThePinnedLibraryAndRefusesAnother) {
  EXPECT_FALSE(quic::RunBrutalSelfTest(quic::kBrutalLibraryVersion));
  EXPECT_TRUE(quic::BrutalAvailable()) << quic::BrutalUnavailable().Text();
  Error other = quic::RunBrutalSelfTest(0x000b00);
  ASSERT_TRUE(other);
  EXPECT_NE(other.Text().find("is not the version Brutal was built for"), std::string::npos) << other.Text();
}

TEST(Brutal, SendsMoreTheMoreIsLostUpToAFloor) {
  struct Case {
    uint64_t acked, lost;
    double share;
  } cases[] = {
      {0, 0, 1.0},    // nothing seen yet
      {30, 10, 1.0},  // too few samples to judge
      {90, 10, 0.9},
      {50, 50, 0.8},  // beyond the floor
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(quic::BrutalAckShare(c.acked, c.lost), c.share) << c.acked;
  // 1 MB/s at 10 % loss: 1.111 MB/s paced, two round trips of 50 ms in flight.
  auto s = quic::BrutalSizing(1000000, 0.9, 50000000, 1200);
  EXPECT_NEAR(s.pacing_bytes_per_ns * 1e9, 1111111, 1);
  EXPECT_NEAR(static_cast<double>(s.cwnd), 111111, 1);
  // A window never below ten packets, however short the round trip.
  EXPECT_EQ(quic::BrutalSizing(1000000, 1.0, 1000, 1200).cwnd, 12000u);
}

// A link between two loopback ports that delays every datagram by `delay`
// and drops a share of them (a fixed seed: the same pattern every run).
class LossyLink {
 public:
  LossyLink(network::Socksaddr server, std::chrono::milliseconds delay, double loss) : delay_(delay), loss_(loss) {
    front_ = nettest::BindLoopbackUdp(port_);
    uint16_t ignored = 0;
    back_ = nettest::BindLoopbackUdp(ignored);
    auto ep = server.UdpEndpoint();
    std::memcpy(&server_, ep.data(), ep.size());
    server_len_ = static_cast<socklen_t>(ep.size());
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyLink() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t Port() const { return port_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_server;
    std::string data;
  };
  void Run() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coin(0, 1);
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    std::deque<Held> held;
    sockaddr_storage client{};
    socklen_t client_len = 0;
    static thread_local char buf[65536];
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        Held& h = held.front();
        if (h.to_server)
          ::sendto(back_, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&server_), server_len_);
        else if (client_len)
          ::sendto(front_, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&client), client_len);
        held.pop_front();
      }
      int wait = 1;
      if (::poll(fds, 2, wait) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (i == 0) {
            client = from;
            client_len = len;
          }
          if (coin(rng) < loss_) continue;
          held.push_back({std::chrono::steady_clock::now() + delay_, i == 0, std::string(buf, static_cast<size_t>(n))});
        }
      }
    }
  }
  std::chrono::milliseconds delay_;
  double loss_;
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  sockaddr_storage server_{};
  socklen_t server_len_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BrutalRateTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kRate = 2500000;  // 20 Mbit/s

  // Bytes per second the server reads from one stream the client fills for
  // `measure` after `warm_up`, over a link with 100 ms each way and `loss`.
  double Goodput(quic::Congestion congestion, double loss, bool set_rate) {
    nettest::IoThread io;
    tlstest::Pki pki;
    auto server_pc = LoopbackUdp(io);
    quic::Config config;
    config.congestion = congestion;
    config.stream_window = config.max_stream_window = 8 << 20;
    config.connection_window = config.max_connection_window = 16 << 20;
    config.stream_send_buffer = 4 << 20;
    auto server = quic::Endpoint::Make(server_pc, config, ServerWith(pki.leaf, {"test"}));
    std::atomic<uint64_t> received{0};
    network::TaskGroup tasks;
    tasks.Spawn(io.executor(), [](quic::EndpointPtr e, std::atomic<uint64_t>& received) -> Task<void> {
      auto c = co_await e->Accept(Context::Background());
      if (!c) co_return;
      auto s = co_await (*c)->AcceptStream(Context::Background());
      if (!s) co_return;
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await (*s)->Read(buf);
        if (!n) co_return;
        received += *n;
      }
    }(server, received));
    LossyLink link(server_pc->LocalAddr(), std::chrono::milliseconds(100), loss);
    network::Socksaddr via = *network::Socksaddr::Parse("127.0.0.1:" + std::to_string(link.Port()));
    auto conn = nettest::Await(io, [&] {
      return quic::Dial(Within(std::chrono::seconds(10)), LoopbackUdp(io), via, ClientFor(pki, {"test"}), config);
    });
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return 0;
    if (set_rate) EXPECT_TRUE((*conn)->SetSendRate(kRate));
    std::atomic<bool> stop{false};
    tasks.Spawn(io.executor(), [](quic::ConnectionPtr c, std::atomic<bool>& stop) -> Task<void> {
      auto s = co_await c->OpenStream(Context::Background());
      if (!s) co_return;
      std::vector<std::byte> chunk(65536, std::byte{'b'});
      while (!stop)
        if (co_await (*s)->Write(chunk)) co_return;
    }(*conn, stop));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t start = received;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = static_cast<double>(received - start) / seconds;
    stop = true;
    (*conn)->CloseWithError(0);
    (void)server->Close();
    tasks.StopAll();
    (void)tasks.Wait(std::chrono::seconds(5));
    return rate;
  }
};

// Random loss is no congestion, but a loss-based controller backs off for
// it all the same: CUBIC falls far below where Brutal holds its rate.
TEST_F(BrutalRateTest, HoldsItsRateWhereALossBasedControllerFallsBehind) {
  ASSERT_TRUE(quic::BrutalAvailable()) << quic::BrutalUnavailable().Text();
  double brutal = Goodput(quic::Congestion::kBrutal, 0.02, true);
  double cubic = Goodput(quic::Congestion::kCubic, 0.02, false);
  std::printf("goodput at 2%% loss, 200 ms round trip: Brutal %.0f B/s, CUBIC %.0f B/s (rate %llu)\n", brutal, cubic,
              static_cast<unsigned long long>(kRate));
  // What arrives is the rate less QUIC's own headers (a few per cent), and
  // less what a loaded machine's late timers cost the link and the pacer
  // (0.94 to 0.99 of it with the suite running beside it); CUBIC keeps a
  // few per cent.
  EXPECT_GT(brutal, 0.75 * kRate);
  EXPECT_LT(brutal, 1.1 * kRate);
  EXPECT_LT(cubic, 0.5 * kRate);
}

TEST_F(BrutalRateTest, FallsBackToBBRWhenTheSelfTestFails) {
  quic::SetBrutalUnavailable(Error::New("layout differs"));
  // The connection refuses a rate and stays on BBR.
  nettest::IoThread io;
  tlstest::Pki pki;
  auto server_pc = LoopbackUdp(io);
  quic::Config config;
  config.congestion = quic::Congestion::kBrutal;
  auto server = quic::Endpoint::Make(server_pc, config, ServerWith(pki.leaf, {"test"}));
  auto conn = nettest::Await(io, [&] {
    return quic::Dial(Within(std::chrono::seconds(10)), LoopbackUdp(io), server_pc->LocalAddr(),
                      ClientFor(pki, {"test"}), config);
  });
  quic::SetBrutalUnavailable(Error{});
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_FALSE((*conn)->SetSendRate(kRate));
  (*conn)->CloseWithError(0);
  (void)server->Close();
}

}  // namespace
}  // namespace quorlane::quictest
