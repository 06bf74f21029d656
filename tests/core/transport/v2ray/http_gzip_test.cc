// The HTTP transport's HTTP/2 client against a Python h2 server whose
// responses come gzip-encoded (one member and several), unencoded, in an
// encoding the client does not offer, and as a gzip body cut short: the
// stream reads the decoded body, or ends with the matching error.
#include <gtest/gtest.h>

#include "core/transport/tls/client.h"
#include "core/transport/v2ray/transport.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/transport/v2ray/loopback_dialer.h"
#include "tests/support/source_dir.h"

namespace quorlane::v2ray {
namespace {


// Each case starts its own server process and client, sends one write, then reads to the end of
// the response. The outcome is a single Result: the collected body, or the error that ended the
// stream.
TEST(V2RayHttpEncodedResponses, GzipBodiesAreDecoded) {
  tlstest::Pki pki;
  nettest::IoThread io;
  const size_t size = 300000;
  std::string want;
  // The peer is told only the size, so it has to build its body by this same formula. The values
  // repeat every 251 bytes, so a lost or doubled stretch shows up unless its length is a multiple
  // of 251.
  for (size_t i = 0; i < size; ++i) want.push_back(static_cast<char>((i * 7) % 251));
  struct Case {
    const char* encoding;
    int members;
    bool corrupt;
    const char* error;  // empty: the whole body, decoded
  } cases[] = {
      {"gzip", 1, false, ""},
      {"gzip", 3, false, ""},
      {"identity", 1, false, ""},
      {"br", 1, false, "v2ray-http: unsupported content encoding: br"},
      {"gzip", 1, true, "v2ray-http: gzip: unexpected end of body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " members " + std::to_string(c.members) + (c.corrupt ? " cut" : ""));
    uint16_t port = proxytest::FreePort();
    // Debian's interpreter, which has python3-h2.
    std::vector<std::string> argv{"/usr/bin/python3", std::string(testutil::SourceDir()) + "/tests/core/transport/v2ray/h2_encoded_server.py",
                                  "--port", std::to_string(port), "--cert", pki.leaf.cert_path, "--key", pki.leaf.key_path,
                                  "--encoding", c.encoding, "--size", std::to_string(size), "--members",
                                  std::to_string(c.members)};
    if (c.corrupt) argv.push_back("--corrupt");
    // The handle stays in scope until the end of the iteration, so the server outlives the whole
    // exchange below.
    auto peer = trojantest::StartPeer(argv, port);
    ASSERT_TRUE(peer) << "the h2 server did not start";
    option::OutboundTLSOptions tls_options;
    tls_options.enabled = true;
    tls_options.server_name = "foo.test";
    // The test's own CA is given as the certificate to verify against, and the server name matches
    // the one passed to the TLS client.
    tls_options.certificate = {pki.ca.pem.certificate};
    auto tls = tls::NewClientWithOptions({Context::Background(), nullptr, "foo.test", tls_options});
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    option::V2RayTransportOptions options;
    options.type = "http";
    options.http_options.path = "/x";
    auto transport = NewClientTransport(Context::Background(), std::make_shared<v2raytest::LoopbackDialer>(),
                                        network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port), options,
                                        *tls);
    ASSERT_TRUE(transport.ok()) << transport.error().Text();
    auto got = proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*transport)->DialContext(Context::Background());
      if (!conn) co_return conn.error();
      std::string hello = "hello";
      if (Error err = co_await (*conn)->Write(std::as_bytes(std::span(hello)))) co_return err;
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      std::string body;
      std::vector<std::byte> buf(7000);  // smaller than a decoded chunk, larger than a frame
      // Nothing but an error leaves this loop. With 7000-byte reads, a body of 300000 bytes takes
      // at least 43 rounds, so the decoder has to keep its state from one Read to the next.
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) {
          (void)(*conn)->Close();
          // EOF is the good ending and turns into the body. With other errors the bytes gathered
          // so far are dropped and the error itself is returned, which is how the cut body reaches
          // the comparison below.
          if (n.error().Is(ErrEOF())) co_return body;
          co_return n.error();
        }
        body.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    });
    (void)(*transport)->Close();
    // Cases that expect an error finish here, because got holds no string to compare for them.
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), want.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300000 bytes.
    EXPECT_TRUE(*got == want) << "decoded body differs";
  }
}

}  // namespace
}  // namespace quorlane::v2ray
