// The close of a server connection: close_notify before the end of the
// stream on an orderly close, none on a reset, and a close that the peer
// cannot hold up past its limit.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane::tlstest {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

class ServerClose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  // Our server's and our client's ends of one handshaken connection.
  struct Pair {
    tls::TLSConnPtr server;
    std::shared_ptr<network::TcpConn> server_tcp;
    tls::TLSConnPtr client;
  };
  Pair Connect() {
    option::InboundTLSOptions so;
    so.enabled = true;
    so.certificate_path = pki_->leaf.cert_path;
    so.key_path = pki_->leaf.key_path;
    option::OutboundTLSOptions co;
    co.enabled = true;
    co.certificate = {pki_->ca.pem.certificate};
    OurEnds ends = ConnectOurEnds(io_, so, co, "foo.test");
    return Pair{ends.server, ends.server_tcp, ends.client};
  }
  // Reads until the stream ends; the error that ended it.
  Error ReadToEnd(tls::TLSConn& conn, std::string* got) {
    return io_.Run([&]() -> network::Task<Error> {
      std::byte buf[4096];
      for (;;) {
        auto n = co_await conn.Read(buf);
        if (!n) co_return n.error();
        got->append(reinterpret_cast<const char*>(buf), *n);
      }
    });
  }

  static Pki* pki_;
  nettest::IoThread io_;
};
Pki* ServerClose::pki_ = nullptr;

// A reply then a close, orderly or after a reset asked of the top of the
// stack (as a relay that is cut does it, through a wrapper).
TEST_F(ServerClose, CloseNotifyOnAnOrderlyCloseOnly) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly");
    Pair pair = Connect();
    ASSERT_TRUE(pair.server && pair.client);
    network::ConnPtr top = std::make_shared<network::WrapperConn>(pair.server);
    ASSERT_FALSE(io_.Run(
        [&]() -> network::Task<Error> { co_return co_await top->Write(std::as_bytes(std::span("reply", 5))); }));
    // On the connection's thread, where a relay closes it.
    ASSERT_FALSE(io_.Run([&]() -> network::Task<Error> {
      if (reset) network::FindIn<&network::StreamLayer::reset>(*top)->SetResetOnClose();
      co_return top->Close();
    }));
    std::string got;
    Error end = ReadToEnd(*pair.client, &got);
    const bool notified = SSL_get_shutdown(static_cast<tls::OpenSSLConn&>(*pair.client).ssl()) & SSL_RECEIVED_SHUTDOWN;
    if (reset) {
      EXPECT_FALSE(notified);
      EXPECT_TRUE(end.Is(network::ErrConnReset())) << end.Text();
    } else {
      EXPECT_EQ(got, "reply");
      EXPECT_TRUE(notified);
      EXPECT_TRUE(end.Is(ErrEOF())) << end.Text();
    }
    (void)pair.client->Close();
  }
}

// Close returns at once; the socket is let go of when the peer has ended
// its side, and at the limit when it keeps it open or reads nothing.
TEST_F(ServerClose, ThePeerCannotHoldTheCloseUp) {
  enum class Peer { kEnds, kKeepsOpen, kReadsNothing };
  struct Case {
    const char* what;
    Peer peer;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"peer ends its side", Peer::kEnds, std::chrono::milliseconds(0), std::chrono::milliseconds(1000)},
      {"peer keeps its side open", Peer::kKeepsOpen, tls::kOrderlyCloseLimit - std::chrono::milliseconds(200),
       tls::kOrderlyCloseLimit + std::chrono::milliseconds(1500)},
      {"peer reads nothing while a write waits", Peer::kReadsNothing,
       tls::kOrderlyCloseLimit - std::chrono::milliseconds(200),
       tls::kOrderlyCloseLimit + std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair = Connect();
    ASSERT_TRUE(pair.server && pair.client);
    std::future<Error> pending_write;
    if (c.peer == Peer::kReadsNothing) {
      // More than the socket buffers of both ends hold.
      auto big = std::make_shared<std::vector<std::byte>>(64 << 20);
      pending_write = boost::asio::co_spawn(
          io_.io(), [conn = pair.server, big]() -> network::Task<Error> { co_return co_await conn->Write(*big); },
          boost::asio::use_future);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto start = steady_clock::now();
    ASSERT_FALSE(pair.server->Close());
    EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(100));
    if (c.peer == Peer::kEnds) {
      std::string got;
      EXPECT_TRUE(ReadToEnd(*pair.client, &got).Is(ErrEOF()));
      (void)pair.client->Close();
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return pair.server_tcp->IsClosed(); }, std::chrono::seconds(5)));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    if (pending_write.valid()) EXPECT_TRUE(pending_write.get());
    (void)pair.client->Close();
  }
}

}  // namespace
}  // namespace quorlane::tlstest
