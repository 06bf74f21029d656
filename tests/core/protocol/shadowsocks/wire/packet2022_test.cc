// The 2022 edition's datagrams between a client session and a server
// session without sockets: both forms, the replay window, tampering, the
// clocks' difference at its edges, and the relay's rewrite.
#include "core/protocol/shadowsocks/wire/packet2022.h"

#include <gtest/gtest.h>

#include <string>

#include "core/protocol/shadowsocks/wire/header2022.h"

namespace quorlane::shadowsocks {
namespace {

// Sealed datagrams pass in memory from a ClientSession2022 to a ServerSession2022 and back.
// Payload fills a buffer, Sealed turns it into a datagram that stands alone, and ServerOpen opens
// it in two stages, creating the session on the first one. Opening works in place, leaving the
// plain text in the same buffer, so a test that needs a datagram twice copies it beforehand. The
// caller keeps the session pointer between calls, and with it the record of packet IDs already
// seen.
const std::string kKey16 = "MDEyMzQ1Njc4OWFiY2RlZg==";
const std::string kOther16 = "ZmVkY2JhOTg3NjU0MzIxMA==";
const std::string kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
const auto kTarget = network::Socksaddr::FromFqdn("example.test", 53);

// Makes a clock that stands still: every call returns the same instant. `unix` is captured by
// value because the clock outlives this call.
WallClock At(int64_t unix) {
  return [unix] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); };
}

network::Buffer Payload(const std::string& text) {
  network::Buffer b = network::Buffer::Get(network::kLargeBufferSize);
  // Starting at kPacketHeadroom leaves room before the text, where sealing can put headers without
  // moving it.
  b.Reset(network::kPacketHeadroom);
  std::memcpy(b.FreeSpace().data(), text.data(), text.size());
  // The copy went into free space, which counts as content only once Extend has added its length.
  b.Extend(text.size());
  return b;
}

std::string Text(const network::Buffer& b) { return {reinterpret_cast<const char*>(b.Data()), b.Len()}; }

network::Buffer Sealed(ClientSession2022& client, const std::string& text) {
  network::Buffer payload = Payload(text), room;
  auto sealed = client.Seal(payload, kTarget, room);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function returns
  // a buffer.
  EXPECT_TRUE(sealed.ok());
  // Seal gives a pointer to a buffer, and both `payload` and `room` end with this function, so the
  // bytes are copied out.
  return network::Buffer::Copy((*sealed)->Bytes());
}

// What a single-user server does with one datagram: header, then body.
Result<network::Socksaddr> ServerOpen(const MethodPtr& key, std::unique_ptr<ServerSession2022>& session,
                                      network::Buffer& datagram) {
  SeparateHeader header;
  // The two forms fail at different points. An XChaCha packet is opened here as a whole and can be
  // refused at once; in the other form OpenHeader reports no error, so a damaged datagram is first
  // noticed in session->Open.
  if (UsesXChaChaPackets(*key)) {
    auto opened = OpenXChaChaPacket(*key, datagram);
    if (!opened) return opened.error();
    header = *opened;
  } else {
    header = PacketHeaderOpener(key).OpenHeader(datagram);
  }
  // The session takes its ID from the first header, before the body has been opened. Later calls
  // reuse it without comparing IDs, so one `session` variable must serve a single client.
  if (!session) session = std::make_unique<ServerSession2022>(key, header.session);
  return session->Open(datagram, header, 0);
}

TEST(Shadowsocks2022PacketTest, RoundTripReplayAndTampering) {
  for (const auto& [method, key] :
       {std::pair{"2022-blake3-aes-128-gcm", kKey16}, std::pair{"2022-blake3-aes-256-gcm", kKey32},
        std::pair{"2022-blake3-chacha20-poly1305", kKey32}}) {
    SCOPED_TRACE(method);
    auto client_method = *Method::New(method, key);
    auto server_method = *Method::NewServer2022(method, key);
    ClientSession2022 client(client_method);
    std::unique_ptr<ServerSession2022> session;
    network::Buffer first = Sealed(client, "query one");
    // The copy has to be made before the first opening, which overwrites the datagram with its
    // plain text.
    network::Buffer again = network::Buffer::Copy(first.Bytes());
    auto to = ServerOpen(server_method, session, first);
    ASSERT_TRUE(to.ok()) << to.error().Text();
    EXPECT_EQ(*to, kTarget);
    EXPECT_EQ(Text(first), "query one");
    auto replayed = ServerOpen(server_method, session, again);
    ASSERT_FALSE(replayed.ok());
    EXPECT_EQ(replayed.error().Text(), "replayed packet");
    network::Buffer tampered = Sealed(client, "query two");
    // One flipped bit in the last byte is enough for the whole datagram to be refused.
    tampered.Data()[tampered.Len() - 1] ^= std::byte{1};
    EXPECT_FALSE(ServerOpen(server_method, session, tampered).ok());
    // The tampered packet's ID was not used up by the failure; the next one
    // opens, and so does the reply, but only once.
    network::Buffer next = Sealed(client, "query three");
    ASSERT_TRUE(ServerOpen(server_method, session, next).ok());
    network::Buffer answer = Payload("answer"), room;
    auto reply = session->Seal(answer, kTarget, room);
    ASSERT_TRUE(reply.ok());
    network::Buffer reply_copy = network::Buffer::Copy((*reply)->Bytes());
    network::Buffer reply_again = network::Buffer::Copy((*reply)->Bytes());
    auto from = client.Open(reply_copy);
    ASSERT_TRUE(from.ok()) << from.error().Text();
    EXPECT_EQ(Text(reply_copy), "answer");
    EXPECT_FALSE(client.Open(reply_again).ok());
    // Another client's reply names another session.
    ClientSession2022 stranger(client_method);
    network::Buffer answer2 = Payload("answer"), room2;
    network::Buffer reply_to_other = network::Buffer::Copy((*session->Seal(answer2, kTarget, room2))->Bytes());
    // The stranger holds the same key and this reply is newly sealed, so neither a wrong key nor a
    // replay accounts for the refusal.
    EXPECT_FALSE(stranger.Open(reply_to_other).ok());
  }
}

