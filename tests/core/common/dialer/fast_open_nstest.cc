// TCP Fast Open through the default dialer, in the test's own namespace
// with Fast Open on for clients and servers: nothing leaves before the
// first write, and once the kernel holds the server's cookie the SYN
// carries the data.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "core/common/service/registry.h"
#include "core/transport/dialer/default.h"
#include "core/transport/dialer/slow_open.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/netns.h"

namespace quorlane::dialer {
namespace {

namespace asio = boost::asio;
using network::Socksaddr;

// A counter of /proc/net/snmp or /proc/net/netstat ("Tcp" "ActiveOpens").
long Counter(const char* file, const std::string& group, const std::string& name) {
  std::ifstream in(file);
  std::string keys, values;
  // The files hold pairs of lines, one with names and one with values, both starting with the
  // group's label. Reading two at a time keeps each pair together.
  while (std::getline(in, keys) && std::getline(in, values)) {
    if (keys.rfind(group + ":", 0) != 0) continue;
    std::istringstream k(keys), v(values);
    std::string key, value;
    // Both lines are walked in step, so the value at the name's position is the one returned. A
    // missing file, group or name ends in -1.
    while (k >> key && v >> value)
      if (key == name) return std::stol(value);
  }
  return -1;
}
long ActiveOpens() { return Counter("/proc/net/snmp", "Tcp", "ActiveOpens"); }

bool Pending(int listen_fd) {
  // A zero timeout makes this a snapshot: it tells whether a connection waits to be accepted,
  // without accepting it.
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class FastOpenNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    // The value is a bit mask: 1 enables the client side and 2 the server side, so 3 turns on
    // both.
    ASSERT_TRUE(testutil::Sh("echo 3 > /proc/sys/net/ipv4/tcp_fastopen"));
    int qlen = 16;
    // The listener needs its own opt-in as well; qlen bounds the Fast Open requests that have not
    // yet finished their handshake.
    ASSERT_EQ(::setsockopt(listener_.fd(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen), 0);
    option::DialerOptions options;
    options.tcp_fast_open = true;
    auto made = NewDefault(ctx_, options);
    ASSERT_TRUE(made);
    dialer_ = *made;
  }
  Result<network::ConnPtr> Dial(Socksaddr destination) {
    return nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      co_return co_await dialer_->DialContext(ctx_, "tcp", destination);
    });
  }
  Error Write(network::Conn& conn, const std::string& text) {
    return io_.Run([&]() -> network::Task<Error> { co_return co_await conn.Write(std::as_bytes(std::span(text))); });
  }

  Context ctx_ = service::ContextWithRegistry(Context::Background());
  nettest::IoThread io_;
  nettest::PosixListener listener_;
  std::shared_ptr<DefaultDialer> dialer_;
};

TEST_F(FastOpenNetns, NothingBeforeTheFirstWriteAndDataOnTheSecondSyn) {
  for (int round = 0; round < 2; ++round) {
    // The counters cover the whole namespace and keep growing, so each round compares against its
    // own starting values.
    const long opens = ActiveOpens();
    const long syn_data = Counter("/proc/net/netstat", "TcpExt", "TCPFastOpenActive");
    auto conn = Dial(listener_.addr());
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(ActiveOpens(), opens) << "a SYN left before the first write";
    EXPECT_FALSE(Pending(listener_.fd()));
    // No socket is connected yet, so there is no remote address to report and a read deadline is
    // refused.
    EXPECT_FALSE((*conn)->RemoteAddr().IsValid());
    EXPECT_EQ((*conn)->SetReadDeadline(network::kNoDeadline).Text(), "invalid argument");

    ASSERT_FALSE(Write(**conn, "hello"));
    int peer = listener_.Accept();
    ASSERT_GE(peer, 0);
    char buf[5];
    // MSG_WAITALL waits for all five bytes, even if they arrive in pieces.
    ASSERT_EQ(::recv(peer, buf, sizeof buf, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    auto* tcp = network::FindIn<&network::StreamLayer::socket>(**conn);
    ASSERT_TRUE(tcp);
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(tcp->NativeHandle(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    // The first connection fetches the cookie; the second sends its data
    // with the SYN and the server takes it.
    const bool data_on_syn = info.tcpi_options & TCPI_OPT_SYN_DATA;
    EXPECT_EQ(data_on_syn, round == 1) << "round " << round;
    // The growth equals the round number: 0 while the cookie is being fetched, 1 once the data has
    // gone out with the SYN.
    EXPECT_EQ(Counter("/proc/net/netstat", "TcpExt", "TCPFastOpenActive") - syn_data, round) << "round " << round;
    ::close(peer);
    (void)(*conn)->Close();
  }
}

TEST_F(FastOpenNetns, ReadsWaitForTheFirstWriteOrClose) {
  auto conn = Dial(listener_.addr());
  ASSERT_TRUE(conn);
  // A read before any write waits; Close wakes it with the closed error.
  std::optional<Result<size_t>> result;
  // Spawned with a future instead of awaited, so the test's thread stays free to call Close while
  // the read is pending.
  auto read = asio::co_spawn(
      io_.io(),
      [&]() -> network::Task<void> {
        std::array<std::byte, 8> buf;
        result.emplace(co_await (*conn)->Read(buf));
      },
      asio::use_future);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (void)(*conn)->Close();
  // Waits for the coroutine to finish, so result can then be read from this thread without a race.
  read.get();
  // The optional must be filled, meaning that the read returned, and the Result inside it must
  // hold an error.
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().Is(ErrClosed())) << result->error().Text();
  // A first write after Close must not start the connection; the listener is checked for that
  // next.
  EXPECT_TRUE(Write(**conn, "late").Is(ErrClosed()));
  EXPECT_FALSE(Pending(listener_.fd()));
}

TEST_F(FastOpenNetns, AFailedFirstDialIsKept) {
  // The temporary listener is gone at the end of this statement, leaving a port that nobody
  // listens on.
  const uint16_t closed = nettest::PosixListener().port();
  auto conn = Dial(Socksaddr(asio::ip::make_address("127.0.0.1"), closed));
  // Succeeds although the port is closed, since nothing has been sent; the refusal surfaces at the
  // first write.
  ASSERT_TRUE(conn);
  Error first = Write(**conn, "hello");
  ASSERT_TRUE(first);
  EXPECT_NE(first.Text().find("refused"), std::string::npos) << first.Text();
  auto read = nettest::Await(io_, [&]() -> network::Task<Result<size_t>> {
    std::array<std::byte, 8> buf;
    co_return co_await (*conn)->Read(buf);
  });
  ASSERT_FALSE(read);
  // The read neither waits nor dials again; it gets the same error that the write received.
  EXPECT_EQ(read.error().Text(), first.Text());
}

}  // namespace
}  // namespace quorlane::dialer
