// A TLS 1.3 connection whose records are taken over from the library after
// the handshake: what goes through them must read on at the peer, which
// the library still drives, in every AEAD, after records the library
// protected first, across the peer's key updates and up to the close; and
// the copy's transforms must open records however the reads cut them.
#include <gtest/gtest.h>

#include "core/transport/tls/conn.h"
#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::tlstest {
namespace {

std::vector<std::byte> OwnedPattern(size_t n, uint8_t seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 131 + seed) & 0xff);
  return out;
}

class OwnedRecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  struct Pair {
    std::shared_ptr<tls::OpenSSLConn> server, client;
    std::shared_ptr<network::TcpConn> server_tcp, client_tcp;
  };
  Pair Connect(const std::string& suite, const std::string& max_version = "") {
    option::InboundTLSOptions so;
    so.enabled = true;
    so.certificate_path = pki_->leaf.cert_path;
    so.key_path = pki_->leaf.key_path;
    option::OutboundTLSOptions co;
    co.enabled = true;
    co.certificate = {pki_->ca.pem.certificate};
    if (!suite.empty()) co.cipher_suites = {suite};
    co.max_version = max_version;
    OurEnds ends = ConnectOurEnds(io_, so, co, "foo.test");
    if (!ends.server) return {};
    return Pair{std::static_pointer_cast<tls::OpenSSLConn>(ends.server),
                std::static_pointer_cast<tls::OpenSSLConn>(ends.client), ends.server_tcp, ends.client_tcp};
  }

  Error WriteAll(network::Conn& conn, std::span<const std::byte> data) {
    return io_.Run([&]() -> network::Task<Error> { co_return co_await conn.Write(data); });
  }
  // What a read brought, or the error that stopped it.
  struct Got {
    Error err;
    std::vector<std::byte> bytes;
  };
  // Reads `n` bytes, or until the stream ends or fails.
  Got ReadN(network::Conn& conn, size_t n) {
    return io_.Run([&]() -> network::Task<Got> {
      Got got;
      std::vector<std::byte> buf(7000);  // smaller than a record: opened bytes wait
      while (got.bytes.size() < n) {
        auto r = co_await conn.Read(std::span(buf).first(std::min(buf.size(), n - got.bytes.size())));
        if (!r) {
          got.err = r.error();
          co_return got;
        }
        got.bytes.insert(got.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
      co_return got;
    });
  }
  // One read of the socket's raw bytes into `out`: how many.
  size_t ReadRaw(network::TcpConn& tcp, std::span<std::byte> out) {
    return io_.Run([&]() -> network::Task<size_t> {
      auto n = co_await tcp.Read(out);
      co_return n ? *n : 0;
    });
  }

  static Pki* pki_;
  nettest::IoThread io_;
};
Pki* OwnedRecordsTest::pki_ = nullptr;

// Either end takes its records over after the library carried a first
// exchange (the server's tickets among it); bulk both ways, a key update
// the peer asks for (ours answers before its next record), and the close.
TEST_F(OwnedRecordsTest, RecordsGoOnWhereTheLibraryLeftThem) {
  const char* suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
  for (const char* suite : suites) {
    for (bool server_takes : {false, true}) {
      SCOPED_TRACE(std::string(suite) + (server_takes ? " server" : " client"));
      Pair pair = Connect(suite);
      ASSERT_TRUE(pair.server && pair.client);
      auto& ours = server_takes ? *pair.server : *pair.client;
      auto& peer = server_takes ? *pair.client : *pair.server;
      const auto hello = OwnedPattern(300, 1);
      ASSERT_FALSE(WriteAll(ours, hello));
      ASSERT_FALSE(WriteAll(peer, hello));
      ASSERT_EQ(ReadN(peer, hello.size()).bytes, hello);
      // Left unread: a record the library has opened in part, and one it
      // has not seen.
      ASSERT_FALSE(WriteAll(peer, OwnedPattern(20000, 2)));
      auto first = ReadN(ours, 300);
      ASSERT_FALSE(first.err) << first.err.Text();
      ASSERT_EQ(first.bytes, hello);
      auto rest = ReadN(ours, 100);  // the library opens a record; 100 bytes are taken
      ASSERT_FALSE(rest.err);

      network::TcpConn* socket = nullptr;
      ASSERT_NE(ours.ReadTransform(socket), nullptr);
      ASSERT_NE(ours.WriteTransform(socket), nullptr);
      auto tail = ReadN(ours, 19900);
      ASSERT_FALSE(tail.err) << tail.err.Text();
      auto whole = rest.bytes;
      whole.insert(whole.end(), tail.bytes.begin(), tail.bytes.end());
      EXPECT_EQ(whole, OwnedPattern(20000, 2));

      const auto up = OwnedPattern(1 << 20, 3), down = OwnedPattern(1 << 20, 4);
      ASSERT_FALSE(WriteAll(ours, up));
      EXPECT_EQ(ReadN(peer, up.size()).bytes, up);
      ASSERT_FALSE(WriteAll(peer, down));
      EXPECT_EQ(ReadN(ours, down.size()).bytes, down);

      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        const auto after = OwnedPattern(50000, static_cast<uint8_t>(5 + round));
        ASSERT_FALSE(WriteAll(peer, after));
        EXPECT_EQ(ReadN(ours, after.size()).bytes, after);
        ASSERT_FALSE(WriteAll(ours, after));
        EXPECT_EQ(ReadN(peer, after.size()).bytes, after);
      }

      ASSERT_FALSE(ours.CloseWrite());
      auto end = ReadN(peer, 1);
      EXPECT_TRUE(end.err.Is(ErrEOF())) << end.err.Text();
      EXPECT_TRUE(SSL_get_shutdown(peer.ssl()) & SSL_RECEIVED_SHUTDOWN);
      ASSERT_FALSE(peer.CloseWrite());
      end = ReadN(ours, 1);
      EXPECT_TRUE(end.err.Is(ErrEOF())) << end.err.Text();
      (void)pair.client->Close();
      (void)pair.server->Close();
    }
  }
}

