// The VLESS codec against byte vectors written from the public protocol
// description: the request header in each address form, with and without
// the flow addon, its reading fed a byte at a time and its refusals; the
// response header; the UUID text forms and the name-based IDs (checked
// against Python's uuid5); the Vision frames and the filter's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/protocol/vless/wire/codec.h"
#include "core/protocol/vless/wire/vision.h"

namespace quorlane::vless {
namespace {

// Takes the digits two at a time; a lone digit at the end is dropped, and an empty string gives no
// bytes because the bound is i + 1 < size rather than i < size - 1, which would wrap. std::stoi
// throws on a pair that does not start with a hex digit, so a badly typed vector usually fails
// loudly.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Writes the high half of each byte first and in lower case. The vectors must be lower case too,
// since the tests compare the texts and not the bytes.
std::string ToHex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s += d[static_cast<uint8_t>(x) >> 4];
    s += d[static_cast<uint8_t>(x) & 15];
  }
  return s;
}

constexpr const char* kUserText = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUserHex = "b831381d63244d53ad4f8cda48b30811";
const std::string kVisionHex = "78746c732d727072782d766973696f6e";  // "xtls-rprx-vision"

network::Socksaddr Ip(const char* ip, uint16_t port) {
  return network::Socksaddr(boost::asio::ip::make_address(ip), port);
}

struct RequestCase {
  const char* name;
  Request request;
  std::string hex;
};

// Each vector runs version, 16-byte user ID, addon length, command, port, address type, address.
// With the vision flow the addon length is 0x12 = 18: the two bytes 0a 10 and the 16 bytes of the
// flow's name. The name's own length 0x0b is the 11 bytes of "example.com". The mux request stops
// after its command, so its destination stays default-constructed and must read back that way.
std::vector<RequestCase> RequestCases() {
  Uuid user = UuidFromText(kUserText);
  std::string u = kUserHex;
  return {
      {"tcp ipv4", {user, "", kCommandTCP, Ip("127.0.0.1", 80)}, "00" + u + "00" "01" "0050" "01" "7f000001"},
      {"tcp name with vision",
       {user, std::string(kFlowVision), kCommandTCP, network::Socksaddr::FromFqdn("example.com", 443)},
       "00" + u + "12" "0a10" + kVisionHex + "01" "01bb" "02" "0b" "6578616d706c652e636f6d"},
      {"udp ipv6", {user, "", kCommandUDP, Ip("::1", 53)},
       "00" + u + "00" "02" "0035" "03" "00000000000000000000000000000001"},
      {"mux has no address", {user, "", kCommandMux, {}}, "00" + u + "00" "03"},
  };
}

TEST(VlessCodecTest, RequestVectorsWriteAndRead) {
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    auto length = RequestLength(c.request);
    ASSERT_TRUE(length.ok()) << length.error().Text();
    // The buffer has exactly the announced length, and all of it is compared below, so
    // RequestLength and PutRequest have to agree to the byte.
    std::vector<std::byte> out(*length);
    PutRequest(out.data(), c.request);
    EXPECT_EQ(ToHex(out), c.hex);

    // Fed a byte at a time, the reader asks for more until the header is
    // whole, and never for more than the header.
    auto bytes = Hex(c.hex);
    // Starts at zero, so an empty read has to count as incomplete and not as an error.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto scan = ScanRequest(std::span(bytes).first(n));
      ASSERT_TRUE(scan.ok()) << n << ": " << scan.error().Text();
      ASSERT_FALSE(scan->complete) << n;
      // A caller that reads until it holds `size` bytes would make no progress if this were not
      // above n. A size beyond the header would leave it waiting for payload the peer may not have
      // sent yet.
      EXPECT_GT(scan->size, n);
      EXPECT_LE(scan->size, bytes.size());
    }
    bytes.push_back(std::byte{0x42});  // payload behind the header
    auto scan = ScanRequest(bytes);
    ASSERT_TRUE(scan.ok()) << scan.error().Text();
    ASSERT_TRUE(scan->complete);
    // The size of a complete scan leaves out the payload byte, which tells the caller where the
    // payload starts.
    EXPECT_EQ(scan->size, bytes.size() - 1);
    EXPECT_EQ(scan->request.user, c.request.user);
    EXPECT_EQ(scan->request.flow, c.request.flow);
    EXPECT_EQ(scan->request.command, c.request.command);
    EXPECT_EQ(scan->request.destination, c.request.destination);
  }
}

