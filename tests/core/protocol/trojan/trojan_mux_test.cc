// trojan-go's multiplexed connection (command 0x7F) on our Trojan inbound,
// driven by a small smux version 1 client: streams and a UDP flow side by
// side on one connection, a bulk stream the client reads only as it can
// (the server must hold the sender back, not drop or grow without bound),
// a stream with a bad header closed while the others go on, and a frame of
// another version ending the connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>

#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/wire/codec.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane {
namespace {

constexpr uint8_t kSyn = 0, kFin = 1, kPsh = 2;

std::string Address(uint16_t port) {
  std::string a{'\x01', '\x7f', '\x00', '\x00', '\x01'};
  a.push_back(static_cast<char>(port >> 8));
  a.push_back(static_cast<char>(port & 0xFF));
  return a;
}

// An smux version 1 client over a blocking loopback socket.
class SmuxClient {
 public:
  SmuxClient(uint16_t port, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    auto key = trojan::Key(password);
    std::string request(reinterpret_cast<const char*>(key.data()), key.size());
    request += "\r\n\x7f" + Address(0) + "\r\n";
    Send(request);
  }
  ~SmuxClient() { ::close(fd_); }
  bool Connected() const { return connected_; }

  void Frame(uint8_t cmd, uint32_t sid, const std::string& data = {}, uint8_t version = 1) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(version);
    f[1] = static_cast<char>(cmd);
    f[2] = static_cast<char>(data.size() & 0xFF);
    f[3] = static_cast<char>(data.size() >> 8);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>(sid >> (8 * i));
    Send(f + data);
  }
  // Opens stream `sid` whose first bytes are `head`.
  void Open(uint32_t sid, const std::string& head) {
    Frame(kSyn, sid);
    Frame(kPsh, sid, head);
  }
  // Writes `data` as frames on `sid` while reading what comes back, until
  // `sid` has received `want` bytes or ten seconds have passed. Reads
  // pause while `slow` and more than 64 KiB of `sid` wait unread.
  void Exchange(uint32_t sid, const std::string& data, size_t want) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += 30000) {
      std::string part = data.substr(at, 30000);
      std::string f(8, '\0');
      f[0] = 1;
      f[1] = kPsh;
      f[2] = static_cast<char>(part.size() & 0xFF);
      f[3] = static_cast<char>(part.size() >> 8);
      for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>(sid >> (8 * i));
      out += f + part;
    }
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received[sid].size() < want && std::chrono::steady_clock::now() < until && !ended) {
      pollfd p{fd_, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if ((p.revents & POLLOUT) && sent < out.size()) {
        ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (p.revents & (POLLIN | POLLHUP)) ReadSome();
    }
  }
  // Reads for up to `ms` milliseconds, or until the server closes.
  void Drain(int ms) {
    for (int i = 0; i < ms / 50 && !ended; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) ReadSome();
    }
  }

  std::map<uint32_t, std::string> received;
  std::map<uint32_t, bool> finished;
  bool ended = false;

 private:
  void Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void ReadSome() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ended = true;
      return;
    }
    if (n < 0) return;
    in_.append(buf, static_cast<size_t>(n));
    while (in_.size() >= 8) {
      size_t length = static_cast<uint8_t>(in_[2]) | static_cast<uint8_t>(in_[3]) << 8;
      if (in_.size() < 8 + length) break;
      uint32_t sid = 0;
      for (int i = 0; i < 4; ++i) sid |= uint32_t{static_cast<uint8_t>(in_[4 + i])} << (8 * i);
      EXPECT_EQ(in_[0], 1) << "frame of another version";
      if (in_[1] == kPsh) received[sid] += in_.substr(8, length);
      if (in_[1] == kFin) finished[sid] = true;
      in_.erase(0, 8 + length);
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

class TrojanMuxTest : public proxytest::InboundFixture {
 protected:
  void SetUp() override {
    option::TrojanInboundOptions options;
    ListenOn(options);
    options.users = {{"ann", "secret"}};
    StartInbound(trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", options));
  }
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
};

TEST_F(TrojanMuxTest, StreamsAndFlowsShareOneConnection) {
  SmuxClient client(port_, "secret");
  ASSERT_TRUE(client.Connected());
  client.Open(1, "\x01" + Address(echo_.port()) + "first");
  // The UDP stream's header and first datagram frame come split over frames.
  client.Frame(kSyn, 3);
  client.Frame(kPsh, 3, "\x03" + Address(udp_echo_.addr().Port()).substr(0, 3));
  std::string datagram = "datagram";
  std::string frame = Address(udp_echo_.addr().Port()) + std::string{'\0', static_cast<char>(datagram.size())} + "\r\n";
  client.Frame(kPsh, 3, Address(udp_echo_.addr().Port()).substr(3) + frame + datagram);
  client.Exchange(1, " and more", 14);
  EXPECT_EQ(client.received[1], "first and more");
  client.Drain(500);
  EXPECT_EQ(client.received[3], frame + datagram);
  // Half-closing stream 1: the echo ends too, and the server's FIN follows.
  client.Frame(kFin, 1);
  client.Drain(500);
  EXPECT_TRUE(client.finished[1]);
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound packet connection to 127.0.0.1:"); }));
  for (const auto& m : router_->Routed()) {
    EXPECT_EQ(m.Identity().user, "ann");
    EXPECT_EQ(m.Identity().inbound_type, "trojan");
  }
}

TEST_F(TrojanMuxTest, BulkStreamArrivesIntact) {
  SmuxClient client(port_, "secret");
  ASSERT_TRUE(client.Connected());
  client.Open(1, "\x01" + Address(echo_.port()));
  std::string data = nettest::Pattern(4 << 20, 11);
  client.Exchange(1, data, data.size());
  EXPECT_TRUE(client.received[1] == data) << "got " << client.received[1].size() << " bytes";
}

TEST_F(TrojanMuxTest, BadStreamHeaderClosesOnlyThatStream) {
  SmuxClient client(port_, "secret");
  ASSERT_TRUE(client.Connected());
  client.Open(1, "\x05" + Address(echo_.port()));
  client.Drain(300);
  EXPECT_TRUE(client.finished[1]);
  EXPECT_TRUE(Logged([](const auto& l) {
    return l.text == "process trojan-go multiplex connection: unknown command 5";
  }));
  client.Open(3, "\x01" + Address(echo_.port()) + "still");
  client.Exchange(3, "", 5);
  EXPECT_EQ(client.received[3], "still");
  // A frame of version 2 ends the whole connection.
  client.Frame(kPsh, 3, "x", 2);
  client.Drain(1000);
  EXPECT_TRUE(client.ended);
}

}  // namespace
}  // namespace quorlane
