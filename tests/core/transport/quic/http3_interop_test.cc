// HTTP/3 on the QUIC layer against Debian's ngtcp2 examples: our client's
// GETs against gtlsserver, and gtlsclient's requests against a small
// HTTP/3 server of ours. Both run over GnuTLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "core/transport/quic/http3/session.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::quictest {
namespace {

using network::Task;
namespace http3 = quic::http3;

// Each test gets its own I/O thread and certificates. The skip sits in SetUp because GTEST_SKIP
// there keeps the test body from running; both programs must be present, although each test starts
// only one of them.
class Http3InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tlstest::HaveProgram("gtlsserver") || !tlstest::HaveProgram("gtlsclient"))
      GTEST_SKIP() << "ngtcp2-server and ngtcp2-client are not installed";
  }
  nettest::IoThread io_;
  tlstest::Pki pki_;
};

// Starts gtlsserver on a free port with `files` under its document root.
struct Gtlsserver {
  // The files are written and the port chosen before the process starts, since its command line
  // names both the document root and the port. That is why `peer` is optional and filled last.
  Gtlsserver(const tlstest::Pki& pki, const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directories(root.path() + "/htdocs");
    for (const auto& [name, body] : files) root.Write("htdocs/" + name, body);
    port = FreeUdpPort();
    peer.emplace(std::vector<std::string>{"gtlsserver", "-q", "-d", root.path() + "/htdocs", "127.0.0.1",
                                          std::to_string(port), pki.leaf.key_path, pki.leaf.cert_path});
  }
  tlstest::TempDir root;
  uint16_t port = 0;
  // Declared after `root`, so it is destroyed before the directory it serves from.
  std::optional<tlstest::Peer> peer;
};

http3::Request Get(uint16_t port, std::string path) {
  http3::Request r;
  r.authority = "foo.test:" + std::to_string(port);
  r.path = std::move(path);
  return r;
}

TEST_F(Http3InteropTest, OurClientGetsFromGtlsserver) {
  std::string big = nettest::Pattern(300 * 1024, 3);
  std::string over = nettest::Pattern(70000, 4);
  Gtlsserver server(pki_, {{"big", big}, {"over", over}});
  auto endpoint = quic::Endpoint::Make(LoopbackUdp(io_), {});
  int dials = 0;
  auto tls = ClientFor(pki_, {"h3"});
  // Captures locals by reference, so the endpoint, `tls`, `server` and the counter must outlive
  // both clients that use it.
  auto dial = [&](Context ctx) -> Task<Result<quic::ConnectionPtr>> {
    ++dials;
    co_return co_await endpoint->Dial(ctx, tlstest::Loopback(server.port), tls);
  };
  // The last argument bounds a response body in bytes: /big is 307200 bytes, well within 1048576.
  http3::Client client(io_.executor(), dial, 1 << 20);
  // The server may still be starting: a few bounded tries.
  Result<http3::Response> first = Error::New("not tried");
  // `first` starts out as an error, so the loop runs at least once. With 25 tries of up to 2 s and
  // a 200 ms pause after each failure, it gives up after about 55 s.
  for (int i = 0; i < 25 && !first; ++i) {
    first = nettest::Await(io_, [&] { return client.RoundTrip(Within(std::chrono::seconds(2)), Get(server.port, "/big")); });
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(first) << first.error().Text() << "\n" << server.peer->output();
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body == big) << first->body.size();
  // The tries above may have dialled more than once, so the count is compared with this value, not
  // with 1.
  int dials_before = dials;

  auto missing = nettest::Await(io_, [&] { return client.RoundTrip(Within(std::chrono::seconds(5)), Get(server.port, "/none")); });
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(dials, dials_before) << "the second request reuses the connection";

  // A body past the client's bound is refused, never buffered whole.
  http3::Client small(io_.executor(), dial, 65535);
  auto refused = nettest::Await(io_, [&] { return small.RoundTrip(Within(std::chrono::seconds(5)), Get(server.port, "/over")); });
  ASSERT_FALSE(refused);
  // A time-out or failed dial would also leave an error, so the text is checked to show that the
  // 70000-byte body hit the bound.
  EXPECT_NE(refused.error().Text().find("larger than 65535"), std::string::npos) << refused.error().Text();
  client.Close();
  small.Close();
  (void)endpoint->Close();
}

TEST_F(Http3InteropTest, GtlsclientGetsFromOurServer) {
  std::string body = nettest::Pattern(200 * 1024, 9);
  auto pc = LoopbackUdp(io_);
  uint16_t port = pc->LocalAddr().Port();
  auto endpoint = quic::Endpoint::Make(pc, {}, ServerWith(pki_.leaf, {"h3"}));
  network::TaskGroup tasks;
  // Atomic because the handler increments it on the executor while the test thread reads it.
  std::atomic<int> requests{0};
  tasks.Spawn(io_.executor(), http3::Serve(endpoint, [&](const http3::Request& r) {
                requests++;
                if (r.path == "/hello") return http3::Response{200, {{"content-type", "application/octet-stream"}}, body};
                return http3::Response{404, {}, "not here"};
              }));
  tlstest::TempDir out;
  tlstest::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + out.path(), "127.0.0.1",
                        std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/hello"});
  int code = client.Wait(std::chrono::seconds(20));
  EXPECT_EQ(code, 0) << client.output();
  // Opened only after the client has exited, and in binary mode so the bytes compare exactly.
  std::ifstream f(out.path() + "/hello", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == body) << got.size();
  EXPECT_EQ(requests.load(), 1);
  (void)endpoint->Close();
  // The handler refers to `body` and `requests`, so serving must end before these locals go. The
  // checks above are EXPECTs, so a failed one still reaches this point.
  tasks.StopAll();
  EXPECT_TRUE(tasks.Wait(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quorlane::quictest
