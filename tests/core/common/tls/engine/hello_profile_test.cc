// The Chrome 133 ClientHello: its fixed parts (suites, groups, GREASE in
// its slots, the hybrid share), the per-connection shuffle, the second
// hello after a HelloRetryRequest, and a comparison with the hello of
// Debian's chromium captured on 127.0.0.1.
#include "core/common/tls/hello_profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/common/tls/fingerprints.h"
#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine {
namespace {

struct Parsed {
  Bytes random, session_id;
  std::vector<uint16_t> suites, ext_types, groups, share_groups;
  std::vector<size_t> share_sizes;
  std::map<uint16_t, Bytes> ext;
};

// Reads a ClientHello handshake message (header included).
Parsed Parse(ByteSpan message) {
  Parsed p;
  Reader r(message);
  EXPECT_EQ(r.U8(), 1);
  Reader body = r.Sub(3);
  body.U16();
  const ByteSpan random = body.Take(32);
  p.random.assign(random.begin(), random.end());
  const ByteSpan sid = body.Vector(1);
  p.session_id.assign(sid.begin(), sid.end());
  Reader suites = body.Sub(2);
  while (suites.ok() && !suites.empty()) p.suites.push_back(suites.U16());
  body.Vector(1);
  Reader exts = body.Sub(2);
  while (exts.ok() && !exts.empty()) {
    const uint16_t t = exts.U16();
    const ByteSpan b = exts.Vector(2);
    p.ext_types.push_back(t);
    p.ext[t].assign(b.begin(), b.end());
  }
  EXPECT_TRUE(exts.ok() && body.ok() && body.empty() && r.empty());
  if (p.ext.count(10)) {
    Reader g(p.ext[10]);
    Reader list = g.Sub(2);
    while (list.ok() && !list.empty()) p.groups.push_back(list.U16());
  }
  if (p.ext.count(51)) {
    Reader k(p.ext[51]);
    Reader list = k.Sub(2);
    while (list.ok() && !list.empty()) {
      p.share_groups.push_back(list.U16());
      p.share_sizes.push_back(list.Vector(2).size());
    }
  }
  return p;
}

std::vector<uint16_t> WithoutGrease(std::vector<uint16_t> v) {
  v.erase(std::remove_if(v.begin(), v.end(), IsGreaseValue), v.end());
  return v;
}

TEST(ChromeHello, FixedPartsShuffleAndRetry) {
  HelloParams params;
  params.server_name = "example.com";
  std::set<std::vector<uint16_t>> orders;
  std::set<uint16_t> first_types;
  for (int i = 0; i < 4; ++i) {
    HelloState st;
    Bytes msg;
    ASSERT_FALSE(BuildClientHello(Chrome133(), params, st, msg));
    Parsed p = Parse(msg);
    EXPECT_TRUE(IsGreaseValue(p.suites.front()));
    EXPECT_EQ(WithoutGrease(p.suites), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                               0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                                                               0x0035}));
    EXPECT_TRUE(IsGreaseValue(p.ext_types.front()));
    EXPECT_TRUE(IsGreaseValue(p.ext_types.back()));
    EXPECT_NE(p.ext_types.front(), p.ext_types.back());
    EXPECT_EQ(p.ext.count(21), 0u) << "a hello over 512 bytes gets no padding";
    EXPECT_EQ(p.session_id.size(), 32u);
    EXPECT_TRUE(IsGreaseValue(p.groups.front()));
    EXPECT_EQ(WithoutGrease(p.groups), (std::vector<uint16_t>{kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1,
                                                               kGroupSecp384r1}));
    EXPECT_EQ(p.groups.front(), p.share_groups.front()) << "the GREASE share uses the GREASE group";
    EXPECT_EQ(p.share_sizes, (std::vector<size_t>{1, 1216, 32}));
    std::vector<uint16_t> sorted = WithoutGrease(p.ext_types);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint16_t>{0, 5, 10, 11, 13, 16, 18, 23, 27, 35, 43, 45, 51, 17613, 0xfe0d, 0xff01}));
    orders.insert(p.ext_types);
    first_types.insert(p.ext_types[1]);

    // The second hello: same random, session id and ECH GREASE; one share
    // of the asked group; the cookie.
    HelloParams retry = params;
    retry.retry_group = kGroupSecp256r1;
    retry.cookie = {1, 2, 3};
    Bytes second;
    ASSERT_FALSE(BuildClientHello(Chrome133(), retry, st, second));
    Parsed q = Parse(second);
    EXPECT_EQ(q.random, p.random);
    EXPECT_EQ(q.session_id, p.session_id);
    EXPECT_EQ(q.share_groups, std::vector<uint16_t>{kGroupSecp256r1});
    EXPECT_EQ(q.share_sizes, std::vector<size_t>{65});
    EXPECT_EQ(q.ext[44], (Bytes{0, 3, 1, 2, 3}));
    EXPECT_EQ(q.ext[0xfe0d], p.ext[0xfe0d]);
    EXPECT_EQ(q.suites, p.suites);
  }
  EXPECT_GT(orders.size(), 1u) << "the extension order changes per connection";
}