// The records stay with the library where they cannot be followed: TLS
// 1.2, a flow that keeps record boundaries, and after a key update the
// library carried.
TEST_F(OwnedRecordsTest, LibraryKeepsRecordsItMust) {
  enum class Why { kTls12, kBoundaries, kKeyUpdate };
  for (Why why : {Why::kTls12, Why::kBoundaries, Why::kKeyUpdate}) {
    SCOPED_TRACE(static_cast<int>(why));
    Pair pair = Connect("", why == Why::kTls12 ? "1.2" : "");
    ASSERT_TRUE(pair.server && pair.client);
    if (why == Why::kBoundaries) pair.client->KeepRecordBoundaries();
    if (why == Why::kKeyUpdate) {
      ASSERT_EQ(SSL_key_update(pair.server->ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      ASSERT_FALSE(WriteAll(*pair.server, OwnedPattern(10, 1)));
      ASSERT_EQ(ReadN(*pair.client, 10).bytes, OwnedPattern(10, 1));
    }
    network::TcpConn* socket = nullptr;
    EXPECT_EQ(pair.client->ReadTransform(socket), nullptr);
    EXPECT_EQ(pair.client->WriteTransform(socket), nullptr);
    // The library goes on carrying them.
    ASSERT_FALSE(WriteAll(*pair.client, OwnedPattern(100, 2)));
    EXPECT_EQ(ReadN(*pair.server, 100).bytes, OwnedPattern(100, 2));
    (void)pair.client->Close();
    (void)pair.server->Close();
  }
}

// The copy's transforms: the opener takes records from reads cut anywhere
// (inside a header, inside a body, several records at once), the sealer
// fills a slot's record places in place, and a key update the peer asks
// for goes out in front of the slot's records.
TEST_F(OwnedRecordsTest, TransformsOpenAnyCutAndSealInPlace) {
  for (size_t cut : {size_t{1}, size_t{3}, size_t{4096}, size_t{16402}, size_t{65536}}) {
    SCOPED_TRACE(cut);
    Pair pair = Connect("");
    ASSERT_TRUE(pair.server && pair.client);
    network::TcpConn* socket = nullptr;
    auto* opener = pair.client->ReadTransform(socket);
    auto* sealer = pair.client->WriteTransform(socket);
    ASSERT_TRUE(opener && sealer && socket == pair.client_tcp.get());
    ASSERT_EQ(SSL_key_update(pair.server->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    const auto sent = OwnedPattern(60000, 7);
    ASSERT_FALSE(WriteAll(*pair.server, sent));

    std::vector<std::byte> got, raw(cut), slot(65536);
    size_t filled = 0;
    while (got.size() < sent.size()) {
      const size_t n = ReadRaw(*pair.client_tcp, raw);
      ASSERT_GT(n, 0u);
      std::span<std::byte> in(raw.data(), n);
      for (;;) {
        size_t used = 0;
        auto out = opener->ProduceFrom(in, slot, filled, used);
        ASSERT_TRUE(out.ok()) << out.error().Text();
        in = in.subspan(used);
        filled += out->bytes;
        // A full slot goes on to the writer, as a copy's does.
        if (filled == slot.size() || (out->bytes == 0 && used == 0)) {
          got.insert(got.end(), slot.begin(), slot.begin() + static_cast<ptrdiff_t>(filled));
          if (filled == slot.size()) {
            filled = 0;
            continue;
          }
          filled = 0;
          ASSERT_TRUE(in.empty());
          break;
        }
      }
    }
    ASSERT_EQ(got, sent);

    // One slot of records, the first answered by the owed key update.
    std::array<iovec, 8> parts{};
    const size_t count = sealer->InputParts(slot, parts);
    ASSERT_GT(count, 0u);
    size_t n = 0;
    const auto up = OwnedPattern(65536, 8);
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(parts[i].iov_base, up.data() + n, parts[i].iov_len);
      n += parts[i].iov_len;
    }
    n -= 100;  // the last record short
    auto out = sealer->ProduceInPlace(slot, n);
    EXPECT_EQ(out.plain, n);
    ASSERT_FALSE(io_.Run([&]() -> network::Task<Error> {
      co_return co_await pair.client_tcp->Write(std::span(slot).first(out.bytes));
    }));
    auto read = ReadN(*pair.server, n);
    ASSERT_FALSE(read.err) << read.err.Text();
    EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), up.begin()));
    (void)pair.client->Close();
    (void)pair.server->Close();
  }
}

}  // namespace
}  // namespace quorlane::tlstest
