// The server's strict reader of a ClientHello message.
#include <algorithm>
#include <string>
#include <vector>

#include "core/common/tls/server.h"

namespace quorlane::tlsengine {
namespace {

constexpr uint16_t kHelloExtServerName = 0;
constexpr uint16_t kHelloExtSupportedGroups = 10;
constexpr uint16_t kHelloExtSignatureAlgorithms = 13;
constexpr uint16_t kHelloExtAlpn = 16;
constexpr uint16_t kHelloExtSupportedVersions = 43;
constexpr uint16_t kHelloExtKeyShare = 51;

// Reads a vector of 16-bit values whose byte length has a `prefix`-byte
// prefix; an odd length is malformed.
bool ReadU16List(Reader& r, int prefix, std::vector<uint16_t>& out) {
  // An empty list passes here, so a caller that needs entries checks for that itself, as the
  // cipher suites do. The parity test comes before the loop so that each U16 finds two bytes: 4
  // bytes give two values, 3 are refused.
  Reader list = r.Sub(prefix);
  if (!r.ok() || list.remaining() % 2 != 0) return false;
  while (!list.empty()) out.push_back(list.U16());
  return true;
}

}  // namespace

// Goes by supported_versions alone; legacy_version is not consulted, so a hello without that
// extension gives false.
bool ClientHelloView::OffersTls13() const {
  return std::find(versions.begin(), versions.end(), uint16_t{0x0304}) != versions.end();
}

// An empty result can only mean "no such share" for a parsed hello, because the parser refuses
// empty keys and repeated groups.
ByteSpan ClientHelloView::ShareOf(uint16_t group) const {
  for (const Share& s : key_shares) {
    if (s.group == group) return s.key;
  }
  return {};
}

// Clears `out` first, but an error part way leaves it partly filled, so use it only on success.
// `message` must outlive `out`, whose spans point into it.
Error ParseClientHelloMessage(ByteSpan message, ClientHelloView& out) {
  out = ClientHelloView{};
  out.message = message;
  Reader m(message);
  if (m.U8() != 1) return Error::New("not a ClientHello");
  Reader r = m.Sub(3);
  if (!m.ok() || !m.empty()) return Error::New("bad ClientHello length");
  out.legacy_version = r.U16();
  out.random = r.Take(32);
  // Header 4, version 2, random 32 and the ID's length byte 1 put the first ID byte at offset 39.
  out.session_id_offset = 4 + 2 + 32 + 1;
  out.session_id = r.Vector(1);
  if (!r.ok() || out.session_id.size() > 32) return Error::New("bad ClientHello session ID");
  if (!ReadU16List(r, 2, out.cipher_suites) || out.cipher_suites.empty()) return Error::New("bad ClientHello cipher suites");
  const ByteSpan compression = r.Vector(1);
  if (!r.ok() || compression.empty()) return Error::New("bad ClientHello compression methods");
  out.offers_compression = compression.size() != 1 || compression[0] != 0;
  if (r.empty()) return {};  // no extensions: TLS 1.2 or older
  Reader exts = r.Sub(2);
  if (!r.ok() || !r.empty()) return Error::New("bad ClientHello extensions");
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    const uint16_t type = exts.U16();
    Reader b = exts.Sub(2);
    if (!exts.ok()) return Error::New("bad ClientHello extension");
    // Checked before the switch, since a second copy would append to the lists the first one
    // filled.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return Error::New("duplicate ClientHello extension");
    seen.push_back(type);
    bool ok = true;
    switch (type) {
      case kHelloExtServerName: {
        Reader list = b.Sub(2);
        while (ok && list.ok() && !list.empty()) {
          const uint8_t name_type = list.U8();
          const ByteSpan name = list.Vector(2);
          // The first non-empty name of type 0 is kept; later entries are still read, so their
          // lengths are checked too.
          if (name_type == 0 && out.server_name.empty()) out.server_name.assign(name.begin(), name.end());
        }
        ok = list.ok();
        break;
      }
      case kHelloExtSupportedGroups: ok = ReadU16List(b, 2, out.groups); break;
      case kHelloExtSignatureAlgorithms: ok = ReadU16List(b, 2, out.signature_schemes); break;
      case kHelloExtSupportedVersions: ok = ReadU16List(b, 1, out.versions); break;
      case kHelloExtAlpn: {
        Reader list = b.Sub(2);
        while (list.ok() && !list.empty()) {
          const ByteSpan p = list.Vector(1);
          // Failing the reader ends the loop and turns `ok` false; the entry still appended below
          // goes no further than a refused hello.
          if (p.empty()) list.Fail();
          out.alpn.emplace_back(p.begin(), p.end());
        }
        ok = list.ok();
        break;
      }
      case kHelloExtKeyShare: {
        Reader list = b.Sub(2);
        while (list.ok() && !list.empty()) {
          const uint16_t group = list.U16();
          const ByteSpan key = list.Vector(2);
          if (key.empty()) list.Fail();
          for (const auto& s : out.key_shares) {
            if (s.group == group) list.Fail();
          }
          out.key_shares.push_back({group, key});
        }
        ok = list.ok();
        break;
      }
      // Unknown extensions are consumed whole, or the emptiness check below would refuse them.
      default: b.Rest(); break;
    }
    // Also catches bytes after an inner list: a 10-byte body whose 2-byte prefix claims 5 leaves 3
    // over and is refused.
    if (!ok || !b.ok() || !b.empty()) return Error::New("bad ClientHello extension " + std::to_string(type));
  }
  return {};
}

}  // namespace quorlane::tlsengine
