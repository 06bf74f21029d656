#include "core/common/tls/hello_profile.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace quorlane::tlsengine {
namespace {

constexpr uint16_t kCookieExtension = 44;

void Random(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

uint16_t RandomGrease() {
  uint8_t b;
  Random(&b, 1);
  const uint8_t v = static_cast<uint8_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

uint16_t TypeOf(const ExtProfile& e, const HelloState& st) {
  switch (e.kind) {
    case Ext::kGrease: return st.grease[2];
    case Ext::kGreaseLast: return st.grease[3];
    case Ext::kServerName: return 0;
    case Ext::kStatusRequest: return 5;
    case Ext::kSupportedGroups: return 10;
    case Ext::kEcPointFormats: return 11;
    case Ext::kSignatureAlgorithms: return 13;
    case Ext::kAlpn: return 16;
    case Ext::kSct: return 18;
    case Ext::kPadding: return 21;
    case Ext::kExtendedMasterSecret: return 23;
    case Ext::kCompressCertificate: return 27;
    case Ext::kRecordSizeLimit: return 28;
    case Ext::kDelegatedCredentials: return 34;
    case Ext::kSessionTicket: return 35;
    case Ext::kSupportedVersions: return 43;
    case Ext::kPreSharedKeyModes: return 45;
    case Ext::kKeyShare: return 51;
    case Ext::kApplicationSettings: return e.type;
    case Ext::kEchGrease: return 0xfe0d;
    case Ext::kRenegotiationInfo: return 0xff01;
    case Ext::kRaw: return e.type;
  }
  return e.type;
}

uint16_t Greased(uint16_t v, uint16_t grease) { return v == kGrease ? grease : v; }

void PutStrings(Writer& w, const std::vector<std::string>& list) {
  const size_t all = w.Begin(2);
  for (const auto& s : list) {
    const size_t one = w.Begin(1);
    w.Put(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    w.End(one);
  }
  w.End(all);
}

Bytes EchGreaseBody() {
  // An outer Encrypted Client Hello nobody can open: HKDF-SHA256 and
  // AES-128-GCM, a random config id, a random X25519 "enc" and a random
  // payload of one of the lengths a real inner hello would have.
  static constexpr uint16_t kPayloadSizes[] = {144, 176, 208, 240};
  Bytes body;
  Writer w(body);
  w.U8(0);
  w.U16(1);
  w.U16(1);
  uint8_t id;
  Random(&id, 1);
  w.U8(id);
  uint8_t enc[32];
  Random(enc, sizeof enc);
  w.U16(sizeof enc);
  w.Put(ByteSpan(enc, sizeof enc));
  const uint16_t n = kPayloadSizes[RandomBelow(4)];
  Bytes payload(n);
  Random(payload.data(), n);
  w.U16(n);
  w.Put(payload);
  return body;
}

bool HelloVersionAllowed(const HelloParams& params, uint16_t version) {
  return (params.min_version == 0 || version >= params.min_version) &&
         (params.max_version == 0 || version <= params.max_version);
}

bool HelloSuiteAllowed(const HelloParams& params, uint16_t suite) {
  if (params.cipher_suites.empty()) return true;
  auto tls13 = [](uint16_t s) { return (s >> 8) == 0x13; };
  const bool listed = std::find(params.cipher_suites.begin(), params.cipher_suites.end(), suite) !=
                      params.cipher_suites.end();
  const bool names_class = std::any_of(params.cipher_suites.begin(), params.cipher_suites.end(),
                                       [&](uint16_t s) { return tls13(s) == tls13(suite); });
  return listed || !names_class;
}

}  // namespace

size_t RandomBelow(size_t n) {
  if (n <= 1) return 0;
  // Rejection sampling over 32-bit draws, without modulo bias.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<uint32_t>(n);
  for (;;) {
    uint32_t r;
    Random(reinterpret_cast<uint8_t*>(&r), sizeof r);
    if (r < limit) return r % n;
  }
}

Error BuildClientHello(const HelloProfile& profile, const HelloParams& params, HelloState& st, Bytes& out) {
  const bool retry = params.retry_group != 0;
  const bool keep_shares = params.same_choices;
  if (retry || params.same_choices) {
    if (params.random.size() == 32) st.random = params.random;
    if (params.same_choices && params.random.size() != 32) Random(st.random.data(), st.random.size());
  }
  if (!retry && !params.same_choices) {
    st = HelloState();
    for (int i = 0; i < 5; ++i) st.grease[i] = RandomGrease();
    if (st.grease[3] == st.grease[2]) st.grease[3] ^= 0x1010;
    st.random = params.random;
    if (st.random.size() != 32) {
      st.random.resize(32);
      Random(st.random.data(), 32);
    }
    st.session_id = params.session_id;
    if (st.session_id.empty()) {
      st.session_id.resize(32);
      Random(st.session_id.data(), 32);
    }
    st.order.resize(profile.extensions.size());
    for (size_t i = 0; i < st.order.size(); ++i) st.order[i] = i;
    if (profile.shuffle) {
      // Fisher-Yates over the movable extensions only.
      std::vector<size_t> movable;
      for (size_t i = 0; i < profile.extensions.size(); ++i) {
        const Ext k = profile.extensions[i].kind;
        if (k != Ext::kGrease && k != Ext::kGreaseLast && k != Ext::kPadding) movable.push_back(i);
      }
      std::vector<size_t> perm = movable;
      for (size_t i = perm.size(); i > 1; --i) std::swap(perm[i - 1], perm[RandomBelow(i)]);
      for (size_t i = 0; i < movable.size(); ++i) st.order[movable[i]] = perm[i];
    }
  }

  // Extension bodies first, in wire order, so padding can be sized last.
  struct Built {
    uint16_t type;
    Bytes body;
    bool padding = false;
  };
  std::vector<Built> built;
  built.reserve(profile.extensions.size() + 1);
  for (size_t slot = 0; slot < st.order.size(); ++slot) {
    const ExtProfile& e = profile.extensions[st.order[slot]];
    Built b{TypeOf(e, st), {}};
    Writer w(b.body);
    switch (e.kind) {
      case Ext::kGrease:
      case Ext::kExtendedMasterSecret:
      case Ext::kSct:
      case Ext::kSessionTicket:
        break;
      case Ext::kGreaseLast:
        w.U8(0);
        break;
      case Ext::kServerName: {
        if (params.server_name.empty()) continue;
        const size_t list = w.Begin(2);
        w.U8(0);
        const size_t name = w.Begin(2);
        w.Put(ByteSpan(reinterpret_cast<const uint8_t*>(params.server_name.data()), params.server_name.size()));
        w.End(name);
        w.End(list);
        break;
      }
      case Ext::kStatusRequest:
        w.U8(1);
        w.U16(0);
        w.U16(0);
        break;
      case Ext::kSupportedGroups: {
        const size_t m = w.Begin(2);
        if (!retry) st.offered_groups.clear();
        for (uint16_t g : e.values) {
          w.U16(Greased(g, st.grease[1]));
          if (!retry && g != kGrease) st.offered_groups.push_back(g);
        }
        w.End(m);
        break;
      }
      case Ext::kEcPointFormats:
      case Ext::kPreSharedKeyModes: {
        const size_t m = w.Begin(1);
        w.Put(e.bytes);
        w.End(m);
        break;
      }
      case Ext::kSignatureAlgorithms:
      case Ext::kDelegatedCredentials: {
        const size_t m = w.Begin(2);
        for (uint16_t v : e.values) w.U16(v);
        w.End(m);
        if (e.kind == Ext::kSignatureAlgorithms) st.offered_signatures = e.values;
        break;
      }
      case Ext::kAlpn: {
        const auto& list = params.alpn.empty() ? e.strings : params.alpn;
        if (list.empty()) continue;  // an empty list may not be sent
        PutStrings(w, list);
        st.offered_alpn = list;
        break;
      }
      case Ext::kPadding:
        b.padding = true;
        break;
      case Ext::kCompressCertificate: {
        const size_t m = w.Begin(1);
        for (uint16_t v : e.values) w.U16(v);
        w.End(m);
        st.offered_compression = e.values;
        break;
      }
      case Ext::kRecordSizeLimit:
        w.U16(e.values.empty() ? 0x4001 : e.values[0]);
        break;
      case Ext::kSupportedVersions: {
        const size_t m = w.Begin(1);
        for (uint16_t v : e.values) {
          if (v != kGrease && (!HelloVersionAllowed(params, v) || (params.tls13_only && v != kTls13))) continue;
          w.U16(Greased(v, st.grease[4]));
          if (v == kTls13) st.offered_tls13 = true;
          if (v == kTls12) st.offered_tls12 = true;
        }
        w.End(m);
        break;
      }
      case Ext::kKeyShare: {
        if (keep_shares) {
          // The shares of the hello built before are sent again.
        } else if (!retry) {
          for (uint16_t g : e.values) {
            if (g == kGrease) continue;
            QL_ASSIGN_OR_RETURN(auto share, KeyShare::Generate(g));
            st.shares.push_back(std::move(share));
          }
        } else {
          st.shares.clear();
          QL_ASSIGN_OR_RETURN(auto share, KeyShare::Generate(params.retry_group));
          st.shares.push_back(std::move(share));
        }
        const size_t list = w.Begin(2);
        size_t next = 0;
        for (uint16_t g : e.values) {
          if (g == kGrease) {
            if (retry) continue;  // the second hello shares the requested group alone
            w.U16(st.grease[1]);
            w.U16(1);
            w.U8(0);
            continue;
          }
          if (retry) break;
          const KeyShare& s = *st.shares[next++];
          w.U16(s.group());
          const size_t ke = w.Begin(2);
          w.Put(s.public_share());
          w.End(ke);
        }
        if (retry) {
          const KeyShare& s = *st.shares[0];
          w.U16(s.group());
          const size_t ke = w.Begin(2);
          w.Put(s.public_share());
          w.End(ke);
        }
        w.End(list);
        break;
      }
      case Ext::kApplicationSettings:
        PutStrings(w, e.strings);
        st.offered_alps = e.strings;
        st.alps_type = e.type;
        break;
      case Ext::kEchGrease:
        if (!params.ech_extension.empty()) {
          w.Put(params.ech_extension);
          break;
        }
        if (!retry) st.ech_grease = EchGreaseBody();
        w.Put(st.ech_grease);
        break;
      case Ext::kRenegotiationInfo:
        w.U8(0);
        break;
      case Ext::kRaw:
        w.Put(e.bytes);
        break;
    }
    if (!w.ok()) return Error::New("ClientHello extension too long");
    built.push_back(std::move(b));
    if (e.kind == Ext::kKeyShare && retry && !params.cookie.empty()) {
      Built c{kCookieExtension, {}};
      Writer cw(c.body);
      const size_t m = cw.Begin(2);
      cw.Put(params.cookie);
      cw.End(m);
      built.push_back(std::move(c));
    }
  }

  if (!params.ech_extension.empty() &&
      !std::any_of(profile.extensions.begin(), profile.extensions.end(),
                   [](const ExtProfile& e) { return e.kind == Ext::kEchGrease; })) {
    built.push_back(Built{0xfe0d, params.ech_extension});
  }

  // A hello without supported_versions offers TLS 1.2 alone.
  if (!std::any_of(profile.extensions.begin(), profile.extensions.end(),
                   [](const ExtProfile& e) { return e.kind == Ext::kSupportedVersions; })) {
    st.offered_tls12 = HelloVersionAllowed(params, kTls12);
  }
  out.clear();
  Writer w(out);
  w.U8(1);
  const size_t msg = w.Begin(3);
  w.U16(kTls12);
  w.Put(st.random);
  const size_t sid = w.Begin(1);
  w.Put(st.session_id);
  w.End(sid);
  const size_t suites = w.Begin(2);
  st.offered_suites.clear();
  for (uint16_t s : profile.cipher_suites) {
    if (s != kGrease && !HelloSuiteAllowed(params, s)) continue;
    w.U16(Greased(s, st.grease[0]));
    if (s != kGrease) st.offered_suites.push_back(s);
  }
  w.End(suites);
  w.U8(1);
  w.U8(0);  // null compression only

  size_t ext_len = 0;
  for (const Built& b : built) ext_len += b.padding ? 0 : 4 + b.body.size();
  for (Built& b : built) {
    if (!b.padding) continue;
    // Pads a hello whose length lies in 256..511 to 512 bytes, which some
    // middleboxes mishandle otherwise.
    const size_t unpadded = w.size() + 2 + ext_len;
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t pad = 0x200 - unpadded;
      pad = pad >= 5 ? pad - 4 : 1;
      b.body.assign(pad, 0);
    } else {
      b.type = 0;  // dropped below
    }
    ext_len += b.type ? 4 + b.body.size() : 0;
  }
  const size_t exts = w.Begin(2);
  for (const Built& b : built) {
    if (b.padding && b.type == 0) continue;
    w.U16(b.type);
    const size_t body = w.Begin(2);
    w.Put(b.body);
    w.End(body);
  }
  w.End(exts);
  w.End(msg);
  if (!w.ok()) return Error::New("ClientHello too long");
  return {};
}

}  // namespace quorlane::tlsengine
