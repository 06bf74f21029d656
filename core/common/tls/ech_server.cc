#include "core/common/tls/ech_server.h"

#include <algorithm>

namespace quorlane::tlsengine {

Result<std::shared_ptr<const EchServerKeySet>> LoadEchServerKeys(const std::vector<EchServerKey>& records) {
  auto set = std::make_shared<EchServerKeySet>();
  std::vector<EchConfig> configs;
  for (const auto& record : records) {
    Reader r(record.config);
    auto config = ReadEchConfig(r);
    if (!config.ok() || !r.empty() || config->version != kEchVersion) return Error::New("bad ECH configuration");
    auto key = hpke::KeyPair::FromPrivate(config->kem, record.private_key);
    if (!key.ok()) return Error::New("bad ECH private key");
    const ByteSpan pk = (*key)->public_key();
    if (!std::equal(pk.begin(), pk.end(), config->public_key.begin(), config->public_key.end())) {
      return Error::New("ECH private key does not match its configuration");
    }
    configs.push_back(*config);
    set->entries.push_back({std::move(*config), std::move(*key)});
  }
  set->retry_configs = MarshalEchConfigList(configs);
  return std::shared_ptr<const EchServerKeySet>(std::move(set));
}

Result<std::optional<EchClientExtension>> ReadEchClientExtension(ByteSpan hello_message) {
  const auto where = FindHelloExtension(hello_message, kExtEncryptedClientHello);
  if (!where) return std::optional<EchClientExtension>();
  Reader r(hello_message.subspan(where->first, where->second));
  EchClientExtension e;
  e.type = r.U8();
  if (e.type == 1) {
    if (!r.ok() || !r.empty()) return Error::New("bad inner encrypted_client_hello");
    return std::optional<EchClientExtension>(e);
  }
  if (e.type != 0) return Error::New("unknown encrypted_client_hello type");
  e.suite.kdf = r.U16();
  e.suite.aead = r.U16();
  e.config_id = r.U8();
  e.enc = r.Vector(2);
  const size_t before = r.position();
  e.payload = r.Vector(2);
  if (!r.ok() || !r.empty() || e.payload.empty()) return Error::New("bad encrypted_client_hello");
  e.payload_offset = where->first + before + 2;
  return std::optional<EchClientExtension>(e);
}

Result<Bytes> DecodeInnerHello(ByteSpan encoded, ByteSpan outer_message) {
  const Error bad = Error::New("bad encrypted ClientHelloInner");
  Reader r(encoded);
  const ByteSpan head = r.Take(2 + 32);
  const ByteSpan sid = r.Vector(1);
  const size_t suites_at = r.position();
  r.Vector(2);
  r.Vector(1);
  const ByteSpan fixed = encoded.subspan(suites_at, r.position() - suites_at);
  Reader exts = r.Sub(2);
  if (!r.ok() || !sid.empty()) return bad;
  // What follows the hello is padding, all zero.
  const ByteSpan padding = r.Rest();
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) return bad;

  // The outer hello's session ID and extensions (each whole), in order.
  Reader o(outer_message);
  o.Take(4 + 2 + 32);
  const ByteSpan outer_sid = o.Vector(1);
  o.Vector(2);
  o.Vector(1);
  const size_t list_len = o.U16();
  if (!o.ok() || o.remaining() < list_len) return bad;
  struct OuterExt {
    uint16_t type;
    ByteSpan whole;  // type, length and body
  };
  std::vector<OuterExt> outer;
  for (size_t at = o.position(), end = at + list_len; at < end;) {
    Reader e(outer_message.subspan(at, end - at));
    const uint16_t t = e.U16();
    const ByteSpan body = e.Vector(2);
    if (!e.ok()) return bad;
    outer.push_back({t, outer_message.subspan(at, 4 + body.size())});
    at += 4 + body.size();
  }

  Bytes out;
  out.reserve(outer_message.size() + encoded.size());
  Writer w(out);
  w.U8(1);
  const size_t msg = w.Begin(3);
  w.Put(head);
  const size_t s = w.Begin(1);
  w.Put(outer_sid);
  w.End(s);
  w.Put(fixed);
  const size_t all = w.Begin(2);
  size_t next_outer = 0;  // referenced extensions come in the outer order
  bool referenced = false;
  while (exts.ok() && !exts.empty()) {
    const size_t at = suites_at + fixed.size() + 2 + exts.position();
    const uint16_t t = exts.U16();
    const ByteSpan body = exts.Vector(2);
    if (!exts.ok()) return bad;
    if (t != kExtEchOuterExtensions) {
      w.Put(encoded.subspan(at, 4 + body.size()));
      continue;
    }
    if (referenced) return bad;  // one such entry at most
    referenced = true;
    Reader list(body);
    Reader types = list.Sub(1);
    if (!list.ok() || !list.empty() || types.remaining() < 2 || types.remaining() % 2) return bad;
    while (!types.empty()) {
      const uint16_t want = types.U16();
      if (want == kExtEncryptedClientHello) return bad;
      while (next_outer < outer.size() && outer[next_outer].type != want) ++next_outer;
      if (next_outer == outer.size()) return bad;  // missing, repeated or out of order
      w.Put(outer[next_outer].whole);
      ++next_outer;
    }
  }
  if (!exts.ok()) return bad;
  w.End(all);
  w.End(msg);
  if (!w.ok()) return bad;
  return out;
}

Bytes EchHpkeInfo(ByteSpan config) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

void EchConfirmation(HashId hash, ByteSpan inner_random, bool retry, ByteSpan transcript_hash, uint8_t out[8]) {
  const Secret key = HkdfExtract(hash, {}, inner_random);
  HkdfExpandLabel(hash, key.span(), retry ? "hrr ech accept confirmation" : "ech accept confirmation", transcript_hash,
                  MutableByteSpan(out, 8));
}

}  // namespace quorlane::tlsengine
