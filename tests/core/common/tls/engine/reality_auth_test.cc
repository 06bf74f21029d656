// REALITY's cryptography: the auth key, the client's block, the sealed
// session ID and the certificate proof against values computed with an
// independent implementation (Python's cryptography package: HKDF-SHA256,
// AES-256-GCM, HMAC-SHA512), and the server's inspection of hellos our
// client sealed, with each reason to refuse one.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>

#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"
#include "core/common/tls/key_share.h"
#include "core/common/tls/reality_auth.h"

namespace quorlane::tlsengine::reality {
namespace {

Bytes Hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

template <typename A>
std::string ToHex(const A& a) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : a) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(RealityAuth, MatchesIndependentValues) {
  Bytes shared(32), random(32);
  for (int i = 0; i < 32; ++i) {
    shared[i] = static_cast<uint8_t>(i);
    random[i] = static_cast<uint8_t>(0x20 + i);
  }
  const Key auth = DeriveAuthKey(shared, random);
  EXPECT_EQ(ToHex(auth), "7b5a66114b135a545cd6a012c439ae29697a0c1e7f1d65576c6cf70f2fd5493c");

  // The time source's bits 32..39 are zero until 2106; bytes 4..7 are the
  // system clock's.
  const Block block = ClientBlock(1700000000, 1700000005, ShortId{0x01, 0x23});
  EXPECT_EQ(ToHex(block), "010801006553f1050123000000000000");

  // A hello message whose session ID is sealed in place: the additional
  // data is the message with that ID zeroed, whatever it held before.
  Bytes hello = Hex(
      "010000490303202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f20"
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000213010100");
  ASSERT_FALSE(SealSessionId(auth, block, hello));
  EXPECT_EQ(ToHex(ByteSpan(hello).subspan(kSessionIdOffset, kSessionIdSize)),
            "00dfeb7595ae41a5ba49055e0320a40a9590e523453403769dacb53cbfce885f");
  Block opened{};
  ASSERT_TRUE(OpenSessionId(auth, hello, opened));
  EXPECT_EQ(opened, block);
  hello.back() ^= 1;  // any byte of the hello is sealed over
  EXPECT_FALSE(OpenSessionId(auth, hello, opened));

  EXPECT_EQ(ToHex(CertificateProof(auth, Bytes(32, 0x42))),
            "d269084b3867f74da3ac1b81859f6b2874b13d81489ff1f123c62b09c29772fd912eb35bf485e4d4e41c1218650d205d5906966ce076eb7d85bbe707909cff60");
}

// The server's X25519 key pair of RFC 7748's example (Alice).
const Bytes kServerPrivate = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kServerPublic = Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// A ClientHello of `profile` for "example.com", sealed as our client seals
// it, with `short_id` and the time stamp `unix`.
Bytes SealedHello(const HelloProfile& profile, ShortId short_id, uint32_t unix) {
  ClientConfig config;
  config.profile = &profile;
  config.server_name = "example.com";
  config.verify = [](const std::vector<Bytes>&) { return Error(); };
  config.seal_hello = [&](HelloState& state, MutableByteSpan message) -> Error {
    const KeyShare* x = nullptr;
    for (const auto& s : state.shares) {
      if (s->group() == kGroupX25519) x = s.get();
    }
    if (!x) return Error::New("nil ecdheKey");
    QL_ASSIGN_OR_RETURN(Bytes shared, x->Complete(kServerPublic));
    return SealSessionId(DeriveAuthKey(shared, state.random), ClientBlock(unix, unix, short_id), message);
  };
  Client client(std::move(config));
  if (client.Start()) return {};
  const ByteSpan out = client.Output();
  return Bytes(out.begin() + 5, out.end());  // one record
}

TEST(RealityAuth, ServerInspection) {
  const uint32_t now = 1700000000;
  ServerKeys keys;
  std::copy(kServerPrivate.begin(), kServerPrivate.end(), keys.private_key.begin());
  keys.server_names = {"example.com"};
  keys.short_ids = {ShortId{0xab, 0xcd}};
  keys.max_time_difference_ms = 60000;

  struct Case {
    const char* name;
    ShortId short_id;
    int64_t clock_offset_s;  // the client's clock against the server's
    void (*edit)(ServerKeys&, Bytes&);
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"Accepted", {0xab, 0xcd}, 0, nullptr, ""},
      {"ClockWithinTheWindow", {0xab, 0xcd}, -59, nullptr, ""},
      {"ClockTwoMinutesBehind", {0xab, 0xcd}, -120, nullptr, "time stamp out of range"},
      {"ClockTwoMinutesAhead", {0xab, 0xcd}, 120, nullptr, "time stamp out of range"},
      {"AnyClockWithoutWindow", {0xab, 0xcd}, 86400,
       [](ServerKeys& k, Bytes&) { k.max_time_difference_ms = 0; }, ""},
      {"UnknownShortId", {0x01}, 0, nullptr, "short ID not accepted"},
      {"ZeroShortIdNeedsAnEmptyList", {}, 0, [](ServerKeys& k, Bytes&) { k.short_ids.clear(); }, ""},
      {"WrongPrivateKey", {0xab, 0xcd}, 0, [](ServerKeys& k, Bytes&) { k.private_key[5] ^= 1; },
       "session ID does not open"},
      {"OtherServerName", {0xab, 0xcd}, 0, [](ServerKeys& k, Bytes&) { k.server_names = {"other.example"}; },
       "server name not accepted"},
      {"NameWhereNoneIsAccepted", {0xab, 0xcd}, 0, [](ServerKeys& k, Bytes&) { k.server_names = {""}; },
       "server name not accepted"},
      {"HelloChangedAfterSealing", {0xab, 0xcd}, 0, [](ServerKeys&, Bytes& h) { h[h.size() - 3] ^= 1; },
       "session ID does not open"},
      {"NotAHello", {0xab, 0xcd}, 0, [](ServerKeys&, Bytes& h) { h[0] = 2; }, "not a ClientHello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerKeys k = keys;
    Bytes hello = SealedHello(Firefox120(), c.short_id, static_cast<uint32_t>(now + c.clock_offset_s));
    ASSERT_FALSE(hello.empty());
    if (c.edit) c.edit(k, hello);
    auto got = InspectClientHello(hello, k, int64_t{now} * 1000);
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->short_id, c.short_id);
      EXPECT_EQ(got->version, (std::array<uint8_t, 3>{1, 8, 1}));
    }
  }
}

