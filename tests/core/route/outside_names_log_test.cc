// A destination name sent by a client, carrying ESC, BEL, NUL and a line
// feed, through a real core: every line the core logs about it (the
// inbound's, the DNS lookup's, the block outbound's and the failed
// dial's) stays one line with
// those bytes escaped, so a client cannot forge a line or colour the
// console.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sstream>
#include <thread>

#include "tests/core/common/network/net_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::route {
namespace {

using experimental_testing::ReadFile;

const std::string kForged = "\nFATAL[0000] forged";
// What a hostile client names: every byte that could end or dress a line.
const std::string kName = std::string("evil\x1b[31m\x07") + std::string(1, '\0') + kForged + ".example";

std::string Port80() { return std::string("\x00\x50", 2); }

std::string Socks5(const std::string& name) {
  std::string out("\x05\x01\x00", 3);
  out += std::string("\x05\x01\x00\x03", 4) + char(name.size()) + name + Port80();
  return out;
}

std::string Socks4a(const std::string& name) {
  return std::string("\x04\x01", 2) + Port80() + std::string("\x00\x00\x00\x01", 4) + "u" + std::string(1, '\0') +
         name + std::string(1, '\0');
}

std::string Connect(const std::string& name) {
  return "CONNECT " + name + ":80 HTTP/1.1\r\nHost: " + name + ":80\r\n\r\n";
}

std::string Trojan(const std::string& name) {
  unsigned char digest[SHA224_DIGEST_LENGTH];
  const std::string password = "pw";
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  out += "\r\n";
  out += std::string("\x01\x03", 2) + char(name.size()) + name + Port80() + "\r\n";
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(OutsideNamesInLogLines, AreEscapedOnEveryLine) {
  cachefile::testing::TempDir dir;
  const uint16_t mixed = proxytest::FreePort(), trojan = proxytest::FreePort(), blocked = proxytest::FreePort();
  experimental_testing::StartedCore core;
  // Every name fails to resolve, so each one passes the lookup lines and
  // the dial failure line.
  Error err = core.Start(experimental_testing::CoreDocument(dir.path(), R"("external_controller": "")",
                                                            fmt::format(R"(
      "dns": {{"rules": [{{"invert": true, "domain": "never.invalid", "action": "predefined", "rcode": "NXDOMAIN"}}]}},
      "inbounds": [
        {{"type": "mixed", "tag": "mixed", "listen": "127.0.0.1", "listen_port": {}}},
        {{"type": "trojan", "tag": "trojan", "listen": "127.0.0.1", "listen_port": {},
          "users": [{{"name": "u", "password": "pw"}}]}},
        {{"type": "socks", "tag": "blocked", "listen": "127.0.0.1", "listen_port": {}}}],
      "route": {{"rules": [{{"inbound": ["blocked"], "outbound": "block"}}]}},
      "outbounds": [{{"type": "direct", "tag": "direct"}}, {{"type": "block", "tag": "block"}}])",
                                                                        mixed, trojan, blocked)));
  ASSERT_FALSE(err) << err.Text();
  const std::string no_nul = std::string("evil\x1b[31m\x07") + kForged + ".example";
  const struct {
    const char* client;
    uint16_t port;
    std::string request;
  } cases[] = {
      {"SOCKS5", mixed, Socks5(kName)},
      // SOCKS4a ends the name at a NUL, CONNECT at the line feed.
      {"SOCKS4a", mixed, Socks4a(no_nul)},
      {"CONNECT", mixed, Connect(std::string("evil\x1b[31m\x07") + std::string(1, '\0') + "x.example")},
      {"Trojan", trojan, Trojan(kName)},
      {"SOCKS5 to block", blocked, Socks5(kName)},
  };
  const std::string log_path = dir.path() + "/core.log";
  size_t failures = 0;
  for (const auto& c : cases) {
    int fd = nettest::PosixConnect(c.port);
    ASSERT_GE(fd, 0) << c.client;
    ASSERT_TRUE(nettest::WriteAll(fd, c.request)) << c.client;
    std::string reply;
    (void)nettest::ReadToEnd(fd, reply, std::chrono::seconds(5));
    ::close(fd);
    ++failures;
    for (int i = 0; i < 200 && Count(ReadFile(log_path), "open connection to ") < failures; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(Count(ReadFile(log_path), "open connection to "), failures) << c.client;
  }
  EXPECT_FALSE(core.Close());
  const std::string log = ReadFile(log_path);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFATAL"), std::string::npos) << log;
  // Every line is a line of the core's own, and the lines that name the
  // client's destination show its bytes escaped.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("INFO ") || line.starts_with("DEBUG ") || line.starts_with("ERROR ") ||
                line.starts_with("WARN ") || line.starts_with("TRACE "))
        << line;
    if (line.find(".example") != std::string::npos) EXPECT_NE(line.find("evil\\x1b[31m\\a"), std::string::npos) << line;
  }
  for (const char* line : {"open connection to evil", "inbound connection to evil"})
    EXPECT_EQ(Count(log, line), std::size(cases)) << line << "\n" << log;
  EXPECT_EQ(Count(log, "lookup failed for evil"), std::size(cases) - 1) << log;
  EXPECT_EQ(Count(log, "blocked connection to evil"), 1u) << log;
}

}  // namespace
}  // namespace quorlane::route
