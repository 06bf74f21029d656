/*
 * Checks address lookups in hosts files and the DNS server that answers from them. Each test
 * writes its files into a scratch directory, then asks either a File directly or a server made by
 * NewTransport. The File tests compare addresses as text, and one moves a manual clock to control
 * when a changed file is noticed. The server test sends query messages through Exchange on the
 * fixture's IoThread and compares response code, addresses and TTLs.
 */
#include "core/dns/hosts/transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"

namespace quorlane::dns::hosts {
namespace {

using boost::asio::ip::make_address;

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The stream is a temporary, so the text is flushed and the file closed before the path is
    // returned. Writing an existing name replaces its content.
    std::ofstream(path) << text;
    return path.string();
  }
  std::vector<std::string> Texts(const std::vector<Address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.to_string());
    return out;
  }
  std::filesystem::path dir_;
  nettest::IoThread io_;
};

TEST_F(HostsTest, FileLinesTable) {
  File file(Write("hosts",
                  "192.0.2.7 a.example B.example # c.example\r\n"
                  "not-an-address d.example\n"
                  "192.0.2.8\n"
                  "2001:db8::1 a.example\n"
                  "fe80::1%eth0 e.example\n"
                  "192.0.2.9\ta.example\n"));
  // A name on several lines collects their addresses in file order, IPv4 and IPv6 mixed. Case and
  // a trailing dot do not matter, so "b.example." finds B.example. Text after # and lines with a
  // bad address give nothing, and fe80::1%eth0 comes back without its zone.
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"a.example", {"192.0.2.7", "2001:db8::1", "192.0.2.9"}},
      {"b.example.", {"192.0.2.7"}},
      {"c.example", {}},
      {"d.example", {}},
      {"e.example", {"fe80::1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(file.Lookup(c.name)), c.want) << c.name;
}

TEST_F(HostsTest, ChangesAreSeenAfterFiveSecondsAndLostFilesKeepAnswering) {
  dnstest::ManualClock clock;
  const std::string path = Write("hosts", "192.0.2.1 a.example\n");
  File file(path, clock.Fn());
  EXPECT_EQ(Texts(file.Lookup("a.example")), std::vector<std::string>{"192.0.2.1"});
  std::ofstream(path) << "192.0.2.22 a.example\n";
  // The clock has not moved since the first lookup, so the old address is still expected although
  // the file has changed.
  EXPECT_EQ(Texts(file.Lookup("a.example")), std::vector<std::string>{"192.0.2.1"});
  clock.Advance(std::chrono::seconds(6));
  EXPECT_EQ(Texts(file.Lookup("a.example")), std::vector<std::string>{"192.0.2.22"});
  std::filesystem::remove(path);
  clock.Advance(std::chrono::seconds(6));
  // The check is due again after another 6 s, but with the file gone the last addresses read stay
  // in use.
  EXPECT_EQ(Texts(file.Lookup("a.example")), std::vector<std::string>{"192.0.2.22"});
}

TEST_F(HostsTest, ServerAnswersPredefinedFirstThenFilesElseNameError) {
  option::HostsDNSServerOptions options;
  // The file also lists example.com, with 192.0.2.50. That address must not appear in any answer,
  // because the predefined entry wins.
  options.path = {Write("hosts", "192.0.2.50 example.com\n192.0.2.60 only-file.example\n")};
  option::OrderedObject<std::string, option::OneOrMany<option::AddressValue>> predefined;
  predefined.pairs.push_back(
      {"Example.COM",
       {option::AddressValue{make_address("192.0.2.1")}, option::AddressValue{make_address("2001:db8::1")}}});
  options.predefined = predefined;
  auto server = NewTransport(Context(), nullptr, "hosts", options);
  ASSERT_TRUE(server.ok());
  auto ask = [&](const char* name, uint16_t type) {
    return nettest::Await(io_, [&] { return (*server)->Exchange(Context(), NewQuery(name, type)); });
  };
  // A known name without an address of the asked family gives success and no records, as
  // only-file.example does for AAAA. An MX query gets a name error even for a known name.
  struct Case {
    const char* name;
    uint16_t type;
    int rcode;
    std::vector<std::string> want;
  } cases[] = {
      {"example.com.", kTypeA, 0, {"192.0.2.1"}},        {"example.com.", kTypeAAAA, 0, {"2001:db8::1"}},
      {"only-file.example.", kTypeA, 0, {"192.0.2.60"}}, {"only-file.example.", kTypeAAAA, 0, {}},
      {"example.com.", kTypeMX, kRcodeNameError, {}},    {"missing.example.", kTypeA, kRcodeNameError, {}},
  };
  for (const auto& c : cases) {
    auto out = ask(c.name, c.type);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(dnstest::Rcode(*out), c.rcode) << c.name;
    EXPECT_EQ(Texts(MessageToAddresses(*out)), c.want) << c.name;
    // One TTL of 600 is expected per address, so an extra record in the answer would fail here
    // too.
    if (!c.want.empty()) EXPECT_EQ(dnstest::TTLs(*out), std::vector<uint32_t>(c.want.size(), 600));
  }
}

}  // namespace
}  // namespace quorlane::dns::hosts
