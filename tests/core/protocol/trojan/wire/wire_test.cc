// The Trojan wire format: request headers and their headroom, datagram
// frames both ways, and the server's reading of keys, commands and bad
// requests, over scripted in-memory streams.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <string>

#include "core/protocol/trojan/wire/protocol.h"
#include "core/protocol/trojan/wire/service.h"

namespace quorlane::trojan {
namespace {

namespace asio = boost::asio;
using network::Buffer;
using network::Socksaddr;

// Only a view of `s`. A temporary, as in Bytes("hello"), is enough because RunSync finishes the
// coroutine within the same full expression.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
std::string KeyText(const std::string& password) {
  auto key = Key(password);
  return Text(key);
}

// Runs one coroutine to its end on a private io_context.
template <typename T>
T RunSync(network::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  // The task is passed as a parameter and so lives in the coroutine's own frame. `out` is a
  // reference to RunSync's local, which is good for as long as io.run() has not returned.
  auto wrap = [](network::Task<T> task, std::optional<T>& out) -> network::Task<void> {
    out.emplace(co_await std::move(task));
  };
  asio::co_spawn(io, wrap(std::move(task), out), asio::detached);
  io.run();
  return std::move(*out);
}

// A stream whose reads return the scripted chunks one per call and whose
// writes are recorded one entry per call.
class ScriptConn final : public network::Conn {
 public:
  explicit ScriptConn(std::deque<std::string> reads = {}) : reads_(std::move(reads)) {}
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    // An empty script reads as end of stream, so the tests cut a request short simply by scripting
    // fewer bytes.
    if (reads_.empty()) co_return ErrEOF();
    std::string& front = reads_.front();
    // A chunk larger than the caller's buffer is handed over in parts: 10 bytes into a buffer of 4
    // come as 4, 4 and 2. Chunks are never joined, so one read sees one chunk at most.
    size_t n = std::min(out.size(), front.size());
    std::memcpy(out.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) reads_.pop_front();
    co_return n;
  }
  // Keeps each call apart, which lets the tests check whether header and payload left in a single
  // write.
  network::Task<Error> Write(std::span<const std::byte> data) override {
    writes.push_back(Text(data));
    co_return Error{};
  }
  // Close and the deadlines report success and change nothing, so the script can still be read
  // afterwards.
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return {}; }
  std::vector<std::string> writes;

 private:
  std::deque<std::string> reads_;
};

std::string Name(size_t n) { return std::string(n, 'a'); }

// Builds the expected bytes with the code under test; AddressFields checks that code against
// literal bytes. `addr` must be one that AddressLength accepts, as the result is used unchecked.
std::string Address(const Socksaddr& addr) {
  auto n = AddressLength(addr);
  std::string out(*n, '\0');
  PutAddress(reinterpret_cast<std::byte*>(out.data()), addr);
  return out;
}

