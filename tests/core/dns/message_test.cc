/*
 * Checks the DNS message helpers on byte buffers in memory, with no server or socket. Queries are
 * built with a fixed ID, then edited or turned into answers from record text, and the results are
 * read back through the parsing helpers or at raw header offsets. The cases cover the client
 * subnet option, fixed responses, address extraction, text forms, cutting answers to a UDP size
 * and the refusal of malformed input.
 */
#include "core/dns/message.h"

#include <gtest/gtest.h>

#include "tests/core/dns/dns_test_util.h"

namespace quorlane::dns {
namespace {

using boost::asio::ip::make_address;
using dnstest::Answer;

// The fixed ID makes two queries for the same name and type equal byte for byte, which the client
// subnet test uses to show that its input is unchanged.
Message Query(std::string_view name, uint16_t type) {
  Message q = NewQuery(name, type);
  SetID(q, 0x1234);
  return q;
}

// Returns the option bytes of the OPT record. The result is empty both without an OPT record and
// with one that carries no options.
Message OptRdata(const Message& msg) {
  auto opt = FindOPT(msg);
  if (!opt) return {};
  return Message(msg.begin() + opt->rdata_at, msg.begin() + opt->End());
}

TEST(DNSMessageTest, ClientSubnetOptionBytesFollowRFC7871) {
  struct Case {
    const char* prefix;
    int bits;
    Message rdata;  // code, length, family, source, scope, address truncated and masked
  } cases[] = {
      {"192.0.2.129", 25, {0, 8, 0, 8, 0, 1, 25, 0, 192, 0, 2, 128}},
      {"198.51.101.7", 23, {0, 8, 0, 7, 0, 1, 23, 0, 198, 51, 100}},
      {"10.1.2.3", 0, {0, 8, 0, 4, 0, 1, 0, 0}},
      {"2001:db8:abcd:12::1", 48, {0, 8, 0, 10, 0, 2, 48, 0, 0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd}},
  };
  for (const auto& c : cases) {
    Message query = Query("example.com.", kTypeA);
    Message out = SetClientSubnet(query, option::Prefix{make_address(c.prefix), c.bits});
    EXPECT_EQ(OptRdata(out), c.rdata) << c.prefix;
    // Bytes 10 and 11 hold the additional record count, here just the OPT record that was added.
    EXPECT_EQ(Get16(&out[10]), 1);
    EXPECT_EQ(query, Query("example.com.", kTypeA)) << "the given message is never changed";
  }
}

TEST(DNSMessageTest, ClientSubnetReplacesAnExistingOptionAndKeepsItsScope) {
  Message query = Query("example.com.", kTypeA);
  ReplaceOPT(query, true, 1232, false);
  Message first = SetClientSubnet(query, option::Prefix{make_address("192.0.2.0"), 24});
  // The option ends the message: the scope byte, then three address bytes for a /24, which puts
  // the scope fourth from the end.
  first[first.size() - 4] = 7;  // scope prefix length set by someone
  Message second = SetClientSubnet(first, option::Prefix{make_address("203.0.113.0"), 24});
  // The address is the new one while the scope stays 7, and there is one option, not two.
  EXPECT_EQ(OptRdata(second), (Message{0, 8, 0, 7, 0, 1, 24, 7, 203, 0, 113}));
  EXPECT_EQ(EDNSSize(second), 1232);
  EXPECT_EQ(Get16(&second[10]), 1);
}

TEST(DNSMessageTest, FixedResponseKeepsOnlyTheQuestionsFamily) {
  Question q;
  ASSERT_TRUE(ReadQuestion(Query("example.com.", kTypeA), q));
  // The question asks for A, so the IPv6 address is left out of the answer.
  boost::asio::ip::address addrs[] = {make_address("198.18.0.2"), make_address("fc00::2")};
  Message out = FixedResponse(7, q, addrs, 600);
  Header h;
  ASSERT_TRUE(ReadHeader(out, h));
  EXPECT_EQ(h.id, 7);
  EXPECT_EQ(h.flags, kFlagQR | kFlagAA | kFlagRD | kFlagRA);
  EXPECT_EQ(h.ancount, 1);
  EXPECT_EQ(MessageToAddresses(out), std::vector<boost::asio::ip::address>{make_address("198.18.0.2")});
  EXPECT_EQ(dnstest::TTLs(out), std::vector<uint32_t>{600});
}

TEST(DNSMessageTest, AddressesComeFromAnswersAndHTTPSHints) {
  Message query = Query("example.com.", kTypeHTTPS);
  Message answer = Answer(query, 0,
                          {"example.com. 60 IN A 192.0.2.1", "example.com. 60 IN AAAA ::ffff:192.0.2.9",
                           "example.com. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.2,192.0.2.3 ipv6hint=2001:db8::1"});
  // An IPv4-mapped address in an AAAA record stays an IPv6 address.
  EXPECT_EQ(MessageToAddresses(answer),
            (std::vector<boost::asio::ip::address>{make_address("192.0.2.1"), make_address("::ffff:192.0.2.9"),
                                                   make_address("192.0.2.2"), make_address("192.0.2.3"),
                                                   make_address("2001:db8::1")}));
  Message filtered = answer;
  FilterHTTPSHints(filtered, true);
  // Five addresses become four: the IPv6 hint goes, while both IPv4 hints and the plain A and AAAA
  // records stay.
  EXPECT_EQ(MessageToAddresses(filtered).size(), 4u);
  EXPECT_TRUE(Validate(filtered));
  // A name error yields no addresses even when the message carries an A record.
  EXPECT_TRUE(MessageToAddresses(Answer(query, kRcodeNameError, {"example.com. 60 IN A 192.0.2.1"})).empty());
}

TEST(DNSMessageTest, NameAndQuestionTexts) {
  struct Case {
    const char* in;
    const char* domain;
  } names[] = {{"example.com.", "example.com"}, {"example.com", "example.com"}, {"a\\.", "a\\."}, {"a\\\\.", "a\\\\"}};
  // A final dot is removed unless it is escaped. In a\. the backslash escapes the dot, which
  // stays; in a\\. the backslashes pair up, so the dot is a real root dot and goes.
  for (const auto& c : names) EXPECT_EQ(FqdnToDomain(c.in), c.domain) << c.in;
  EXPECT_EQ(FormatQuestion(";example.com.\tIN\t A"), "example.com. IN A");
  EXPECT_EQ(FormatQuestion(";; a ;  b\n\tc  "), "a b c");
  Question q;
  ASSERT_TRUE(ReadQuestion(Query("Example.COM.", kTypeAAAA), q));
  EXPECT_EQ(QuestionText(q), "Example.COM. IN AAAA");
}

// Without an OPT record the asker takes 512 bytes. Forty A records need at least 16 bytes each,
// 640 in all, so the answer has to be cut.
TEST(DNSMessageTest, TruncationForUDPFollowsTheQuerysSize) {
  Message query = Query("big.example.", kTypeA);
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back("big.example. 60 IN A 192.0.2." + std::to_string(i));
  Message response = Answer(query, 0, lines);
  ASSERT_GT(response.size(), 512u);
  auto cut = TruncateDNSMessage(query, response, 1024);
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  Bytes packed(reinterpret_cast<const uint8_t*>(cut->Data()), cut->Len());
  // The third argument is room kept free in front of the message.
  EXPECT_EQ(cut->Start(), 1024u);
  EXPECT_LE(packed.size(), 512u);
  EXPECT_TRUE(Get16(&packed[2]) & kFlagTC);
  EXPECT_TRUE(Validate(packed));
  // Cutting keeps the records that fit instead of emptying the answer.
  EXPECT_GT(MessageToAddresses(packed).size(), 10u);

  Message big_query = query;
  // The size comes from the query's OPT record, so the same answer now passes whole.
  ReplaceOPT(big_query, true, 1232, false);
  auto whole = TruncateDNSMessage(big_query, response, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(whole->Data()), whole->Len()).size(), response.size());
  EXPECT_FALSE(Get16(reinterpret_cast<const uint8_t*>(whole->Data()) + 2) & kFlagTC);
}

// Each case breaks one thing: a header one byte short of 12, a last record missing a byte, an
// answer count of 2 with one record present, and question names that point ahead to offset 64 or
// at their own offset 12, which would loop if followed.
TEST(DNSMessageTest, MalformedMessagesAreRefused) {
  Message good = Answer(Query("example.com.", kTypeA), 0, {"example.com. 60 IN CNAME other.example.com."});
  ASSERT_TRUE(Validate(good));
  struct Case {
    const char* what;
    std::function<void(Message&)> damage;
  } cases[] = {
      {"short header", [](Message& m) { m.resize(11); }},
      {"record cut short", [](Message& m) { m.pop_back(); }},
      {"count beyond data", [](Message& m) { Put16(&m[6], 2); }},
      {"forward pointer", [](Message& m) { m[12] = 0xC0, m[13] = 0x40; }},
      {"pointer to itself", [](Message& m) { m[12] = 0xC0, m[13] = 12; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the damage does not add up.
    Message m = good;
    c.damage(m);
    EXPECT_FALSE(Validate(m)) << c.what;
  }
}

}  // namespace
}  // namespace quorlane::dns
