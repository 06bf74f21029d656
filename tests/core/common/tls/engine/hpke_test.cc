// HPKE base mode against the published known-answer vectors (every suite
// of the file whose KEM and AEAD we offer), a round trip over every
// combination we offer with forged input refused, and the keys and
// encapsulations that must be turned away.
#include "core/common/tls/hpke.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/core/common/tls/engine/vectors.h"

namespace quorlane::tlsengine::hpke {
namespace {

using testing::FromHex;
using testing::ReadFile;
using testing::ToHex;
using testing::VectorPath;

// Published HPKE vectors are parsed into Vector records, and each suite the code supports is
// replayed from key derivation through setup, sealing, opening and export. ReadVectors fills the
// setup fields, encryptions and exports; the first test feeds them to a sender and a receiver that
// must agree with the file and with each other. Two further tests need no file: one round-trips
// fresh keys over the kem, kdf and aead combinations, the other feeds in malformed keys and
// encapsulations. Contexts count messages, so a sender and its receiver must handle them in the
// same order.
struct Encryption {
  uint64_t seq = 0;
  Bytes pt, aad, nonce, ct;
};
struct Export {
  Bytes context;
  size_t length = 0;
  Bytes value;
};
// One suite of the file. Hex and Num look names up with at(), which throws when the name is
// absent, so a missing field fails the test instead of passing as an empty value. Num reads
// decimal text: "32" gives 32.
struct Vector {
  std::string title;
  std::map<std::string, std::string> fields;  // setup values, as hex or decimal text
  std::vector<Encryption> encryptions;
  std::vector<Export> exports;
  Bytes Hex(const std::string& k) const { return FromHex(fields.at(k)); }
  unsigned Num(const std::string& k) const { return static_cast<unsigned>(std::stoul(fields.at(k))); }
};

// The vector file: a "## " title per suite, then "name: value" lines whose
// long hex values run on over the next lines. The encryptions and exports
// repeat their names once per entry.
std::vector<Vector> ReadVectors() {
  std::vector<Vector> out;
  std::istringstream in(ReadFile(VectorPath("hpke-base.txt")));
  std::string line, name;
  // Points at the value that a line without a colon would extend. It refers into a map node, and
  // adding other names to a std::map does not move existing nodes.
  std::string* value = nullptr;
  enum { kSetup, kEncryptions, kExports } part = kSetup;
  std::map<std::string, std::string> entry;
  // Turns the collected entry into an Encryption or Export and empties it for the next one. With
  // nothing collected it returns at once, so several blank lines in a row add nothing.
  auto flush = [&] {
    if (out.empty() || entry.empty()) return;
    // An entry counts only once its result field is there, ct here and exported_value below. Other
    // names are read with operator[], so an absent aad simply becomes empty bytes.
    if (part == kEncryptions && entry.count("ct")) {
      out.back().encryptions.push_back({std::stoull(entry["sequence number"]), FromHex(entry["pt"]),
                                        FromHex(entry["aad"]), FromHex(entry["nonce"]), FromHex(entry["ct"])});
    } else if (part == kExports && entry.count("exported_value")) {
      out.back().exports.push_back(
          {FromHex(entry["exporter_context"]), std::stoul(entry["L"]), FromHex(entry["exported_value"])});
    }
    entry.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      flush();
      out.push_back({line.substr(3), {}, {}, {}});
      part = kSetup;
      continue;
    }
    if (line.rfind("#### Encryptions", 0) == 0 || line.rfind("#### Exported", 0) == 0) {
      // Flush runs before part changes, because the pending entry must be stored under the kind it
      // was read as.
      flush();
      part = line.find("Encryptions") != std::string::npos ? kEncryptions : kExports;
      continue;
    }
    if (line.empty() || line.rfind("~~~", 0) == 0) {
      // A blank line closes an entry, while a fence line only ends the running value. Either way,
      // a later line without a colon is not glued to an old value.
      if (line.empty()) flush();
      value = nullptr;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (value) *value += line;  // a continued hex value
      continue;
    }
    name = line.substr(0, colon);
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    // Setup values go straight into the newest suite, while list values wait in entry until flush.
    // The line "kem_id: 32" in the setup part becomes fields["kem_id"] = "32".
    auto& target = part == kSetup ? out.back().fields : entry;
    target[name] = v;
    value = &target[name];
  }
  // The last entry may have no blank line or heading after it to trigger a flush.
  flush();
  return out;
}

TEST(Hpke, PublishedVectors) {
  const auto vectors = ReadVectors();
  ASSERT_FALSE(vectors.empty()) << "vector file missing";
  // Skipped suites leave no failure behind, so the ones really replayed are counted and compared
  // at the end. A parser or filter that dropped suites would otherwise go unnoticed.
  int checked = 0;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.title);
    const Suite suite{static_cast<uint16_t>(v.Num("kem_id")), static_cast<uint16_t>(v.Num("kdf_id")),
                      static_cast<uint16_t>(v.Num("aead_id"))};
    if (!SupportedKem(suite.kem) || !SupportedAead(suite.aead)) continue;
    ASSERT_EQ(v.Num("mode"), 0u);
    ++checked;