TEST(RealityAuth, ServerReadsTheHybridShareWhenAlone) {
  // A hello that carries X25519 only inside X25519MLKEM768: its last 32
  // bytes are the X25519 share.
  HelloProfile profile = Chrome133();
  for (auto& ext : profile.extensions) {
    if (ext.kind == Ext::kKeyShare) std::erase(ext.values, kGroupX25519);
  }
  ClientConfig config;
  config.profile = &profile;
  config.server_name = "example.com";
  config.verify = [](const std::vector<Bytes>&) { return Error(); };
  config.seal_hello = [&](HelloState& state, MutableByteSpan message) -> Error {
    const ByteSpan hybrid = state.shares.front()->public_share();
    // The client's X25519 half of the hybrid is not exposed: seal with a
    // share of our own put in its place.
    QL_ASSIGN_OR_RETURN(auto mine, KeyShare::Generate(kGroupX25519));
    QL_ASSIGN_OR_RETURN(Bytes shared, mine->Complete(kServerPublic));
    const size_t at = static_cast<size_t>(std::search(message.begin(), message.end(), hybrid.begin(), hybrid.end()) -
                                          message.begin()) + hybrid.size() - 32;
    std::copy(mine->public_share().begin(), mine->public_share().end(), message.begin() + at);
    return SealSessionId(DeriveAuthKey(shared, state.random), ClientBlock(1, 1, ShortId{}), message);
  };
  Client client(std::move(config));
  ASSERT_FALSE(client.Start());
  const ByteSpan out = client.Output();
  ServerKeys keys;
  std::copy(kServerPrivate.begin(), kServerPrivate.end(), keys.private_key.begin());
  keys.server_names = {"example.com"};
  auto got = InspectClientHello(Bytes(out.begin() + 5, out.end()), keys, 0);
  EXPECT_TRUE(got.ok()) << got.error().Text();
}

}  // namespace
}  // namespace quorlane::tlsengine::reality