// The addons are tagged fields: 0a is field 1 with a length, 08 is field 1 as a varint, 12 is
// field 2 with a length. In "0a05" the flow claims 5 bytes while the addons hold only those 2;
// enough bytes follow in the header, but the reader must not run on into them. The seed row has 5
// bytes of field 2 before 5 bytes of field 1, 0x0a in all, so an addon other than the flow has to
// be stepped over.
TEST(VlessCodecTest, RequestReaderRefusals) {
  std::string u = kUserHex;
  struct Case {
    const char* name;
    std::string hex;
    const char* error;  // null: reads, with flow "abc"
  } cases[] = {
      {"another version", "01" + u + "00" "01", "unknown version: 1"},
      {"flow as a varint", "00" + u + "02" "0801" "01" "0050" "01" "7f000001", "bad addons"},
      {"flow longer than the addons", "00" + u + "02" "0a05" "01" "0050" "01" "7f000001", "bad addons"},
      {"unknown address type", "00" + u + "00" "01" "0050" "04" "7f000001", "unknown address type: 4"},
      {"empty name", "00" + u + "00" "01" "0050" "02" "00", "bad address"},
      {"a seed beside the flow", "00" + u + "0a" "1203abcdef" "0a03616263" "01" "0050" "01" "7f000001", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = ScanRequest(Hex(c.hex));
    if (c.error) {
      ASSERT_FALSE(scan.ok());
      EXPECT_EQ(scan.error().Text(), c.error);
    } else {
      ASSERT_TRUE(scan.ok()) << scan.error().Text();
      EXPECT_TRUE(scan->complete);
      EXPECT_EQ(scan->request.flow, "abc");
    }
  }
  // A name that is an IP literal comes back as the address.
  auto literal = ScanRequest(Hex("00" + u + "00" "01" "0050" "02" "09" "3132372e302e302e31"));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->request.destination, Ip("127.0.0.1", 80));
  // A name's length travels in one byte, so 255 is the most it can say. RequestLength refuses 256
  // already, before there is a buffer for PutRequest to fill.
  Request too_long{UuidFromText(kUserText), "", kCommandTCP,
                   network::Socksaddr::FromFqdn(std::string(256, 'a'), 1)};
  EXPECT_FALSE(RequestLength(too_long).ok());
}

