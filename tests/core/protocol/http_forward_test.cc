// Plain HTTP proxying through the HTTP and mixed inbounds: curl, a raw
// WebSocket client and headless chromium against a loopback origin server
// (http_origin.py), whose names the test router resolves to loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/protocol/mixed/inbound.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/support/source_dir.h"

namespace quorlane {
namespace {

using namespace std::chrono_literals;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Reads from `fd` until `text` has arrived or `limit` passes.
std::string ReadUntil(int fd, std::string_view text, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class HttpForwardTest : public proxytest::InboundFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<clashapi::testing::Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(testutil::SourceDir()) + "/tests/core/protocol/http_origin.py"});
    auto line = origin_->ReadLine(10s);
    ASSERT_TRUE(line) << "origin server did not start";
    origin_port_ = *line;
    option::HTTPMixedInboundOptions options;
    ListenOn(options);
    options.users = {{"carol", "pw"}};
    StartInbound(mixed::NewInboundOfType(GetParam(), Context::Background(), router_, logger_, "in", options));
  }
  // The origin's URL under the host name `host`.
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + origin_port_ + path;
  }
  clashapi::testing::Output Through(std::vector<std::string> args) {
    args.insert(args.begin(), {"-x", "http://" + Proxy(), "--proxy-user", "carol:pw", "--max-time", "20"});
    return Curl(std::move(args));
  }

  std::unique_ptr<clashapi::testing::Child> origin_;
  std::string origin_port_;
};

// The server gets the request in origin form with the URL's host, and
// none of the fields meant for the proxy or this hop.
TEST_P(HttpForwardTest, RequestsArriveInOriginFormWithoutHopFields) {
  auto got = Through({"-H", "X-Kept: yes", "-H", "Connection: X-Dropped", "-H", "X-Dropped: 1", "-H", "TE: trailers",
                      Url("origin.test", "/echo?q=1")});
  ASSERT_EQ(got.exit_code, 0) << got.out;
  EXPECT_TRUE(got.out.starts_with("GET /echo?q=1 HTTP/1.1\n")) << got.out;
  EXPECT_NE(got.out.find("Host: origin.test:" + origin_port_ + "\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("X-Kept: yes\n"), std::string::npos) << got.out;
  for (const char* dropped : {"Proxy-", "X-Dropped", "TE:"}) EXPECT_EQ(got.out.find(dropped), std::string::npos) << got.out;
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].destination.String(), "origin.test:" + origin_port_);
  EXPECT_EQ(routed[0].Identity().user, "carol");
}

// A 10 MB body reaches the server intact, sized and chunked.
TEST_P(HttpForwardTest, LargeBodiesArriveIntact) {
  const std::string body = nettest::Pattern(10 * 1024 * 1024, 7);
  const auto file = std::filesystem::temp_directory_path() / ("http-forward-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << body;
  const std::string expected = std::to_string(body.size()) + " " + Sha256Hex(body);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    std::vector<std::string> args{"--data-binary", "@" + file.string(), "-H", "Content-Type: application/octet-stream"};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(Url("origin.test", "/sum"));
    auto got = Through(args);
    EXPECT_EQ(got.out, expected);
  }
  std::filesystem::remove(file);
}

// Requests to two servers share one client connection; a chunked response
// reaches an HTTP/1.1 client in chunks and an HTTP/1.0 client to the end
// of the connection.
TEST_P(HttpForwardTest, OneConnectionCarriesRequestsToSeveralServers) {
  auto got = Through({"-v", "--stderr", "-", Url("a.test", "/echo"), Url("b.test", "/chunked")});
  ASSERT_EQ(got.exit_code, 0) << got.out;
  EXPECT_NE(got.out.find("Host: a.test:" + origin_port_), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("first,second,third"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Re-using existing connection"), std::string::npos) << got.out;
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].destination.Fqdn(), "a.test");
  EXPECT_EQ(routed[1].destination.Fqdn(), "b.test");
  EXPECT_EQ(routed[0].Identity().source, routed[1].Identity().source);

  auto old = Through({"--http1.0", Url("c.test", "/chunked")});
  EXPECT_EQ(old.out, "first,second,third");
}

// A WebSocket upgrade is handed over whole: the server's 101 and then the
// bytes both ways.
TEST_P(HttpForwardTest, UpgradesAreHandedOver) {
  int fd = nettest::PosixConnect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(nettest::WriteAll(fd, "GET " + Url("ws.test", "/ws") +
                                        " HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                        "Proxy-Authorization: Basic Y2Fyb2w6cHc=\r\n\r\n"));
  std::string head = ReadUntil(fd, "\r\n\r\n", 10s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  ASSERT_TRUE(nettest::WriteAll(fd, "frames after the upgrade"));
  EXPECT_EQ(ReadUntil(fd, "upgrade", 10s), "frames after the upgrade");
  ::close(fd);
}

// A page and its script from another host load in chromium through the
// proxy (the script writes its text into the page).
TEST_P(HttpForwardTest, ChromiumLoadsAPageThroughTheProxy) {
  if (::access("/usr/bin/chromium-headless-shell", X_OK) != 0) GTEST_SKIP() << "no chromium-headless-shell";
  (void)inbound_->Close();
  option::HTTPMixedInboundOptions options;
  ListenOn(options);
  StartInbound(mixed::NewInboundOfType(GetParam(), Context::Background(), router_, logger_, "open", options));
  const std::string profile = std::filesystem::temp_directory_path() / ("http-forward-chromium-" + std::to_string(::getpid()));
  auto got = clashapi::testing::RunPeer(
      {"/usr/bin/chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
       "--proxy-server=http://" + Proxy(), "--virtual-time-budget=5000", "--dump-dom",
       Url("page.test", "/page?script=script.test:" + origin_port_)},
      60s);
  std::filesystem::remove_all(profile);
  EXPECT_NE(got.out.find("script ran through the proxy"), std::string::npos) << got.out;
  std::set<std::string> hosts;
  for (const auto& routed : router_->Routed()) hosts.insert(routed.destination.Fqdn());
  EXPECT_TRUE(hosts.contains("page.test") && hosts.contains("script.test"));
}

INSTANTIATE_TEST_SUITE_P(Inbounds, HttpForwardTest, ::testing::Values("http", "mixed"));

}  // namespace
}  // namespace quorlane
