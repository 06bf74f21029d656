// The client against a scripted server that misbehaves: garbage, a record
// cut short, an oversized record, a ServerHello with a group, suite or
// session id that was not offered, a downgrade marker, and a second
// HelloRetryRequest. Each ends in a clear error and a fatal alert for the
// peer; a record cut short just waits for the rest.
#include <gtest/gtest.h>

#include <cstring>

#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"

namespace quorlane::tlsengine {
namespace {

constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

struct Hello {
  uint16_t version = kTls13;  // in supported_versions; 0: none
  Bytes random = Bytes(32, 7);
  bool echo_session = true;
  uint16_t suite = kTlsAes128GcmSha256;
  uint16_t group = kGroupX25519;  // key_share group (for a retry: the asked group)
  size_t share_size = 32;
};

// The session id of the ClientHello the client sent.
Bytes SessionIdOf(ByteSpan out) {
  const size_t at = 5 + 4 + 2 + 32;
  return Bytes(out.begin() + at + 1, out.begin() + at + 1 + out[at]);
}

Bytes ServerHelloRecord(const Hello& h, const Bytes& session_id) {
  Bytes body;
  Writer w(body);
  w.U16(kTls12);
  w.Put(h.random);
  const size_t sid = w.Begin(1);
  if (h.echo_session) w.Put(session_id);
  w.End(sid);
  w.U16(h.suite);
  w.U8(0);
  const size_t exts = w.Begin(2);
  if (h.version) {
    w.U16(43);
    w.U16(2);
    w.U16(h.version);
  }
  if (h.group) {
    w.U16(51);
    const size_t ks = w.Begin(2);
    w.U16(h.group);
    if (h.random != Bytes(kRetryRandom, kRetryRandom + 32)) {
      const size_t ke = w.Begin(2);
      Bytes share(h.share_size, 9);
      w.Put(share);
      w.End(ke);
    }
    w.End(ks);
  }
  w.End(exts);
  Bytes record = {22, 3, 3, 0, 0, 2, 0, 0, 0};
  record.insert(record.end(), body.begin(), body.end());
  record[3] = static_cast<uint8_t>((body.size() + 4) >> 8);
  record[4] = static_cast<uint8_t>(body.size() + 4);
  record[7] = static_cast<uint8_t>(body.size() >> 8);
  record[8] = static_cast<uint8_t>(body.size());
  return record;
}

Error NoVerify(const std::vector<Bytes>&) { return Error::New("not reached"); }

// A fresh client that has sent its hello; returns its session id.
Bytes Started(Client& c) {
  EXPECT_FALSE(c.Start());
  Bytes sid = SessionIdOf(c.Output());
  c.Consume(c.Output().size());
  return sid;
}

// The last record the client queued is a fatal alert.
bool QueuedFatalAlert(const Client& c) {
  ByteSpan out = c.Output();
  return out.size() == 7 && out[0] == 21 && out[5] == kAlertLevelFatal;
}

TEST(ClientErrors, ServerHelloRefusals) {
  Bytes downgrade(32, 7);
  std::memcpy(downgrade.data() + 24, "DOWNGRD\x01", 8);
  Hello base;
  const struct {
    const char* name;
    Hello hello;
    const char* error;
  } kCases[] = {
      {"group without a share", [&] { Hello h = base; h.group = kGroupSecp256r1; h.share_size = 65; return h; }(),
       "key share group that was not offered"},
      {"unknown group", [&] { Hello h = base; h.group = 0x0777; return h; }(), "not offered"},
      {"bad share size", [&] { Hello h = base; h.share_size = 31; return h; }(), "X25519 key share size"},
      {"suite not offered", [&] { Hello h = base; h.suite = 0x1304; return h; }(), "cipher suite that was not offered"},
      {"session id not echoed", [&] { Hello h = base; h.echo_session = false; return h; }(), "echo the session id"},
      {"downgrade to 1.2", [&] { Hello h = base; h.version = 0; h.random = downgrade; h.suite = 0xc02f; return h; }(),
       "downgrade detected"},
      {"no key share", [&] { Hello h = base; h.group = 0; return h; }(), "no key_share"},
  };
  for (const auto& c : kCases) {
    Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
    const Bytes sid = Started(client);
    Error e = client.Feed(ServerHelloRecord(c.hello, sid));
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.name << ": " << e.Text();
    EXPECT_TRUE(QueuedFatalAlert(client)) << c.name;
    EXPECT_FALSE(client.handshake_done());
    // The error is final.
    EXPECT_TRUE(client.Feed(ServerHelloRecord(base, sid)));
  }
}

TEST(ClientErrors, SecondHelloRetryRequest) {
  Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
  const Bytes sid = Started(client);
  Hello retry;
  retry.random.assign(kRetryRandom, kRetryRandom + 32);
  retry.group = kGroupSecp256r1;
  ASSERT_FALSE(client.Feed(ServerHelloRecord(retry, sid)));
  EXPECT_GT(client.Output().size(), 6u) << "CCS and the second hello";
  client.Consume(client.Output().size());
  Error e = client.Feed(ServerHelloRecord(retry, sid));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("second HelloRetryRequest"), std::string::npos) << e.Text();
}

TEST(ClientErrors, GarbageTruncatedAndOversizedRecords) {
  {
    Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
    Started(client);
    const Bytes garbage = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'};
    Error e = client.Feed(garbage);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("bad record"), std::string::npos) << e.Text();
    EXPECT_TRUE(QueuedFatalAlert(client));
  }
  {
    Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
    const Bytes sid = Started(client);
    Bytes record = ServerHelloRecord(Hello(), sid);
    record.resize(record.size() - 10);
    EXPECT_FALSE(client.Feed(record)) << "a partial record waits";
    EXPECT_TRUE(client.Output().empty());
  }
  {
    Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
    Started(client);
    const Bytes oversized = {22, 3, 3, 0x40, 0x01};
    Error e = client.Feed(oversized);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("record_overflow"), std::string::npos) << e.Text();
  }
  {
    // A handshake message split over records, with an unexpected type.
    Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
    Started(client);
    const Bytes part1 = {22, 3, 3, 0, 2, 8, 0};
    const Bytes part2 = {22, 3, 3, 0, 4, 0, 2, 0, 0};
    EXPECT_FALSE(client.Feed(part1));
    Error e = client.Feed(part2);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("unexpected handshake message 8"), std::string::npos) << e.Text();
  }
  {
    // A server alert ends the handshake with its name.
    Client client({&Chrome133(), "example.com", {}, NoVerify, {}, {}});
    Started(client);
    Error e = client.Feed(Bytes{21, 3, 3, 0, 2, 2, 40});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "tls: remote error: handshake_failure");
  }
}

}  // namespace
}  // namespace quorlane::tlsengine