TEST(Shadowsocks2022PacketTest, ReplayWindow) {
  ReplayWindow window;
  struct Step {
    uint64_t id;
    bool fresh;
  };
  // In order, out of order within the window, repeated, and too far behind
  // the newest (the window holds at least 31 words of 64 IDs).
  const Step steps[] = {{0, true},  {0, false},   {5, true},           {3, true},    {3, false},
                        {5, false}, {4000, true}, {4000 - 1984, true}, {100, false}, {3999, true}};
  // Once 4000 is accepted, 4000 - 1984 = 2016 lies exactly 31 * 64 behind it and still counts as
  // fresh, while 100 is 3900 behind and is refused although it was never seen.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(window.Check(s.id), s.fresh);
    // Check only asks and Accept records. Keeping them apart lets a session look at an ID first
    // and mark it used only after the packet has opened.
    if (s.fresh) window.Accept(s.id);
  }
}

TEST(Shadowsocks2022PacketTest, ClockDifferenceEdges) {
  const int64_t now = 1'800'000'000;
  for (int64_t skew : {-31, -30, 0, 30, 31}) {
    SCOPED_TRACE(skew);
    // The two clocks are set separately: the client stamps now + skew and the server judges by
    // now. At 31 the stamp is 1'800'000'031 and is refused; at 30 it is still accepted.
    auto client = ClientSession2022(*Method::New("2022-blake3-aes-128-gcm", kKey16, At(now + skew)));
    auto server_method = *Method::NewServer2022("2022-blake3-aes-128-gcm", kKey16, At(now));
    std::unique_ptr<ServerSession2022> session;
    network::Buffer datagram = Sealed(client, "ping");
    auto to = ServerOpen(server_method, session, datagram);
    EXPECT_EQ(to.ok(), skew >= -30 && skew <= 30);
    if (!to.ok()) {
      EXPECT_TRUE(to.error().Text().starts_with("bad timestamp")) << to.error().Text();
    }
  }
}

TEST(Shadowsocks2022PacketTest, RelayRewritesForTheNextHop) {
  const char* method = "2022-blake3-aes-128-gcm";
  // The keys are listed in the order of the hops: the relay's first, then the exit's.
  auto client = ClientSession2022(*Method::New(method, kOther16 + ":" + kKey16));
  auto relay_key = *Method::NewServer2022(method, kOther16);
  auto exit_key = *Method::NewServer2022(method, kKey16);
  network::Buffer datagram = Sealed(client, "through the relay");
  PacketHeaderOpener relay(relay_key);
  SeparateHeader header = relay.OpenHeader(datagram);
  // The identity header carries the hash of the next hop's key, which lets a relay tell where a
  // datagram should go without holding the client's payload in plain text.
  EXPECT_EQ(relay.OpenIdentity(datagram, header), KeyHash(exit_key->Key()));
  RelaySession2022 hop(*exit_key);
  // This copy is taken after the header was opened, so the second Forward gets the same bytes and
  // the same `header` as the first, and is refused as a repeat.
  network::Buffer replay = network::Buffer::Copy(datagram.Bytes());
  ASSERT_TRUE(hop.Forward(datagram, header));
  EXPECT_FALSE(hop.Forward(replay, header));
  std::unique_ptr<ServerSession2022> session;
  // Forward rewrote the datagram in place, so the exit opens it with its own key alone, just as if
  // the client had sent it directly.
  auto to = ServerOpen(exit_key, session, datagram);
  ASSERT_TRUE(to.ok()) << to.error().Text();
  EXPECT_EQ(Text(datagram), "through the relay");
}

}  // namespace
}  // namespace quorlane::shadowsocks