// A response is a version, an addon length and that many addon bytes. "0003aabb" has 2 of its 3
// addon bytes and needs more; "0003aabbccdd" gives 2 + 3 = 5 and leaves dd as payload. A wrong
// version is refused from its first byte, without waiting for the length.
TEST(VlessCodecTest, Response) {
  std::byte out[kResponseLength];
  PutResponse(out);
  EXPECT_EQ(ToHex(out), "0000");
  struct Case {
    std::string hex;
    std::optional<size_t> length;  // nothing: more needed
    const char* error = nullptr;
  } cases[] = {
      {"", std::nullopt}, {"00", std::nullopt}, {"0000", 2}, {"0003aabb", std::nullopt},
      {"0003aabbccdd", 5}, {"01", std::nullopt, "unexpected response version: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto scan = ScanResponse(Hex(c.hex));
    if (c.error) {
      ASSERT_FALSE(scan.ok());
      EXPECT_EQ(scan.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(scan.ok());
    // Compares optionals, so a scan that wants more bytes must equal the empty length and not a
    // length of zero.
    EXPECT_EQ(*scan, c.length);
  }
}

TEST(VlessCodecTest, UuidTextForms) {
  const char* same[] = {
      "b831381d-6324-4d53-ad4f-8cda48b30811",      "B831381D-6324-4D53-AD4F-8CDA48B30811",
      "b831381d63244d53ad4f8cda48b30811",          "{b831381d-6324-4d53-ad4f-8cda48b30811}",
      "{b831381d63244d53ad4f8cda48b30811}",        "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
      "urn:uuid:b831381d63244d53ad4f8cda48b30811",
  };
  // UuidString puts every form into lower case with dashes, so one comparison covers case, dashes,
  // braces and the urn prefix.
  for (const char* text : same) EXPECT_EQ(UuidString(UuidFromText(text)), kUserText) << text;
  // Anything else is the version-5 ID of its bytes (values from Python's
  // uuid.uuid5 with the all-zero namespace).
  struct Case {
    const char* text;
    // Null where no reference value is given; such a row is still held to the two checks after the
    // comparison.
    const char* id;
  } named[] = {
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"alice", "ec61d669-fc85-586b-a097-822a49b51e7e"},
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081", nullptr},  // one digit short
      {"{b831381d-6324-4d53-ad4f-8cda48b30811", nullptr},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.text);
    std::string id = UuidString(UuidFromText(c.text));
    if (c.id) {
      EXPECT_EQ(id, c.id);
    }
    EXPECT_NE(id, kUserText);
    // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash), where a
    // UUID keeps its version. kUserText has a '4' there, so a text that was wrongly parsed as a
    // plain UUID shows up here.
    EXPECT_EQ(id[14], '5');
  }
}

TEST(VlessVisionFramingTest, FramesOpenInAnyCut) {
  Uuid user = UuidFromText(kUserText);
  // A frame is a command, a two-byte content length, a two-byte padding length, the content and
  // the padding. Only the first frame has the user ID in front. The sizes are 29, 9 and 7 bytes,
  // and the two unframed bytes make 47.
  std::string hex = std::string(kUserHex) + "00" "0005" "0003" "68656c6c6f" "000000"  // "hello", 3 padding
                    "00" "0000" "0004" "00000000"                                     // padding alone
                    "01" "0002" "0000" "6869"                                         // "hi", then the end
                    "7a7a";                                                           // unframed "zz"
  auto frames = Hex(hex);
  // The writer makes the same bytes.
  std::vector<std::byte> written(frames.size());
  std::string hello = "hello", hi = "hi";
  // The ID pointer is given for the first frame only; a second ID would be read as a frame header.
  size_t n = PutVisionFrame(written.data(), &user, kVisionContinue, std::as_bytes(std::span(hello)), 3);
  n += PutVisionFrame(written.data() + n, nullptr, kVisionContinue, {}, 4);
  n += PutVisionFrame(written.data() + n, nullptr, kVisionEnd, std::as_bytes(std::span(hi)), 0);
  // n is 45 here, so 90 digits are compared and the unframed "zz", which no frame writes, is left
  // out.
  EXPECT_EQ(ToHex(std::span(written).first(n)), hex.substr(0, 2 * n));

  // Both ends are included, so either part may be empty. A cut at 20 falls between the two bytes
  // of the first padding length, and the unpadder has to carry the half-read header over to the
  // next call.
  for (size_t cut = 0; cut <= frames.size(); ++cut) {
    SCOPED_TRACE(cut);
    VisionUnpadder unpadder(user);
    // Open works in place, so each cut needs its own copy of the frames.
    auto data = frames;
    std::string got;
    bool ended = false;
    for (auto part : {std::span(data).first(cut), std::span(data).subspan(cut)}) {
      auto opened = unpadder.Open(part);
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      // The opened content lies at the front of the part that was passed in, and `content` says
      // how much of it there is; whatever lies behind that is not data.
      got.append(reinterpret_cast<const char*>(part.data()), opened->content);
      // Either part may hold the end frame, depending on the cut, so the flag is gathered over
      // both calls.
      ended = ended || opened->ended;
      if (opened->ended) {
        EXPECT_EQ(opened->command, kVisionEnd);
      }
    }
    EXPECT_EQ(got, "hellohizz");
    EXPECT_TRUE(ended);
  }
  // A text that is no UUID still gives a valid ID, just a different one, so the first 16 bytes of
  // the frames do not match.
  VisionUnpadder other(UuidFromText("someone else"));
  auto data = frames;
  auto refused = other.Open(data);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "vision: bad user id");
}

