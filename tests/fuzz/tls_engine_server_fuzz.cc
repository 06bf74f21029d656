// The TLS engine's client over arbitrary server messages.
//
// The first byte chooses the stage. Even: the rest is fed as the server's
// raw bytes (records, the ServerHello parser, alerts, the compatibility
// CCS). Odd: the target answers the client's hello with a valid ServerHello
// of a fixed X25519 key, then seals each length-prefixed chunk of the rest
// as a protected handshake record under the server's handshake key, so
// EncryptedExtensions, Certificate, CompressedCertificate (and its three
// decompressors), CertificateVerify and Finished are all reached. Every
// input is also cut at a point the second byte chooses, to cross reads.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"
#include "core/common/tls/key_share.h"

namespace {

using namespace quorlane::tlsengine;

const uint8_t kServerPrivate[32] = {0x5a, 0xa9, 0x3e, 0xa1, 0x8f, 0x4c, 0x5e, 0x4a, 0x39, 0x85, 0x6f,
                                    0x57, 0x3a, 0xf4, 0xec, 0x15, 0x03, 0xba, 0xd0, 0xd5, 0xcd, 0xab,
                                    0xaf, 0xfc, 0x26, 0xc1, 0xab, 0x4c, 0x36, 0x1f, 0x86, 0xc8};

// A ClientHello's X25519 share and session id.
bool ReadHello(ByteSpan msg, Bytes& share, Bytes& sid) {
  Reader r(msg);
  r.U8();
  Reader b = r.Sub(3);
  b.U16();
  b.Take(32);
  const ByteSpan s = b.Vector(1);
  sid.assign(s.begin(), s.end());
  b.Sub(2);
  b.Vector(1);
  Reader exts = b.Sub(2);
  while (exts.ok() && !exts.empty()) {
    const uint16_t t = exts.U16();
    Reader e = exts.Sub(2);
    if (t != 51) continue;
    Reader list = e.Sub(2);
    while (list.ok() && !list.empty()) {
      const uint16_t g = list.U16();
      const ByteSpan ke = list.Vector(2);
      if (g == kGroupX25519) share.assign(ke.begin(), ke.end());
    }
  }
  return exts.ok() && share.size() == 32;
}

void FeedCut(Client& c, ByteSpan in, size_t cut) {
  cut = in.empty() ? 0 : cut % (in.size() + 1);
  if (c.Feed(in.first(cut))) return;
  (void)c.Feed(in.subspan(cut));
  uint8_t buf[1024];
  (void)c.Read(MutableByteSpan(buf, sizeof buf));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t cut = data[1];
  ByteSpan rest(data + 2, size - 2);
  ClientConfig config{&Chrome133(), "example.com", {}, [](const std::vector<Bytes>&) { return quorlane::Error(); }, {}, {}};
  if (mode & 4) {
    // A client certificate, so a CertificateRequest's schemes are weighed.
    static const std::shared_ptr<EVP_PKEY> client_key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kServerPrivate, 32), EVP_PKEY_free);
    config.client_chain = {Bytes{0x30, 0x00}};
    config.client_key = client_key;
  }
  Client client(std::move(config));
  if (client.Start()) return 0;
  if (mode % 2 == 0) {
    FeedCut(client, rest, cut);
    return 0;
  }
  const ByteSpan out = client.Output();
  const ByteSpan hello = out.subspan(5);
  Bytes client_share, sid;
  if (!ReadHello(hello, client_share, sid)) return 0;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kServerPrivate, 32);
  auto shared = Ecdh(key, kGroupX25519, client_share);
  size_t len = 32;
  uint8_t server_public[32];
  EVP_PKEY_get_raw_public_key(key, server_public, &len);
  EVP_PKEY_free(key);
  if (!shared.ok()) return 0;

  Bytes sh;
  Writer w(sh);
  w.U8(2);
  const size_t m = w.Begin(3);
  w.U16(0x0303);
  w.Zeros(32);
  const size_t s = w.Begin(1);
  w.Put(sid);
  w.End(s);
  w.U16(kTlsAes128GcmSha256);
  w.U8(0);
  const size_t e = w.Begin(2);
  w.U16(43);
  w.U16(2);
  w.U16(0x0304);
  w.U16(51);
  w.U16(36);
  w.U16(kGroupX25519);
  w.U16(32);
  w.Put(ByteSpan(server_public, 32));
  w.End(e);
  w.End(m);

  Transcript t;
  t.Update(hello);
  t.Update(sh);
  t.Start(HashId::kSha256);
  KeySchedule ks(HashId::kSha256);
  ks.AddSharedSecret(*shared);
  const Secret s_hs = ks.Derive("s hs traffic", t.Current());
  RecordCipher seal;
  seal.SetKey(RecordCipher::Version::kTls13, Aead::kAes128Gcm, DeriveTrafficKey(HashId::kSha256, Aead::kAes128Gcm, s_hs));

  Bytes stream = {22, 3, 3, static_cast<uint8_t>(sh.size() >> 8), static_cast<uint8_t>(sh.size())};
  stream.insert(stream.end(), sh.begin(), sh.end());
  // Chunks: a two-byte length, then that many bytes of handshake data.
  Reader r(rest);
  while (r.ok() && !r.empty()) {
    const size_t n = r.U16() % (kMaxPlaintext + 1);
    const ByteSpan chunk = r.Take(std::min(n, r.remaining()));
    Bytes rec(seal.prefix() + chunk.size() + seal.suffix(0));
    if (!chunk.empty()) std::memcpy(rec.data() + seal.prefix(), chunk.data(), chunk.size());
    const size_t sealed = seal.Seal(ContentType::kHandshake, rec, chunk.size());
    if (sealed == 0) break;
    stream.insert(stream.end(), rec.begin(), rec.begin() + sealed);
  }
  FeedCut(client, stream, cut * 37);
  return 0;
}
