// The TLS 1.3 key schedule and record protection replayed over the
// published example handshakes: every secret, key and Finished value the
// client derives, and every record it seals or opens, must be the
// document's bytes. The HelloRetryRequest example checks the transcript's
// message_hash replacement.
#include "core/common/tls/key_schedule.h"

#include <gtest/gtest.h>

#include "core/common/tls/key_share.h"
#include "core/common/tls/record.h"
#include "tests/core/common/tls/engine/vectors.h"

namespace quorlane::tlsengine {
namespace {

using testing::ToHex;
using testing::Traces;

// A client's side of the published TLS 1.3 handshakes is recomputed step by step and compared with
// the recorded bytes. Inputs and expected values come from Traces, looked up by section, step and
// label. Messages go into a Transcript whose current hash feeds KeySchedule, the derived secrets
// become traffic keys, and CheckRecord seals and opens records with them. Order matters
// throughout: each secret is bound to the transcript at one exact point, and the schedule moves
// from early to handshake to master secret.
constexpr const char* kSimple = "3.  Simple 1-RTT Handshake";
constexpr const char* kRetry = "5.  HelloRetryRequest";

class KeyScheduleTraceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing file gives one clear
  // message.
  void SetUp() override { ASSERT_TRUE(traces_.loaded()) << "missing vectors/tls13-traces.txt"; }
  // Fetches one recorded value; skip passes over that many earlier matches when a step occurs more
  // than once. An empty result is reported with its step and label, but the test carries on.
  Bytes V(const char* section, const std::string& step, const std::string& label, int skip = 0) {
    Bytes v = traces_.Value(section, step, label, skip);
    EXPECT_FALSE(v.empty()) << step << " / " << label;
    return v;
  }
  static std::string Hex(const Secret& s) { return ToHex(s.span()); }

  // The body of a handshake message: its 4-byte header off.
  static Bytes Body(const Bytes& message) { return Bytes(message.begin() + 4, message.end()); }

  // Seals `payload` with `key` at sequence `seq` and checks the record,
  // then opens the record back.
  static void CheckRecord(const TrafficKey& key, uint64_t seq, ContentType type, const Bytes& payload,
                          const Bytes& record) {
    // Two separate ciphers share the key, and each keeps its own sequence count. A fatal assertion
    // in this helper leaves only the helper, so the calling test goes on.
    RecordCipher seal, open;
    seal.SetKey(RecordCipher::Version::kTls13, Aead::kAes128Gcm, key);
    open.SetKey(RecordCipher::Version::kTls13, Aead::kAes128Gcm, key);
    // Sealing works in place: the payload sits after prefix() bytes, with room behind it for what
    // sealing adds. Seal returns the length of the finished record, to which buf is then cut.
    Bytes buf(seal.prefix() + payload.size() + seal.suffix(0));
    std::copy(payload.begin(), payload.end(), buf.begin() + seal.prefix());
    // The nonce depends on the sequence number, so seq must be reached before the real record. For
    // seq 2, two one-byte records are sealed and opened first; their content does not affect later
    // records.
    for (uint64_t i = 0; i < seq; ++i) {
      // Advance both sides over the records sent before this one.
      Bytes scratch(seal.prefix() + 1 + seal.suffix(0));
      const size_t n = seal.Seal(ContentType::kHandshake, scratch, 1);
      scratch.resize(n);
      ASSERT_TRUE(open.Open(scratch).ok);
    }
    const size_t n = seal.Seal(type, buf, payload.size());
    buf.resize(n);
    EXPECT_EQ(ToHex(buf), ToHex(record));
    const Opened o = open.Open(buf);
    ASSERT_TRUE(o.ok);
    // In TLS 1.3 the outer header of a protected record says application data, and the real type
    // is encrypted with the payload. This checks that Open recovers it.
    EXPECT_EQ(o.type, type);
    EXPECT_EQ(ToHex(o.plaintext), ToHex(payload));
  }

  Traces traces_;
};

TEST_F(KeyScheduleTraceTest, SimpleHandshakeFromTheClientSide) {
  const HashId h = HashId::kSha256;
  // The shared secret: our X25519 over the document's keys.
  const Bytes client_private = V(kSimple, "{client}  create an ephemeral x25519", "private key");
  const Bytes server_public = V(kSimple, "{server}  create an ephemeral x25519", "public key");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, client_private.data(), client_private.size());
  ASSERT_NE(key, nullptr);
  Result<Bytes> shared = Ecdh(key, kGroupX25519, server_public);
  // Released before the assertion on the result, which would otherwise return early and leak the
  // key.
  EVP_PKEY_free(key);
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  EXPECT_EQ(ToHex(*shared), ToHex(V(kSimple, "{server}  extract secret \"handshake\"", "IKM")));