TEST(ChromeHello, AlpnReplacementAndNoServerName) {
  HelloParams params;
  params.alpn = {"h2"};
  HelloState st;
  Bytes msg;
  ASSERT_FALSE(BuildClientHello(Chrome133(), params, st, msg));
  Parsed p = Parse(msg);
  EXPECT_EQ(p.ext[16], (Bytes{0, 3, 2, 'h', '2'})) << "the caller's list replaces the profile's";
  EXPECT_EQ(p.ext.count(0), 0u) << "no name, no server_name extension";
  EXPECT_EQ(st.offered_alpn, std::vector<std::string>{"h2"});
  // A profile without ALPN sends none, whatever the list holds.
  ASSERT_FALSE(BuildClientHello(Android11(), params, st, msg));
  EXPECT_EQ(Parse(msg).ext.count(16), 0u);
}

// Debian's chromium against a listener that records its first record.
TEST(ChromeHello, MatchesDebianChromium) {
  const char* chromium = "/usr/lib/chromium/chromium-headless-shell";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium-headless-shell not installed";
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(ls, 4);
  const int port = ntohs(a.sin_port);
  char dir[] = "/tmp/tls-engine-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  auto browser = std::make_unique<testing::PeerServer>(std::vector<std::string>{chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               std::string("--user-data-dir=") + dir, url},
                                                         port);
  pollfd p{ls, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "chromium did not connect";
  const int fd = ::accept(ls, nullptr, nullptr);
  Bytes record;
  const auto deadline = testing::Clock::now() + std::chrono::seconds(10);
  while (testing::Clock::now() < deadline) {
    if (record.size() >= 5 && record.size() >= 5 + (size_t{record[3]} << 8 | record[4])) break;
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 1000) != 1) continue;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    record.insert(record.end(), buf, buf + n);
  }
  ::close(fd);
  ::close(ls);
  browser.reset();  // stopped before its profile folder goes
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_GE(record.size(), 5u);
  ASSERT_EQ(record[0], 22);
  const Parsed theirs = Parse(ByteSpan(record).subspan(5, size_t{record[3]} << 8 | record[4]));

  HelloParams params;
  params.server_name = "localhost";
  HelloState st;
  Bytes msg;
  ASSERT_FALSE(BuildClientHello(Chrome133(), params, st, msg));
  const Parsed ours = Parse(msg);
  EXPECT_EQ(WithoutGrease(theirs.suites), WithoutGrease(ours.suites));
  EXPECT_EQ(WithoutGrease(theirs.groups), WithoutGrease(ours.groups));
  EXPECT_EQ(WithoutGrease(theirs.share_groups), WithoutGrease(ours.share_groups));
  std::set<uint16_t> a_set, b_set;
  for (uint16_t t : WithoutGrease(theirs.ext_types)) a_set.insert(t);
  for (uint16_t t : WithoutGrease(ours.ext_types)) b_set.insert(t);
  std::string only_theirs, only_ours;
  for (uint16_t t : a_set) {
    if (!b_set.count(t)) only_theirs += std::to_string(t) + " ";
  }
  for (uint16_t t : b_set) {
    if (!a_set.count(t)) only_ours += std::to_string(t) + " ";
  }
  EXPECT_EQ(only_theirs, "") << "extensions only chromium sends";
  EXPECT_EQ(only_ours, "") << "extensions only our Chrome 133 sends";
}

}  // namespace
}  // namespace quorlane::tlsengine