    auto recipient = KeyPair::Derive(suite.kem, v.Hex("ikmR"));
    ASSERT_TRUE(recipient.ok()) << recipient.error().Text();
    EXPECT_EQ(ToHex((*recipient)->private_key()), ToHex(v.Hex("skRm")));
    EXPECT_EQ(ToHex((*recipient)->public_key()), ToHex(v.Hex("pkRm")));
    auto ephemeral = KeyPair::Derive(suite.kem, v.Hex("ikmE"));
    ASSERT_TRUE(ephemeral.ok());
    EXPECT_EQ(ToHex((*ephemeral)->private_key()), ToHex(v.Hex("skEm")));
    // A private key read back gives the same public key.
    auto reread = KeyPair::FromPrivate(suite.kem, v.Hex("skRm"));
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(ToHex((*reread)->public_key()), ToHex(v.Hex("pkRm")));

    // The ephemeral key is normally random. Passing the one derived from ikmE makes enc and
    // everything after it reproducible, so they can be compared with the file.
    auto sender = SetupBaseS(suite, v.Hex("pkRm"), v.Hex("info"), ephemeral->get());
    ASSERT_TRUE(sender.ok()) << sender.error().Text();
    EXPECT_EQ(ToHex(sender->enc), ToHex(v.Hex("enc")));
    // The receiver uses the key read back from skRm, so FromPrivate is tested in a real key
    // agreement and not only by its public half.
    auto receiver = SetupBaseR(suite, sender->enc, **reread, v.Hex("info"));
    ASSERT_TRUE(receiver.ok()) << receiver.error().Text();
    for (const Context* c : {&sender->context, &*receiver}) {
      EXPECT_EQ(ToHex(c->key()), ToHex(v.Hex("key")));
      EXPECT_EQ(ToHex(c->base_nonce()), ToHex(v.Hex("base_nonce")));
      EXPECT_EQ(ToHex(c->exporter_secret()), ToHex(v.Hex("exporter_secret")));
    }

    // The listed encryptions sit at sequence numbers with gaps: every
    // message in between is sealed and opened too.
    ASSERT_FALSE(v.encryptions.empty());
    const Encryption* next = v.encryptions.data();
    const Encryption* end = next + v.encryptions.size();
    // Each pass uses up one sequence number on both sides, but only listed numbers are compared
    // with the file. If the list went from 2 to 4, pass 3 would seal entry 4's plaintext just to
    // advance the counters, and pass 4 would seal it again and compare. Entries must therefore be
    // in rising order.
    for (uint64_t seq = 0; next != end; ++seq) {
      Bytes ct, pt;
      // Seal and Open return a value that tests true on failure, hence ASSERT_FALSE for success.
      ASSERT_FALSE(sender->context.Seal(next->aad, next->pt, ct));
      ASSERT_FALSE(receiver->Open(next->aad, ct, pt));
      EXPECT_EQ(pt, next->pt);
      if (seq == next->seq) {
        EXPECT_EQ(ToHex(ct), ToHex(next->ct)) << "sequence " << seq;
        ++next;
      }
    }
    // Exports depend on the exporter secret and not on the message counter, so they still match
    // after all the messages above.
    for (const Export& e : v.exports) {
      auto a = sender->context.Export(e.context, e.length);
      auto b = receiver->Export(e.context, e.length);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(ToHex(*a), ToHex(e.value));
      EXPECT_EQ(ToHex(*b), ToHex(e.value));
    }
  }
  // X25519 and P-256 with AES-128-GCM, ChaCha20-Poly1305 and HKDF-SHA512.
  EXPECT_EQ(checked, 5);
}

