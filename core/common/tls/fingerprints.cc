#include "core/common/tls/fingerprints.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>

namespace quorlane::tlsengine {
namespace {

const std::vector<uint16_t> kChromeSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSignatures = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kAppleSignatures = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

HelloProfile MakeChrome133() {
  HelloProfile s;
  s.cipher_suites = kChromeSuites;
  s.shuffle = true;
  s.extensions = {
      {Ext::kGrease},
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, {kGrease, kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kSessionTicket},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kStatusRequest},
      {Ext::kSignatureAlgorithms, 0, kChromeSignatures},
      {Ext::kSct},
      {Ext::kKeyShare, 0, {kGrease, kGroupX25519MLKEM768, kGroupX25519}},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kSupportedVersions, 0, {kGrease, kTls13, kTls12}},
      {Ext::kCompressCertificate, 0, {2}},
      {Ext::kApplicationSettings, 17613, {}, {}, {"h2"}},
      {Ext::kEchGrease},
      {Ext::kGreaseLast},
  };
  return s;
}

HelloProfile MakeFirefox120() {
  HelloProfile s;
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                     0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1, 256, 257}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kSessionTicket},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kStatusRequest},
      {Ext::kDelegatedCredentials, 0, {0x0403, 0x0503, 0x0603, 0x0203}},
      {Ext::kKeyShare, 0, {kGroupX25519, kGroupSecp256r1}},
      {Ext::kSupportedVersions, 0, {kTls13, kTls12}},
      {Ext::kSignatureAlgorithms, 0,
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kRecordSizeLimit, 0, {0x4001}},
      {Ext::kEchGrease},
  };
  return s;
}

// The Chrome 8x layout Edge 85 sends: no shuffle, padding at the end.
HelloProfile MakeEdge85() {
  HelloProfile s;
  s.cipher_suites = kChromeSuites;
  s.extensions = {
      {Ext::kGrease},
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, {kGrease, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kSessionTicket},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kStatusRequest},
      {Ext::kSignatureAlgorithms, 0, kChromeSignatures},
      {Ext::kSct},
      {Ext::kKeyShare, 0, {kGrease, kGroupX25519}},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kSupportedVersions, 0, {kGrease, kTls13, kTls12, 0x0302, 0x0301}},
      {Ext::kCompressCertificate, 0, {2}},
      {Ext::kGreaseLast},
      {Ext::kPadding},
  };
  return s;
}

// Apple's stack: Safari 16 and iOS 14 differ in their suites and in
// certificate compression.
HelloProfile MakeApple(std::vector<uint16_t> suites, bool compress) {
  HelloProfile s;
  s.cipher_suites = std::move(suites);
  s.extensions = {
      {Ext::kGrease},
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, {kGrease, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kStatusRequest},
      {Ext::kSignatureAlgorithms, 0, kAppleSignatures},
      {Ext::kSct},
      {Ext::kKeyShare, 0, {kGrease, kGroupX25519}},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kSupportedVersions, 0, {kGrease, kTls13, kTls12, 0x0302, 0x0301}},
  };
  if (compress) s.extensions.push_back({Ext::kCompressCertificate, 0, {1}});
  s.extensions.push_back({Ext::kGreaseLast});
  s.extensions.push_back({Ext::kPadding});
  return s;
}

HelloProfile MakeSafari16() {
  return MakeApple({kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                    0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
                   true);
}

HelloProfile MakeIOS14() {
  return MakeApple({kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                    0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c,
                    0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
                   false);
}

// OkHttp on Android 11: no GREASE, no padding.
HelloProfile MakeAndroid11() {
  HelloProfile s;
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f,
                     0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kSessionTicket},
      {Ext::kStatusRequest},
      {Ext::kSignatureAlgorithms, 0, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}},
      {Ext::kKeyShare, 0, {kGroupX25519}},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kSupportedVersions, 0, {kTls13, kTls12}},
      {Ext::kPadding},
  };
  return s;
}