  // No pre-shared key is involved, so the schedule already holds the early secret once
  // constructed.
  KeySchedule ks(h);
  EXPECT_EQ(Hex(ks.secret()), ToHex(V(kSimple, "{server}  extract secret \"early\"", "secret")));

  Transcript transcript;
  // Both hellos are added before Start names the hash, so the transcript has to hold them until
  // then.
  transcript.Update(V(kSimple, "{client}  construct a ClientHello", "ClientHello"));
  transcript.Update(V(kSimple, "{server}  construct a ServerHello", "ServerHello"));
  transcript.Start(h);  // the suite is known once the ServerHello is read
  ks.AddSharedSecret(*shared);
  EXPECT_EQ(Hex(ks.secret()), ToHex(V(kSimple, "{server}  extract secret \"handshake\"", "secret")));
  // Covers exactly ClientHello and ServerHello, the range both handshake traffic secrets are bound
  // to. It must be taken before the next Update.
  const Secret hello_hash = transcript.Current();
  // Derive takes the label without the "tls13 " prefix that appears in the document's step names.
  const Secret c_hs = ks.Derive("c hs traffic", hello_hash);
  const Secret s_hs = ks.Derive("s hs traffic", hello_hash);
  EXPECT_EQ(Hex(c_hs), ToHex(V(kSimple, "{server}  derive secret \"tls13 c hs traffic\"", "expanded")));
  EXPECT_EQ(Hex(s_hs), ToHex(V(kSimple, "{server}  derive secret \"tls13 s hs traffic\"", "expanded")));

  const TrafficKey s_hs_key = DeriveTrafficKey(h, Aead::kAes128Gcm, s_hs);
  EXPECT_EQ(ToHex(s_hs_key.key_span()),
            ToHex(V(kSimple, "{server}  derive write traffic keys for handshake", "key expanded")));
  EXPECT_EQ(ToHex(s_hs_key.iv), ToHex(V(kSimple, "{server}  derive write traffic keys for handshake", "iv expanded")));

  // The server's encrypted flight, opened as the client reads it.
  const Bytes ee = V(kSimple, "{server}  construct a EncryptedExtensions", "EncryptedExtensions");
  const Bytes cert = V(kSimple, "{server}  construct a Certificate handshake", "Certificate");
  const Bytes cv = V(kSimple, "{server}  construct a CertificateVerify", "CertificateVerify");
  const Bytes server_fin = V(kSimple, "{server}  construct a Finished", "Finished");
  // The trailing 1 picks the second record of this step. The ServerHello before it travels
  // unencrypted, so this flight is sequence 0 under the server's handshake key.
  CheckRecord(s_hs_key, 0, ContentType::kHandshake, V(kSimple, "{server}  send handshake record:", "payload", 1),
              V(kSimple, "{server}  send handshake record:", "complete record", 1));

  // The server's Finished covers the messages up to CertificateVerify but not itself, so it joins
  // the transcript only after its value has been checked.
  for (const Bytes* m : {&ee, &cert, &cv}) transcript.Update(*m);
  EXPECT_EQ(Hex(FinishedVerifyData(h, s_hs, transcript.Current())), ToHex(Body(server_fin)));
  transcript.Update(server_fin);

  // Replaces the handshake secret as the base for Derive. Both handshake traffic secrets were
  // taken earlier; c_hs is still needed for the client's Finished.
  ks.AddMaster();
  EXPECT_EQ(Hex(ks.secret()), ToHex(V(kSimple, "{server}  extract secret \"master\"", "secret")));
  // The hash up to the server's Finished. It serves both application secrets, the exporter secret
  // and the client's Finished, which follows directly because the client sends no certificate
  // here.
  const Secret server_done = transcript.Current();
  const Secret c_ap = ks.Derive("c ap traffic", server_done);
  const Secret s_ap = ks.Derive("s ap traffic", server_done);
  EXPECT_EQ(Hex(c_ap), ToHex(V(kSimple, "{server}  derive secret \"tls13 c ap traffic\"", "expanded")));
  EXPECT_EQ(Hex(s_ap), ToHex(V(kSimple, "{server}  derive secret \"tls13 s ap traffic\"", "expanded")));
  EXPECT_EQ(Hex(ks.Derive("exp master", server_done)),
            ToHex(V(kSimple, "{server}  derive secret \"tls13 exp master\"", "expanded")));