// The random number is an argument, which makes the lengths exact. Long padding fills up to 900
// and adds the remainder: 900 - 100 + 7 = 807, and 1007 gives the same as 1007 % 500 = 7. At 8000
// bytes of content, 255 is cut to 171, for a total of 8171.
TEST(VlessVisionFramingTest, PaddingLengths) {
  struct Case {
    size_t content;
    bool long_padding;
    uint32_t random;
    uint16_t padding;
  } cases[] = {
      {100, true, 7, 807},      // handshake messages padded past 900
      {100, true, 1007, 807},   // random taken modulo 500
      {100, false, 300, 44},    // short padding modulo 256
      {1000, true, 10, 10},     // long content: short padding
      {8000, true, 255, 171},   // never past the block
      {kVisionMaxContent, false, 9, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VisionPaddingLength(c.content, c.long_padding, c.random), c.padding)
        << c.content << " " << c.long_padding << " " << c.random;
}

// A ServerHello record settling `version` (through supported_versions
// when TLS 1.3) with `suite`.
std::vector<std::byte> ServerHello(uint16_t suite, bool tls13) {
  // The letters are hex digits here: 64 of them make a 32-byte random, and after the length byte
  // 0x20 a 32-byte session ID that a reader must step over to find the suite.
  std::string body = "0303" + std::string(64, 'a') + "20" + std::string(64, 'b');
  body += ToHex(std::vector<std::byte>{std::byte(suite >> 8), std::byte(suite & 0xFF)}) + "00";
  std::string ext = tls13 ? "002b00020304" "003300240 01d0020" + std::string(64, 'c') : "ff01000100";
  // The spaces have to go before the length is taken, since they would count as digits and shift
  // the pairs Hex reads.
  ext.erase(std::remove(ext.begin(), ext.end(), ' '), ext.end());
  char len[24];
  // Lengths are filled in from the inside out, each as digits / 2. For TLS 1.3 the extensions are
  // 46 bytes, the body 70 + 2 + 46 = 118 and the handshake message, with its 4-byte header, 122
  // (007a in the record).
  std::snprintf(len, sizeof len, "%04zx", ext.size() / 2);
  body += len + ext;
  char hs[24];
  std::snprintf(hs, sizeof hs, "02%06zx", body.size() / 2);
  std::string handshake = hs + body;
  char rec[24];
  std::snprintf(rec, sizeof rec, "160303%04zx", handshake.size() / 2);
  return Hex(rec + handshake);
}

TEST(VlessVisionFramingTest, FilterCommands) {
  // Only the start of a record: its header announces 0x0200 = 512 bytes and 24 follow. The filter
  // has to recognise a client hello from that much.
  auto client_hello = Hex("160301020001000200" + std::string(40, '0'));
  auto app = Hex("1703030020" + std::string(64, 'e'));
  auto handshake = Hex("1603030010" + std::string(32, 'f'));
  auto plain = Hex("474554202f20485454502f312e310d0a");  // "GET / HTTP/1.1\r\n"
  // The direct command takes both a TLS 1.3 session with an accepted suite and an application
  // record (type 17) to write; a handshake record in the same session keeps the framing going. TLS
  // 1.2 and the ccm-8 suite end the framing without going direct. Seven plain inspections are
  // enough to spend the filter, but the row does not pin the exact number.
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> seen;  // inspected in order
    std::vector<std::byte> write;
    uint8_t command;
  } cases[] = {
      {"tls 1.3 application record", {client_hello, ServerHello(0x1301, true)}, app, kVisionDirect},
      {"tls 1.3 still in handshake", {client_hello, ServerHello(0x1301, true)}, handshake, kVisionContinue},
      {"tls 1.3 with aes-128-ccm-8", {client_hello, ServerHello(0x1305, true)}, app, kVisionEnd},
      {"tls 1.2", {client_hello, ServerHello(0xc02f, false)}, app, kVisionEnd},
      {"client hello alone", {client_hello}, app, kVisionContinue},
      {"plain, early", {plain}, plain, kVisionContinue},
      {"plain, filter spent", {plain, plain, plain, plain, plain, plain, plain}, plain, kVisionEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter remembers what it has inspected, so each case starts with a new one.
    VisionFilter filter;
    for (const auto& s : c.seen) filter.Inspect(s);
    EXPECT_EQ(filter.CommandFor(c.write), c.command);
  }
}

}  // namespace
}  // namespace quorlane::vless
