/*
 * Reads, writes, checks and selects Encrypted Client Hello configurations, and packs server keys
 * with them. Parsing keeps each configuration's exact bytes beside the decoded fields, so writing
 * a list back reproduces what was read. Selection happens apart from parsing: a well-formed
 * configuration the client cannot use stays in the list and is passed over later. Generation
 * writes the same layout that the parser reads.
 */
#include "core/common/tls/ech_config.h"

#include <algorithm>
#include <cctype>

namespace quorlane::tlsengine {

// Consumes exactly one configuration from `r`, so a caller can loop over a list. Every length
// inside must add up, with nothing left over at the end of the contents.
Result<EchConfig> ReadEchConfig(Reader& r) {
  EchConfig c;
  c.version = r.U16();
  Reader body = r.Sub(2);
  if (!r.ok()) return Error::New("tls: malformed ECHConfig");
  // The layout of another version is unknown, so only its bytes are kept. The 4-byte header is
  // rebuilt from the version and length already read.
  if (c.version != kEchVersion) {
    c.raw.resize(4 + body.remaining());
    c.raw[0] = static_cast<uint8_t>(c.version >> 8);
    c.raw[1] = static_cast<uint8_t>(c.version);
    c.raw[2] = static_cast<uint8_t>(body.remaining() >> 8);
    c.raw[3] = static_cast<uint8_t>(body.remaining());
    const ByteSpan rest = body.Rest();
    std::copy(rest.begin(), rest.end(), c.raw.begin() + 4);
    return c;
  }
  const ByteSpan all = body.Take(body.remaining());
  Reader b(all);
  c.config_id = b.U8();
  c.kem = b.U16();
  const ByteSpan pk = b.Vector(2);
  Reader suites = b.Sub(2);
  c.maximum_name_length = b.U8();
  const ByteSpan name = b.Vector(1);
  Reader exts = b.Sub(2);
  if (!b.ok() || !b.empty() || pk.empty() || name.empty()) return Error::New("tls: malformed ECHConfig");
  // Each suite is two 16-bit ids, 4 bytes, and at least one is required. This check lets the loop
  // below run without testing for short reads.
  if (suites.remaining() < 4 || suites.remaining() % 4 != 0) return Error::New("tls: malformed ECHConfig");
  while (!suites.empty()) {
    hpke::Suite s;
    s.kem = c.kem;
    s.kdf = suites.U16();
    s.aead = suites.U16();
    c.suites.push_back(s);
  }
  std::vector<uint16_t> seen;
  while (exts.ok() && !exts.empty()) {
    const uint16_t type = exts.U16();
    (void)exts.Vector(2);
    // An extension type may appear only once in a configuration.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return Error::New("tls: malformed ECHConfig");
    seen.push_back(type);
    // The top bit of the type marks an extension as mandatory: 0x8001 sets the flag, 0x0001 does
    // not. Parsing still succeeds, and ChooseEchConfig skips the configuration.
    if (type & 0x8000) c.mandatory_extension = true;
  }
  if (!exts.ok()) return Error::New("tls: malformed ECHConfig");
  c.public_key.assign(pk.begin(), pk.end());
  c.public_name.assign(name.begin(), name.end());
  c.raw.reserve(4 + all.size());
  c.raw = {static_cast<uint8_t>(c.version >> 8), static_cast<uint8_t>(c.version),
           static_cast<uint8_t>(all.size() >> 8), static_cast<uint8_t>(all.size())};
  c.raw.insert(c.raw.end(), all.begin(), all.end());
  return c;
}

Result<std::vector<EchConfig>> ParseEchConfigList(ByteSpan list) {
  Reader outer(list);
  Reader r = outer.Sub(2);
  // Four bytes is the smallest possible configuration, a version and a zero length, so an empty
  // list is refused too.
  if (!outer.ok() || !outer.empty() || r.remaining() < 4) return Error::New("tls: malformed ECHConfigList");
  std::vector<EchConfig> out;
  while (!r.empty()) {
    auto c = ReadEchConfig(r);
    // One malformed configuration rejects the whole list, while one of an unknown version does
    // not.
    if (!c.ok()) return Error::New("tls: malformed ECHConfigList");
    out.push_back(std::move(*c));
  }
  return out;
}

Bytes MarshalEchConfigList(const std::vector<EchConfig>& configs) {
  Bytes out;
  Writer w(out);
  const size_t m = w.Begin(2);
  for (const auto& c : configs) w.Put(c.raw);
  w.End(m);
  return out;
}

bool ValidEchPublicName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  size_t start = 0;
  std::string_view last;
  // Walks the labels between dots. For "a.bc" it takes "a" at 0 and "bc" at 2, then start becomes
  // 5, past the size of 4, and the loop ends. Two dots in a row give an empty label, which is
  // refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      const bool ldh = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
      if (!ldh) return false;
    }
    last = label;
    start = dot + 1;
  }
  // A final label of digits alone, or "0x" and hex digits, reads as IPv4.
  if (std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      std::all_of(last.begin() + 2, last.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
    return false;
  }
  return true;
}