TEST(Hpke, EverySuiteRoundTripsAndRefusesForgeries) {
  for (uint16_t kem : {kKemX25519Sha256, kKemP256Sha256}) {
    for (uint16_t kdf : {kKdfSha256, kKdfSha384, kKdfSha512}) {
      for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
        SCOPED_TRACE(std::to_string(kem) + "/" + std::to_string(kdf) + "/" + std::to_string(aead));
        const Suite suite{kem, kdf, aead};
        auto recipient = KeyPair::Generate(kem);
        ASSERT_TRUE(recipient.ok());
        const Bytes info = {'e', 'c', 'h'};
        auto sender = SetupBaseS(suite, (*recipient)->public_key(), info);
        ASSERT_TRUE(sender.ok()) << sender.error().Text();
        EXPECT_EQ(sender->enc.size(), EncSize(kem));
        auto receiver = SetupBaseR(suite, sender->enc, **recipient, info);
        ASSERT_TRUE(receiver.ok());
        EXPECT_EQ(sender->context.key().size(), AeadKeySize(aead));

        const Bytes aad = {1, 2, 3}, pt = {'h', 'e', 'l', 'l', 'o'};
        Bytes ct, out;
        ASSERT_FALSE(sender->context.Seal(aad, pt, ct));
        ASSERT_EQ(ct.size(), pt.size() + kTagSize);
        Bytes forged = ct;
        // One flipped ciphertext bit, then a missing aad, then input one byte shorter than a tag:
        // each must fail, and out must still be empty after all three.
        forged[0] ^= 1;
        EXPECT_TRUE(receiver->Open(aad, forged, out));
        EXPECT_TRUE(receiver->Open({}, ct, out));
        EXPECT_TRUE(receiver->Open(aad, ByteSpan(ct).first(kTagSize - 1), out));
        EXPECT_TRUE(out.empty());
        // The failures did not move the sequence, so the real one opens.
        EXPECT_EQ(receiver->sequence(), 0u);
        ASSERT_FALSE(receiver->Open(aad, ct, out));
        EXPECT_EQ(out, pt);

        // Another info gives another key: the recipient cannot open.
        auto other = SetupBaseR(suite, sender->enc, **recipient, Bytes{'x'});
        ASSERT_TRUE(other.ok());
        Bytes none;
        EXPECT_TRUE(other->Open(aad, ct, none));
      }
    }
  }
}

TEST(Hpke, RefusesBadKeysAndEncapsulations) {
  const Bytes zeros32(32, 0);
  // The order of the P-256 group. Valid private keys run from 1 to order-1, so the cases below
  // test both ends of that range.
  const Bytes order = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes below_order = order;
  // The last byte goes from 0x51 to 0x50, so no borrow into the other bytes is needed.
  below_order.back() -= 1;
  struct KeyCase {
    const char* name;
    uint16_t kem;
    Bytes key;
    bool ok;
  } keys[] = {
      {"P-256 zero", kKemP256Sha256, zeros32, false},
      {"P-256 order", kKemP256Sha256, order, false},
      {"P-256 order-1", kKemP256Sha256, below_order, true},
      {"X25519 short", kKemX25519Sha256, Bytes(31, 7), false},
      {"P-256 long", kKemP256Sha256, Bytes(33, 7), false},
      {"unknown KEM", 0x0021, Bytes(56, 7), false},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(KeyPair::FromPrivate(c.kem, c.key).ok(), c.ok) << c.name;
  }

  auto x = KeyPair::Generate(kKemX25519Sha256);
  auto p = KeyPair::Generate(kKemP256Sha256);
  ASSERT_TRUE(x.ok() && p.ok());
  const ByteSpan p_public = (*p)->public_key();
  Bytes off_curve(p_public.begin(), p_public.end());
  // An uncompressed point is the byte 4, then 32 bytes of X and 32 of Y, so index 64 is the last
  // byte of Y. Length and format stay right, leaving only the curve check to refuse it.
  off_curve[64] ^= 1;
  Bytes compressed(p_public.begin(), p_public.end());
  // Only the format byte changes and the length stays 65, so a check on size alone would let this
  // through.
  compressed[0] = 2;
  struct EncCase {
    const char* name;
    uint16_t kem;
    Bytes enc;
  } encs[] = {
      {"X25519 low order point", kKemX25519Sha256, zeros32},
      {"X25519 short", kKemX25519Sha256, Bytes(31, 9)},
      {"P-256 off the curve", kKemP256Sha256, off_curve},
      {"P-256 not uncompressed", kKemP256Sha256, compressed},
      {"P-256 short", kKemP256Sha256, Bytes(64, 4)},
  };
  for (const auto& c : encs) {
    // The recipient key belongs to the case's own KEM, so a mismatched key cannot be the reason
    // for the refusal.
    const KeyPair& recipient = c.kem == kKemX25519Sha256 ? **x : **p;
    EXPECT_FALSE(SetupBaseR({c.kem, kKdfSha256, kAeadAes128Gcm}, c.enc, recipient, {}).ok()) << c.name;
    // The same bytes serve as the recipient's public key here, so the sending side has to refuse
    // them too.
    EXPECT_FALSE(SetupBaseS({c.kem, kKdfSha256, kAeadAes128Gcm}, c.enc, {}).ok()) << c.name;
  }
  // The public key is good in both calls, which leaves the kdf or aead id as the only thing to
  // refuse.
  EXPECT_FALSE(SetupBaseS({kKemX25519Sha256, 9, kAeadAes128Gcm}, (*x)->public_key(), {}).ok());
  EXPECT_FALSE(SetupBaseS({kKemX25519Sha256, kKdfSha256, 0xffff}, (*x)->public_key(), {}).ok());
}

}  // namespace
}  // namespace quorlane::tlsengine::hpke