// 360 Browser 7.5: a Chrome 6x layout, TLS 1.2 only, with the old suites.
HelloProfile Make360() {
  HelloProfile s;
  s.cipher_suites = {kGrease, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xcc14, 0xcc13,
                     0xc013,  0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  s.extensions = {
      {Ext::kGrease},
      {Ext::kRenegotiationInfo},
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kSessionTicket},
      {Ext::kSignatureAlgorithms, 0, {0x0601, 0x0603, 0x0501, 0x0503, 0x0401, 0x0403, 0x0201, 0x0203}},
      {Ext::kStatusRequest},
      {Ext::kSct},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kSupportedGroups, 0, {kGrease, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
      {Ext::kGreaseLast},
      {Ext::kPadding},
  };
  return s;
}

// QQ Browser 11.1: Chrome 9x with ALPS on its old code point.
HelloProfile MakeQQ11() {
  HelloProfile s = MakeEdge85();
  s.extensions.pop_back();  // padding, re-added last
  s.extensions.pop_back();  // GREASE
  for (auto& e : s.extensions) {
    if (e.kind == Ext::kSupportedVersions) e.values = {kGrease, kTls13, kTls12};
  }
  s.extensions.push_back({Ext::kApplicationSettings, 17513, {}, {}, {"h2"}});
  s.extensions.push_back({Ext::kGreaseLast});
  s.extensions.push_back({Ext::kPadding});
  return s;
}

struct Entry {
  const char* name;
  const char* client;
  const char* version;
};
constexpr Entry kNames[] = {
    {"", "Chrome", "133"},
    {"chrome", "Chrome", "133"},
    {"chrome_psk", "Chrome", "133"},
    {"chrome_psk_shuffle", "Chrome", "133"},
    {"chrome_padding_psk_shuffle", "Chrome", "133"},
    {"chrome_pq", "Chrome", "133"},
    {"chrome_pq_psk", "Chrome", "133"},
    {"firefox", "Firefox", "120"},
    {"edge", "Edge", "85"},
    {"safari", "Safari", "16.0"},
    {"360", "360Browser", "7.5"},
    {"qq", "QQBrowser", "11.1"},
    {"ios", "iOS", "14"},
    {"android", "Android", "11"},
};

// The "random" pick and the "randomized" seed, made once per process.
const FingerprintId& RandomPick() {
  static const FingerprintId pick = [] {
    static const FingerprintId kCandidates[] = {{"Chrome", "133", {}},
                                                {"Firefox", "120", {}},
                                                {"Edge", "85", {}},
                                                {"Safari", "16.0", {}},
                                                {"iOS", "14", {}}};
    return kCandidates[RandomBelow(5)];
  }();
  return pick;
}

const FingerprintId& RandomizedId() {
  static const FingerprintId id = [] {
    std::array<uint8_t, 32> seed;
    if (RAND_bytes(seed.data(), seed.size()) != 1) std::abort();
    return FingerprintId{"Randomized", "0", seed};
  }();
  return id;
}

// A deterministic byte stream from a seed (SHAKE-256), for the generator.
class SeedStream {
 public:
  explicit SeedStream(const std::array<uint8_t, 32>& seed) : bytes_(4096) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    EVP_DigestFinalXOF(ctx, bytes_.data(), bytes_.size());
    EVP_MD_CTX_free(ctx);
  }
  uint32_t Next() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bytes_[pos_++ % bytes_.size()];
    return v;
  }
  size_t Below(size_t n) { return n ? Next() % n : 0; }
  bool Chance(double p) { return Next() < p * 4294967295.0; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

}  // namespace

