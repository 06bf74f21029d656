// The server's reading of Encrypted Client Hello: the outer extension, the
// rebuilding of an inner hello from its encoded form and the outer hello,
// and a whole server fed hellos whose payload really is sealed to its key,
// so the decrypted inner hello (fuzzed) goes through the handshake.
//
// The first byte chooses the stage; the rest is its input. A fourth stage
// is an inbound's gathering of the hello from the client's first bytes and
// its choice between the engine and OpenSSL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/common/tls/ech_server.h"
#include "core/common/tls/hpke.h"
#include "core/common/tls/server.h"
#include "core/transport/tls/ech_server_conn.h"
#include "core/transport/tls/hello_collector.h"

namespace {

using namespace quorlane::tlsengine;

struct Fixture {
  std::shared_ptr<const EchServerKeySet> keys;
  EchConfig config;
  Bytes outer;  // an outer hello whose extensions an inner one may name
  Fixture() {
    const Bytes ikm(32, 7);
    auto pair = hpke::KeyPair::Derive(hpke::kKemX25519Sha256, ikm);
    Bytes raw;
    Writer w(raw);
    w.U16(kEchVersion);
    const size_t c = w.Begin(2);
    w.U8(1);
    w.U16(hpke::kKemX25519Sha256);
    const size_t pk = w.Begin(2);
    w.Put((*pair)->public_key());
    w.End(pk);
    w.U16(4);
    w.U16(hpke::kKdfSha256);
    w.U16(hpke::kAeadAes128Gcm);
    w.U8(0);
    const size_t n = w.Begin(1);
    w.Put(ByteSpan(reinterpret_cast<const uint8_t*>("public.test"), 11));
    w.End(n);
    w.U16(0);
    w.End(c);
    Bytes priv((*pair)->private_key().begin(), (*pair)->private_key().end());
    keys = *LoadEchServerKeys({{priv, raw}});
    config = keys->entries[0].config;
  }
};

const Fixture& Fix() {
  static const Fixture* f = new Fixture();
  return *f;
}

// A ClientHello carrying the common extensions and an outer ECH extension
// whose payload is `inner` sealed to the fixture's key.
Bytes SealedHello(ByteSpan inner) {
  const Fixture& f = Fix();
  auto sender = hpke::SetupBaseS({hpke::kKemX25519Sha256, hpke::kKdfSha256, hpke::kAeadAes128Gcm},
                                 f.config.public_key, EchHpkeInfo(f.config.raw));
  Bytes m;
  Writer w(m);
  w.U8(1);
  const size_t len = w.Begin(3);
  w.U16(0x0303);
  w.Zeros(32);
  w.U8(32);
  w.Zeros(32);
  w.U16(2);
  w.U16(0x1301);
  w.U8(1);
  w.U8(0);
  const size_t exts = w.Begin(2);
  w.U16(10);  // supported_groups: X25519
  w.U16(4);
  w.U16(2);
  w.U16(29);
  w.U16(43);  // supported_versions: TLS 1.3
  w.U16(3);
  w.U8(2);
  w.U16(0x0304);
  w.U16(kExtEncryptedClientHello);
  const size_t e = w.Begin(2);
  w.U8(0);
  w.U16(hpke::kKdfSha256);
  w.U16(hpke::kAeadAes128Gcm);
  w.U8(1);
  const size_t enc = w.Begin(2);
  w.Put(sender->enc);
  w.End(enc);
  const size_t payload = w.Begin(2);
  const size_t at = m.size();
  w.Zeros(inner.size() + hpke::kTagSize);
  w.End(payload);
  w.End(e);
  w.End(exts);
  w.End(len);
  if (!w.ok()) return {};
  Bytes sealed;
  if (sender->context.Seal(ByteSpan(m).subspan(4), inner, sealed)) return {};
  std::memcpy(m.data() + at, sealed.data(), sealed.size());
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16000) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      (void)ReadEchClientExtension(in);
      const Bytes outer = SealedHello({});
      (void)DecodeInnerHello(in, outer);
      break;
    }
    case 1: {
      // Raw client bytes to a server holding ECH keys.
      ServerConfig sc;
      sc.ech = Fix().keys;
      Server server(sc);
      (void)server.Feed(in);
      break;
    }
    case 3: {
      // Split where the rest of the first byte says, as two reads.
      quorlane::tls::HelloCollector collector;
      const auto bytes = std::as_bytes(std::span(in.data(), in.size()));
      const size_t cut = (data[0] / 4u) % (in.size() + 1);
      size_t added = cut;
      auto status = collector.Add(bytes.first(cut));
      if (status == quorlane::tls::HelloCollector::kMore) {
        status = collector.Add(bytes.subspan(cut));
        added = in.size();
      }
      if (status == quorlane::tls::HelloCollector::kDone) (void)quorlane::tls::OffersOuterECH(collector.message());
      // Whichever server is chosen gets every byte read, in order.
      const auto raw = collector.TakeRaw();
      if (raw.size() != added || !std::equal(raw.begin(), raw.end(), in.begin())) std::abort();
      break;
    }
    default: {
      const Bytes hello = SealedHello(in);
      if (hello.empty()) break;
      Bytes record = {22, 3, 1, static_cast<uint8_t>(hello.size() >> 8), static_cast<uint8_t>(hello.size())};
      record.insert(record.end(), hello.begin(), hello.end());
      ServerConfig sc;
      sc.ech = Fix().keys;
      Server server(sc);
      (void)server.Feed(record);
      break;
    }
  }
  return 0;
}