// SHA-224 gives 28 bytes, so a key is 56 hex characters; the header sizes in the tests below count
// on that 56.
TEST(TrojanWire, KeyIsLowercaseHexSHA224) {
  EXPECT_EQ(KeyText(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(KeyText("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
}

TEST(TrojanWire, AddressFields) {
  struct Case {
    Socksaddr addr;
    std::string wire;
  };
  auto v4 = Socksaddr(asio::ip::make_address("1.2.3.4"), 0x1234);
  auto mapped = Socksaddr(asio::ip::make_address("::ffff:1.2.3.4"), 80);
  // Type 1 is IPv4, 3 a name after a length byte, 4 IPv6, and the port follows high byte first:
  // 443 is 01 bb. A mapped address is written as full IPv6. The name sits in a literal of its own
  // because "\x02ab" would be read as one long hex escape, and the lengths are explicit because of
  // the zero bytes.
  std::vector<Case> cases = {
      {v4, std::string("\x01\x01\x02\x03\x04\x12\x34", 7)},
      {Socksaddr::FromFqdn("ab", 443), std::string("\x03\x02"
                                                   "ab\x01\xbb",
                                                   6)},
      {mapped,
       std::string("\x04", 1) + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04" + std::string("\x00\x50", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.String());
    EXPECT_EQ(Address(c.addr), c.wire);
    auto scan = ScanAddress(Bytes(c.wire));
    ASSERT_TRUE(scan.ok());
    EXPECT_TRUE(scan->complete);
    EXPECT_EQ(scan->size, c.wire.size());
  }
  // Reading: a mapped address and a name that is an IP literal come back as IPv4.
  EXPECT_EQ(DecodeAddress(Bytes(cases[2].wire)), Socksaddr(asio::ip::make_address("1.2.3.4"), 80));
  // Type, length, seven characters and the port make 11 bytes.
  std::string literal(
      "\x03\x07"
      "1.2.3.4\x00\x50",
      11);
  EXPECT_EQ(DecodeAddress(Bytes(literal)), Socksaddr(asio::ip::make_address("1.2.3.4"), 80));
  // Cut short, each part is named; a bad type byte is refused.
  struct Short {
    std::string wire;
    const char* missing;
  };
  // In order: two of four IPv4 bytes, two of the five announced name bytes, one of sixteen IPv6
  // bytes and one of two port bytes.
  for (const auto& s : std::vector<Short>{{std::string("\x01\x01\x02", 3), "read ipv4 address"},
                                          {std::string("\x03\x05"
                                                       "ab",
                                                       4),
                                           "read fqdn"},
                                          {std::string("\x04\x01", 2), "read ipv6 address"},
                                          {std::string("\x01\x01\x02\x03\x04\x00", 6), "read port"}}) {
    auto scan = ScanAddress(Bytes(s.wire));
    // Too few bytes are not an error: the scan succeeds with `complete` false and names the
    // missing part. An unknown type, checked after the loop, is an error at once.
    ASSERT_TRUE(scan.ok());
    EXPECT_FALSE(scan->complete);
    EXPECT_STREQ(scan->missing, s.missing);
  }
  EXPECT_EQ(ScanAddress(Bytes(std::string("\x02", 1))).error().Text(), "unknown address family: 2");
  EXPECT_EQ(AddressLength(Socksaddr{}).error().Text(), "unsupported address");
}

TEST(TrojanWire, StreamRequestFor255And256ByteNames) {
  // 255 bytes: a 259-byte address field, a 320-byte header that fills the
  // headroom exactly, sent with the payload in one write.
  auto conn = std::make_shared<ScriptConn>();
  // The address field is 1 type byte, 1 length byte, 255 for the name and 2 for the port, 259 in
  // all. With the 56-byte key, CRLF, command and closing CRLF the header is 56 + 2 + 1 + 259 + 2 =
  // 320.
  auto dest = Socksaddr::FromFqdn(Name(255), 443);
  ClientConn client(conn, Key("pw"), dest);
  EXPECT_EQ(client.FrontHeadroom(), 320u);
  EXPECT_TRUE(client.NeedHandshakeForWrite());
  EXPECT_FALSE(RunSync(client.Write(Bytes("hello"))));
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(conn->writes[0], KeyText("pw") + "\r\n\x01" + Address(dest) + "\r\nhello");
  EXPECT_EQ(conn->writes[0].size(), 320u + 5);
  // Afterwards writes pass through and the layer steps aside.
  EXPECT_FALSE(RunSync(client.Write(Bytes("more"))));
  EXPECT_EQ(conn->writes.back(), "more");
  // Once the request is out there is nothing left to put in front, so no headroom is asked for.
  EXPECT_EQ(client.FrontHeadroom(), 0u);
  EXPECT_TRUE(client.Layer().writes_through);
  EXPECT_TRUE(client.Layer().reads_through);

  // 256 bytes: refused before anything is written, and the next write tries again.
  auto long_conn = std::make_shared<ScriptConn>();
  // The length field is one byte, so 255 is the longest name that it can state.
  ClientConn too_long(long_conn, Key("pw"), Socksaddr::FromFqdn(Name(256), 443));
  EXPECT_EQ(RunSync(too_long.Write(Bytes("hello"))).Text(), "fqdn too long");
  EXPECT_TRUE(long_conn->writes.empty());
  EXPECT_TRUE(too_long.NeedHandshakeForWrite());

  // An empty first write sends the request alone.
  auto empty_conn = std::make_shared<ScriptConn>();
  auto v4 = Socksaddr(asio::ip::make_address("10.0.0.1"), 80);
  ClientConn empty(empty_conn, Key("pw"), v4);
  EXPECT_FALSE(RunSync(empty.Write({})));
  ASSERT_EQ(empty_conn->writes.size(), 1u);
  // 61 is the key, two CRLFs and the command (56 + 4 + 1); 7 is an IPv4 address field (1 + 4 + 2).
  EXPECT_EQ(empty_conn->writes[0].size(), 61u + 7);
}

TEST(TrojanWire, UDPRequestHeadroomDecidesOneOrTwoWrites) {
  auto dest = Socksaddr::FromFqdn(Name(255), 53);
  // Each datagram carries its own address, a two-byte length (3 for "abc") and a CRLF, apart from
  // the address in the request.
  std::string frame_head = Address(dest) + std::string("\x00\x03\r\n", 4);
  std::string request = KeyText("pw") + "\r\n\x03" + Address(dest) + "\r\n";
  // 583 is the 320-byte request plus a 263-byte frame head (259 + 2 + 2) for the longest name.
  // With 583 everything fits in front of the payload; one byte less and it does not.
  for (size_t headroom : {583u, 582u}) {
    SCOPED_TRACE(headroom);
    auto conn = std::make_shared<ScriptConn>();
    ClientPacketConn client(conn, Key("pw"));
    EXPECT_EQ(client.FrontHeadroom(), 583u);
    Buffer payload = Buffer::Copy(Bytes("abc"), headroom);
    EXPECT_FALSE(RunSync(client.WritePacket(payload, dest)));
    if (headroom == 583) {
      ASSERT_EQ(conn->writes.size(), 1u);
      EXPECT_EQ(conn->writes[0], request + frame_head + "abc");
    } else {
      // Without the room, request and frame head go out first and the payload follows untouched in
      // a write of its own.
      ASSERT_EQ(conn->writes.size(), 2u);
      EXPECT_EQ(conn->writes[0], request + frame_head);
      EXPECT_EQ(conn->writes[1], "abc");
    }
    // Later datagrams are plain frames.
    EXPECT_EQ(client.FrontHeadroom(), 263u);
    // The request is not repeated, so what remains of the 583 is the 263 for a frame head. The
    // empty payload still makes a frame, with length 0.
    auto v4 = Socksaddr(asio::ip::make_address("1.1.1.1"), 53);
    Buffer second = Buffer::Copy(Bytes(""), 263);
    EXPECT_FALSE(RunSync(client.WritePacket(second, v4)));
    EXPECT_EQ(conn->writes.back(), Address(v4) + std::string("\x00\x00\r\n", 4));
  }
}

TEST(TrojanWire, DatagramFramesReadBack) {
  // Frames written by one side read back on the other, however the stream
  // cuts them; the separator is not checked.
  auto v6 = Socksaddr(asio::ip::make_address("2001:db8::1"), 5353);
  auto name = Socksaddr::FromFqdn("example.org", 53);
  auto writer = std::make_shared<ScriptConn>();
  for (auto [addr, payload] : std::vector<std::pair<Socksaddr, std::string>>{{v6, "first"}, {name, ""}, {v6, "x"}}) {
    // The frame head takes 23 bytes for the IPv6 address (19 + 4) and 19 for "example.org" (15 +
    // 4), both more than the 16 given.
    Buffer b = Buffer::Copy(Bytes(payload), 16);  // too little headroom: the frame is copied
    EXPECT_FALSE(RunSync(WritePacket(*writer, b, addr)));
  }
  std::string stream;
  for (const auto& w : writer->writes) stream += w;
  // Overwrites the CRLF of the first frame; that frame must still be read with its payload whole.
  stream.replace(stream.find("\r\nfirst"), 2, "AB");
  std::deque<std::string> pieces;
  // Pieces of three bytes split nearly every field: the first address alone, 19 bytes long, is
  // spread over seven reads.
  for (size_t i = 0; i < stream.size(); i += 3) pieces.push_back(stream.substr(i, 3));
  PacketConn reader(std::make_shared<ScriptConn>(pieces));
  // The empty datagram in the middle must come back as a datagram of its own, not vanish or merge
  // with the next.
  for (auto [addr, payload] : std::vector<std::pair<Socksaddr, std::string>>{{v6, "first"}, {name, ""}, {v6, "x"}}) {
    Buffer b = Buffer::Get(2048);
    auto from = RunSync(reader.ReadPacket(b));
    ASSERT_TRUE(from.ok()) << from.error().Text();
    EXPECT_EQ(*from, addr);
    EXPECT_EQ(Text(b.Bytes()), payload);
  }
  Buffer b = Buffer::Get(2048);
  EXPECT_EQ(RunSync(reader.ReadPacket(b)).error().Text(), "read destination: read address type: EOF");

  // A payload longer than the free space fails before it is read.
  std::string frame = Address(v6) + std::string("\x00\x10\r\n", 4) + std::string(16, 'p');
  PacketConn small(std::make_shared<ScriptConn>(std::deque<std::string>{frame}));
  Buffer tiny = Buffer::Get(2048);
  // Leaves 8 bytes free for a frame whose length field says 16.
  tiny.Reset(2048 - 8);
  EXPECT_EQ(RunSync(small.ReadPacket(tiny)).error().Text(), "short buffer");
  // A frame cut inside its length.
  PacketConn cut(std::make_shared<ScriptConn>(std::deque<std::string>{Address(v6) + "\x00"}));
  Buffer c = Buffer::Get(2048);
  EXPECT_EQ(RunSync(cut.ReadPacket(c)).error().Text(), "read chunk length: EOF");
}

// Records what the service hands on.
struct Recorder final : adapter::UpstreamHandler {
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::FlowEnds ends) override {
    // The connection is moved in and kept, so the tests can read from it after NewConnection has
    // returned. `user` stays empty when the context names none.
    streams.push_back({std::move(conn), ends.destination, UserFromContext(ctx)});
    co_return Error{};
  }
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn, adapter::FlowEnds ends) override {
    packets.push_back({std::move(conn), ends.destination, UserFromContext(ctx)});
    co_return Error{};
  }
  template <typename C>
  struct Handed {
    C conn;
    Socksaddr destination;
    std::optional<int> user;
  };
  std::vector<Handed<network::ConnPtr>> streams;
  std::vector<Handed<network::PacketConnPtr>> packets;
};

// Reads until the first error, which with a ScriptConn underneath is the end of its script.
std::string ReadAll(network::Conn& conn) {
  return RunSync([](network::Conn& conn) -> network::Task<std::string> {
    std::string out;
    std::byte buf[64];
    for (;;) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }(conn));
}

class TrojanServiceTest : public ::testing::Test {
 protected:
  // Replaces the service but keeps both recorders, so what they have recorded adds up over several
  // calls. User 0 has the password "alpha", user 1 "beta".
  Service& MakeService(bool with_fallback) {
    service_ = std::make_unique<Service>(handler_, with_fallback ? fallback_ : nullptr, nullptr);
    EXPECT_FALSE(service_->UpdateUsers({0, 1}, {"alpha", "beta"}));
    return *service_;
  }
  Error Serve(std::deque<std::string> reads) {
    return RunSync(
        service_->NewConnection(Context::Background(), std::make_shared<ScriptConn>(std::move(reads)), Socksaddr{}));
  }
  std::shared_ptr<Recorder> handler_ = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> fallback_ = std::make_shared<Recorder>();
  std::unique_ptr<Service> service_;
};

TEST_F(TrojanServiceTest, AcceptsStreamsAndFlowsOfKnownKeys) {
  MakeService(false);
  auto dest = Socksaddr::FromFqdn("example.org", 443);
  // The separators are skipped without a look; bytes read ahead stay with the stream.
  EXPECT_FALSE(Serve({KeyText("beta") + "AB\x01" + Address(dest) + "\r\npayload", "-rest"}));
  ASSERT_EQ(handler_->streams.size(), 1u);
  EXPECT_EQ(handler_->streams[0].destination, dest);
  EXPECT_EQ(handler_->streams[0].user, 1);
  // "payload" came in the same chunk as the header and "-rest" in the next; both must reach the
  // handler, in that order.
  EXPECT_EQ(ReadAll(*handler_->streams[0].conn), "payload-rest");

  // A UDP request: its first frame reads from the handed packet connection.
  auto v4 = Socksaddr(asio::ip::make_address("8.8.8.8"), 53);
  // The address stands here twice: first as the request's destination, then as the head of the
  // first frame, whose length is 2 for "hi".
  EXPECT_FALSE(
      Serve({KeyText("alpha") + "\r\n\x03" + Address(v4) + "\r\n" + Address(v4) + std::string("\x00\x02\r\nhi", 6)}));
  ASSERT_EQ(handler_->packets.size(), 1u);
  EXPECT_EQ(handler_->packets[0].user, 0);
  Buffer b = Buffer::Get(2048);
  EXPECT_EQ(*RunSync(handler_->packets[0].conn->ReadPacket(b)), v4);
  EXPECT_EQ(Text(b.Bytes()), "hi");
}

TEST_F(TrojanServiceTest, BadRequestsFallBackWithTheirBytesOrAreRefused) {
  struct Case {
    std::string name;
    std::deque<std::string> reads;
    std::string refusal;   // without a fallback
    std::string replayed;  // what the fallback reads
  };
  // 27 bytes of request and 40 dots make 67, more than the 56 of a key, so this case is refused
  // for the key and not for its size.
  std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, '.');
  std::string key = KeyText("alpha");
  // The first case holds a valid key, but its first read brings only 30 bytes and the server
  // decides on that read alone. The fallback must still see everything: the bytes already taken
  // and those not yet read.
  std::vector<Case> cases = {
      {"key split over two reads",
       {key.substr(0, 30), key.substr(30) + "\r\n\x01"},
       "bad request size: fallback disabled",
       key + "\r\n\x01"},
      {"no user's key", {http}, "bad request: fallback disabled", http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeService(false);
    EXPECT_EQ(Serve(c.reads).Text(), c.refusal);
    MakeService(true);
    // The recorder outlives the service, so the stream of the case before has to be dropped for
    // the count below to hold.
    fallback_->streams.clear();
    EXPECT_FALSE(Serve(c.reads));
    ASSERT_EQ(fallback_->streams.size(), 1u);
    // No request was understood, so the fallback gets neither a destination nor a user.
    EXPECT_FALSE(fallback_->streams[0].destination.IsValid());
    EXPECT_FALSE(fallback_->streams[0].user.has_value());
    EXPECT_EQ(ReadAll(*fallback_->streams[0].conn), c.replayed);
  }
  EXPECT_TRUE(handler_->streams.empty());
}

TEST_F(TrojanServiceTest, MalformedRequestsOfKnownUsers) {
  // A fallback is set on purpose: once the key is known, a broken request ends in an error and is
  // not passed to the fallback.
  MakeService(true);
  std::string key = KeyText("alpha");
  struct Case {
    std::string wire;
    std::string error;
  };
  // Each request stops or goes wrong one field later than it could: a bad command, no command, a
  // bad address type, one of four address bytes, and half of the closing CRLF.
  for (const auto& c : std::vector<Case>{
           {key + "\r\n\x02", "unknown command 2"},
           {key + "\r\n", "read command: EOF"},
           {key + "\r\n\x01\x05", "read destination: unknown address family: 5"},
           {key + "\r\n\x01\x01\x01", "read destination: read ipv4 address: EOF"},
           {key + "\r\n\x01" + std::string("\x01\x01\x02\x03\x04\x00\x50", 7) + "\r", "skip crlf: EOF"},
       }) {
    EXPECT_EQ(Serve({c.wire}).Text(), c.error);
  }
  EXPECT_TRUE(fallback_->streams.empty());
}

TEST(TrojanUsers, SharedPasswordsAndNamesAreRefused) {
  // Null handlers will do, as only UpdateUsers is called and no connection is served.
  Service service(nullptr, nullptr, nullptr);
  Error same_password = service.UpdateUsers({0, 1}, {"pw", "pw"});
  // The text names the user who already holds the password, here 0, while Is() still recognises
  // the plain ErrUserExists underneath.
  EXPECT_EQ(same_password.Text(), "user already exists: password used by 0");
  EXPECT_TRUE(same_password.Is(ErrUserExists()));
  // The passwords differ here, so it is the repeated user 3 that is refused, without the added
  // detail.
  EXPECT_EQ(service.UpdateUsers({3, 3}, {"a", "b"}).Text(), "user already exists");
}

}  // namespace
}  // namespace quorlane::trojan