const HelloProfile& StandardProfile() {
  static const HelloProfile profile = [] {
    HelloProfile s;
    s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
    s.extensions = {
        {Ext::kServerName},
        {Ext::kStatusRequest},
        {Ext::kSupportedGroups, 0, {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
        {Ext::kEcPointFormats, 0, {}, {0}},
        {Ext::kSignatureAlgorithms, 0, {0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603}},
        {Ext::kRenegotiationInfo},
        {Ext::kAlpn, 0, {}, {}, {}},
        {Ext::kSct},
        {Ext::kSupportedVersions, 0, {kTls13, kTls12}},
        {Ext::kKeyShare, 0, {kGroupX25519}},
        {Ext::kEchGrease},
    };
    return s;
  }();
  return profile;
}

const HelloProfile& Chrome133() {
  static const HelloProfile profile = MakeChrome133();
  return profile;
}
const HelloProfile& Firefox120() {
  static const HelloProfile profile = MakeFirefox120();
  return profile;
}
const HelloProfile& Edge85() {
  static const HelloProfile profile = MakeEdge85();
  return profile;
}
const HelloProfile& Safari16() {
  static const HelloProfile profile = MakeSafari16();
  return profile;
}
const HelloProfile& Browser360() {
  static const HelloProfile profile = Make360();
  return profile;
}
const HelloProfile& QQBrowser11() {
  static const HelloProfile profile = MakeQQ11();
  return profile;
}
const HelloProfile& IOS14() {
  static const HelloProfile profile = MakeIOS14();
  return profile;
}
const HelloProfile& Android11() {
  static const HelloProfile profile = MakeAndroid11();
  return profile;
}

Result<FingerprintId> LookupFingerprint(std::string_view name) {
  if (name == "random") return RandomPick();
  if (name == "randomized") return RandomizedId();
  for (const Entry& e : kNames) {
    if (name == e.name) return FingerprintId{e.client, e.version, {}};
  }
  return Error::New("unknown uTLS fingerprint: " + std::string(name));
}

HelloProfile RandomizedProfile(const std::array<uint8_t, 32>& seed) {
  SeedStream r(seed);
  HelloProfile s;
  const bool grease = r.Chance(0.5);
  // TLS 1.3 suites first (always offered), then a shuffled subset of the
  // TLS 1.2 ECDHE suites.
  if (grease) s.cipher_suites.push_back(kGrease);
  std::vector<uint16_t> v13 = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> v12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d};
  for (size_t i = v13.size(); i > 1; --i) std::swap(v13[i - 1], v13[r.Below(i)]);
  for (size_t i = v12.size(); i > 1; --i) std::swap(v12[i - 1], v12[r.Below(i)]);
  v12.resize(4 + r.Below(v12.size() - 3));
  // Whatever was kept, a TLS 1.2 server with an RSA or an ECDSA
  // certificate finds an ECDHE AEAD suite it can take.
  static constexpr uint16_t kRsaAead[] = {0xc02f, 0xc030, 0xcca8};
  static constexpr uint16_t kEcdsaAead[] = {0xc02b, 0xc02c, 0xcca9};
  for (std::span<const uint16_t> family : {std::span(kRsaAead), std::span(kEcdsaAead)}) {
    auto in_family = [&](uint16_t suite) { return std::find(family.begin(), family.end(), suite) != family.end(); };
    if (std::none_of(v12.begin(), v12.end(), in_family))
      v12.insert(v12.begin() + static_cast<std::ptrdiff_t>(r.Below(v12.size() + 1)), family[r.Below(family.size())]);
  }
  s.cipher_suites.insert(s.cipher_suites.end(), v13.begin(), v13.end());
  s.cipher_suites.insert(s.cipher_suites.end(), v12.begin(), v12.end());

  std::vector<uint16_t> groups = {kGroupX25519};
  if (r.Chance(0.5)) groups.insert(groups.begin(), kGroupX25519MLKEM768);
  groups.push_back(kGroupSecp256r1);
  if (r.Chance(0.7)) groups.push_back(kGroupSecp384r1);
  std::vector<uint16_t> group_list = groups;
  if (grease) group_list.insert(group_list.begin(), kGrease);
  // The key shares: the first group (never P-256), sometimes also X25519.
  std::vector<uint16_t> shares;
  if (grease) shares.push_back(kGrease);
  shares.push_back(groups.front());
  if (groups.front() == kGroupX25519MLKEM768) shares.push_back(kGroupX25519);

  std::vector<uint16_t> sigs = kChromeSignatures;
  if (r.Chance(0.3)) sigs.push_back(0x0201);
  std::vector<uint16_t> versions = {kTls13, kTls12};
  if (grease) versions.insert(versions.begin(), kGrease);

  if (grease) s.extensions.push_back({Ext::kGrease});
  std::vector<ExtProfile> body = {
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, group_list},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kSignatureAlgorithms, 0, sigs},
      {Ext::kKeyShare, 0, shares},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kSupportedVersions, 0, versions},
  };
  if (r.Chance(0.5)) body.push_back({Ext::kSessionTicket});
  if (r.Chance(0.5)) body.push_back({Ext::kStatusRequest});
  if (r.Chance(0.5)) body.push_back({Ext::kSct});
  if (r.Chance(0.5)) body.push_back({Ext::kCompressCertificate, 0, {static_cast<uint16_t>(1 + r.Below(3))}});
  if (r.Chance(0.3)) body.push_back({Ext::kRecordSizeLimit, 0, {0x4001}});
  for (size_t i = body.size(); i > 1; --i) std::swap(body[i - 1], body[r.Below(i)]);
  s.extensions.insert(s.extensions.end(), body.begin(), body.end());
  if (grease) s.extensions.push_back({Ext::kGreaseLast});
  if (r.Chance(0.5)) s.extensions.push_back({Ext::kPadding});
  return s;
}

const HelloProfile& ProfileFor(const FingerprintId& id) {
  if (id.seed) {
    // One generated profile per seed, kept for the process.
    static std::mutex mu;
    static std::map<std::array<uint8_t, 32>, HelloProfile> cache;
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(*id.seed);
    if (it == cache.end()) it = cache.emplace(*id.seed, RandomizedProfile(*id.seed)).first;
    return it->second;
  }
  if (id.client == "Firefox") return Firefox120();
  if (id.client == "Edge") return Edge85();
  if (id.client == "Safari") return Safari16();
  if (id.client == "360Browser") return Browser360();
  if (id.client == "QQBrowser") return QQBrowser11();
  if (id.client == "iOS") return IOS14();
  if (id.client == "Android") return Android11();
  return Chrome133();
}

}  // namespace quorlane::tlsengine