// Configurations and their suites are tried in the order listed, so the server's preference wins.
// The result points into `configs` and is valid only while that vector is alive and unchanged.
const EchConfig* ChooseEchConfig(const std::vector<EchConfig>& configs, hpke::Suite* suite) {
  for (const auto& c : configs) {
    if (c.version != kEchVersion || !hpke::SupportedKem(c.kem) || c.mandatory_extension) continue;
    if (c.public_key.size() != hpke::EncSize(c.kem) || !ValidEchPublicName(c.public_name)) continue;
    for (const auto& s : c.suites) {
      if (hpke::SupportedKdf(s.kdf) && hpke::SupportedAead(s.aead)) {
        if (suite) *suite = s;
        return &c;
      }
    }
  }
  return nullptr;
}

std::optional<std::pair<size_t, size_t>> FindHelloExtension(ByteSpan message, uint16_t type) {
  Reader r(message);
  // Skips the handshake header, version and random, then the session id, cipher suites and
  // compression methods, each behind its own length.
  r.Take(4 + 2 + 32);
  r.Vector(1);
  r.Vector(2);
  r.Vector(1);
  Reader exts = r.Sub(2);
  while (exts.ok() && !exts.empty()) {
    const uint16_t t = exts.U16();
    const ByteSpan body = exts.Vector(2);
    // The body is a view into `message`, so subtracting the pointers gives its offset. With an
    // empty session id, one cipher suite and one compression method, the first extension's body
    // starts at 51.
    if (exts.ok() && t == type) return std::make_pair(static_cast<size_t>(body.data() - message.data()), body.size());
  }
  return std::nullopt;
}

// Only the framing is checked; the key and configuration bytes are copied without being parsed. No
// outer length is expected, and input without records is an error.
Result<std::vector<EchServerKey>> UnmarshalEchKeys(ByteSpan bytes) {
  Reader r(bytes);
  std::vector<EchServerKey> out;
  while (!r.empty()) {
    EchServerKey k;
    const ByteSpan key = r.Vector(2);
    if (!r.ok()) return Error::New("error parsing private key");
    const ByteSpan config = r.Vector(2);
    if (!r.ok()) return Error::New("error parsing config");
    k.private_key.assign(key.begin(), key.end());
    k.config.assign(config.begin(), config.end());
    out.push_back(std::move(k));
  }
  if (out.empty()) return Error::New("empty ECH keys");
  return out;
}

Bytes MarshalEchKeys(const std::vector<EchServerKey>& keys) {
  Bytes out;
  Writer w(out);
  for (const auto& k : keys) {
    const size_t a = w.Begin(2);
    w.Put(k.private_key);
    w.End(a);
    const size_t b = w.Begin(2);
    w.Put(k.config);
    w.End(b);
  }
  return out;
}

// Builds the configuration straight into key.config. Each Begin reserves a length that its End
// fills in, so inner fields must be closed before the contents. The KEM comes from `kem` alone;
// the one inside each suite is not written. The public name is not validated here, and
// ChooseEchConfig skips a configuration whose name is no valid host name.
Result<EchServerKey> GenerateEchKey(uint8_t config_id, std::string_view public_name, uint16_t kem,
                                    const std::vector<hpke::Suite>& suites, uint8_t maximum_name_length) {
  QL_ASSIGN_OR_RETURN(auto pair, hpke::KeyPair::Generate(kem));
  EchServerKey key;
  key.private_key.assign(pair->private_key().begin(), pair->private_key().end());
  Writer w(key.config);
  w.U16(kEchVersion);
  const size_t contents = w.Begin(2);
  w.U8(config_id);
  w.U16(kem);
  const size_t pk = w.Begin(2);
  w.Put(pair->public_key());
  w.End(pk);
  const size_t list = w.Begin(2);
  for (const auto& s : suites) {
    w.U16(s.kdf);
    w.U16(s.aead);
  }
  w.End(list);
  w.U8(maximum_name_length);
  const size_t name = w.Begin(1);
  w.Put(ByteSpan(reinterpret_cast<const uint8_t*>(public_name.data()), public_name.size()));
  w.End(name);
  w.U16(0);  // no extensions
  w.End(contents);
  // Checked once at the end for the whole build, for instance when a public name over 255 bytes
  // does not fit its 1-byte length.
  if (!w.ok()) return Error::New("tls: ECH configuration too long");
  return key;
}

}  // namespace quorlane::tlsengine