  // The client's Finished and its record under the client handshake key.
  const Bytes client_fin = V(kSimple, "{client}  construct a Finished", "Finished");
  EXPECT_EQ(Hex(FinishedVerifyData(h, c_hs, server_done)), ToHex(Body(client_fin)));
  const TrafficKey c_hs_key = DeriveTrafficKey(h, Aead::kAes128Gcm, c_hs);
  CheckRecord(c_hs_key, 0, ContentType::kHandshake, client_fin,
              V(kSimple, "{client}  send handshake record:", "complete record", 1));
  // The resumption secret also covers the client's Finished, so this update has to come before the
  // derivation.
  transcript.Update(client_fin);
  EXPECT_EQ(Hex(ks.Derive("res master", transcript.Current())),
            ToHex(V(kSimple, "{client}  derive secret \"tls13 res master\"", "expanded")));

  // Application data and alerts: the client's first records, the server's
  // after its NewSessionTicket.
  const TrafficKey c_ap_key = DeriveTrafficKey(h, Aead::kAes128Gcm, c_ap);
  const TrafficKey s_ap_key = DeriveTrafficKey(h, Aead::kAes128Gcm, s_ap);
  CheckRecord(c_ap_key, 0, ContentType::kApplicationData,
              V(kSimple, "{client}  send application_data record:", "payload"),
              V(kSimple, "{client}  send application_data record:", "complete record"));
  // The ticket used sequence 0 under this key, so the data is 1 and the alert below is 2. The
  // client sent no ticket, so its data is 0 and its alert 1.
  CheckRecord(s_ap_key, 1, ContentType::kApplicationData,
              V(kSimple, "{server}  send application_data record:", "payload"),
              V(kSimple, "{server}  send application_data record:", "complete record"));
  CheckRecord(c_ap_key, 1, ContentType::kAlert, V(kSimple, "{client}  send alert record:", "payload"),
              V(kSimple, "{client}  send alert record:", "complete record"));
  CheckRecord(s_ap_key, 2, ContentType::kAlert, V(kSimple, "{server}  send alert record:", "payload"),
              V(kSimple, "{server}  send alert record:", "complete record"));
}

TEST_F(KeyScheduleTraceTest, HelloRetryRequestHashesTheFirstHelloAsMessageHash) {
  const HashId h = HashId::kSha256;
  Transcript transcript;
  transcript.Update(V(kRetry, "{client}  construct a ClientHello", "ClientHello"));
  // The first ClientHello can only be replaced by its hash once the hash function is known, so
  // Start comes first.
  transcript.Start(h);  // the HelloRetryRequest names the suite
  // What remains of the first hello is a 4-byte handshake header and its SHA-256 hash, 36 bytes in
  // all. It has to happen before the retry request is added, or that message would be hashed away
  // too.
  transcript.ReplaceWithMessageHash();
  // A HelloRetryRequest has the form of a ServerHello, so the document lists it under that name.
  // The real ServerHello is the second match, fetched below with skip 1.
  transcript.Update(V(kRetry, "{server}  construct a ServerHello", "ServerHello"));
  transcript.Update(V(kRetry, "{client}  construct a ClientHello", "ClientHello", 1));
  transcript.Update(V(kRetry, "{server}  construct a ServerHello", "ServerHello", 1));
  KeySchedule ks(h);
  // The shared secret comes from the document, since this test is about the transcript and not the
  // key exchange.
  ks.AddSharedSecret(V(kRetry, "{server}  extract secret \"handshake\"", "IKM"));
  const Secret hello_hash = transcript.Current();
  EXPECT_EQ(Hex(ks.Derive("c hs traffic", hello_hash)),
            ToHex(V(kRetry, "{server}  derive secret \"tls13 c hs traffic\"", "expanded")));
  EXPECT_EQ(Hex(ks.Derive("s hs traffic", hello_hash)),
            ToHex(V(kRetry, "{server}  derive secret \"tls13 s hs traffic\"", "expanded")));
}

}  // namespace
}  // namespace quorlane::tlsengine
