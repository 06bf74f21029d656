// The QUIC sniffer: removes the header protection of a client's Initial
// packet and decrypts it with the keys anyone can derive from the packet,
// gathers the CRYPTO frames, rebuilds the ClientHello (across datagrams of
// one flow when it does not fit in one), and names the client from the
// layout of the packet and the hello.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/internal/hello.h"
#include "core/common/sniff/internal/qtls/qtls.h"
#include "core/common/sniff/internal/wire.h"
#include "core/common/sniff/quic_state.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {
namespace {

struct Version {
  uint32_t number;
  std::array<uint8_t, 20> salt;
  std::string_view key_label, iv_label, hp_label;
  uint8_t initial_type, other_type;  // the two packet types that pass
};

constexpr Version kVersions[] = {
    {0x00000001,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic key",
     "quic iv",
     "quic hp",
     0,
     1},
    {0x6b3343cf,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2 key",
     "quicv2 iv",
     "quicv2 hp",
     1,
     2},
    {0xff00001d,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic key",
     "quic iv",
     "quic hp",
     0,
     1},
};

constexpr uint8_t kFramePadding = 0x00;
constexpr uint8_t kFramePing = 0x01;
constexpr uint8_t kFrameAck = 0x02;
constexpr uint8_t kFrameAckECN = 0x03;
constexpr uint8_t kFrameCrypto = 0x06;
constexpr uint8_t kFrameConnectionClose = 0x1c;

// The record length field holds 16 bits; a hello never needs more.
constexpr size_t kMaxCryptoBytes = 65535;
constexpr size_t kMaxSavedFragments = 256;

const Error& Named(const char* text) { return *new Error(Error::New(text)); }
const Error& ErrBadType() {
  static const Error& e = Named("bad type byte");
  return e;
}
const Error& ErrBadVersion() {
  static const Error& e = Named("bad version");
  return e;
}
const Error& ErrBadPacketType() {
  static const Error& e = Named("bad packet type");
  return e;
}
const Error& ErrBadDCIDLength() {
  static const Error& e = Named("bad destination connection id length");
  return e;
}
const Error& ErrAuthentication() {
  static const Error& e = Named("message authentication failed");
  return e;
}
const Error& ErrTooMuchCrypto() {
  static const Error& e = Named("quic: crypto data of the client hello too large");
  return e;
}

// A cursor over the datagram; every read past its end fails.
struct Cursor {
  Bytes data;
  size_t at = 0;
  bool Byte(uint8_t& out) {
    if (at >= data.size()) return false;
    out = U8(data, at++);
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > data.size() - at) return false;
    at += n;
    return true;
  }
  bool Varint(uint64_t& out) {
    Bytes rest = data.subspan(at);
    if (!qtls::ReadUvarint(rest, out)) return false;
    at = data.size() - rest.size();
    return true;
  }
};

struct Fragment {
  uint64_t offset;
  Bytes payload;
};

// What the client rules need of one datagram's frame type list.
struct FrameLayout {
  size_t count = 0;
  uint8_t first = 0, last = 0;
  size_t crypto = 0;
  bool ping = false;
  bool after_first_padding = true;  // every frame after the first is PADDING
  bool before_last_padding = true;  // every frame before the last is PADDING
  bool all_padding = true;

  void Add(uint8_t type) {
    if (count == 0)
      first = type;
    else
      after_first_padding &= type == kFramePadding;
    before_last_padding = all_padding;
    all_padding &= type == kFramePadding;
    last = type;
    ++count;
    crypto += type == kFrameCrypto;
    ping |= type == kFramePing;
  }
};

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

std::string_view ClientName(const FrameLayout& f, const tls::ClientHello& h) {
  if (f.count == 1) return "firefox";
  if (f.count > 0 && f.first == kFrameCrypto && f.after_first_padding) {
    bool grease_lists = h.supported_versions.size() == 2 && IsGrease(h.supported_versions[0]) &&
                        h.supported_groups.size() == 5 && IsGrease(h.supported_groups[0]);
    bool minimal = h.cipher_suites == std::vector<uint16_t>{0x1302} &&
                   h.supported_groups == std::vector<uint16_t>{0x001d} &&
                   h.signature_algorithms == std::vector<uint16_t>{0x0403};
    if (grease_lists || minimal) return "safari";
  }
  if (f.count > 0 && f.last == kFrameCrypto && f.before_last_padding) return kQUICLibraryClient;
  if (f.crypto > 1 || f.ping) {
    bool library =
        std::find(h.supported_groups.begin(), h.supported_groups.end(), 0x11ec) != h.supported_groups.end() ||
        std::find(h.extension_types.begin(), h.extension_types.end(), 0xff01) != h.extension_types.end();
    return library ? kQUICLibraryClient : "chromium";
  }
  return "unknown";
}

// Reads the frames of a decrypted payload; CRYPTO data stays in place.
Error ReadFrames(Bytes payload, std::vector<Fragment>& fragments, FrameLayout& layout) {
  Cursor c{payload};
  uint8_t type;
  while (c.Byte(type)) {
    layout.Add(type);
    uint64_t a, b, count;
    switch (type) {
      case kFramePadding:
      case kFramePing:
        break;
      case kFrameAck:
      case kFrameAckECN: {
        if (!c.Varint(a) || !c.Varint(a) || !c.Varint(count) || !c.Varint(a)) return ErrUnexpectedEOF();
        // Each range takes at least two bytes, so the loop ends with the data.
        for (uint64_t i = 0; i < count; ++i)
          if (!c.Varint(a) || !c.Varint(b)) return ErrUnexpectedEOF();
        if (type == kFrameAckECN && (!c.Varint(a) || !c.Varint(a) || !c.Varint(a))) return ErrUnexpectedEOF();
        break;
      }
      case kFrameCrypto: {
        if (!c.Varint(a) || !c.Varint(b)) return ErrUnexpectedEOF();
        // Never read past the payload: a fragment longer than what is left is no real frame.
        if (b > payload.size() - c.at) return ErrInvalidData();
        if (b > 0) fragments.push_back({a, payload.subspan(c.at, b)});
        c.at += b;
        break;
      }
      case kFrameConnectionClose:
        if (!c.Varint(a) || !c.Varint(a) || !c.Varint(b) || !c.Skip(b)) return ErrUnexpectedEOF();
        break;
      default:
        return ErrInvalidData();
    }
  }
  return {};
}

// Removes header protection and decrypts the Initial packet in a copy of
// the datagram; `payload` then points into `copy`.
Error Decrypt(Bytes p, std::vector<std::byte>& copy, Bytes& payload) {
  Cursor c{p};
  uint8_t first;
  if (!c.Byte(first)) return ErrEOF();
  if (!(first & 0x40)) return ErrBadType();
  uint8_t v[4];
  for (auto& x : v)
    if (!c.Byte(x)) return ErrUnexpectedEOF();
  uint32_t number = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
  const Version* version = nullptr;
  for (const auto& known : kVersions)
    if (known.number == number) version = &known;
  if (!version) return ErrBadVersion();
  uint8_t type = first >> 4 & 3;
  if (type != version->initial_type && type != version->other_type) return ErrBadPacketType();
  uint8_t dcid_length;
  if (!c.Byte(dcid_length)) return ErrUnexpectedEOF();
  if (dcid_length == 0 || dcid_length > 20) return ErrBadDCIDLength();
  size_t dcid_at = c.at;
  uint8_t scid_length;
  uint64_t token_length, length;
  if (!c.Skip(dcid_length) || !c.Byte(scid_length) || !c.Skip(scid_length) || !c.Varint(token_length) ||
      !c.Skip(token_length) || !c.Varint(length))
    return ErrUnexpectedEOF();
  size_t h = c.at;
  if (length > p.size() - h) return ErrInvalidData();
  // The sample starts 4 bytes after the packet number offset.
  if (h + 4 + 16 > p.size()) return ErrInvalidData();

  Bytes dcid = p.subspan(dcid_at, dcid_length);
  auto initial = qtls::HKDFExtract(Bytes(reinterpret_cast<const std::byte*>(version->salt.data()), 20), dcid);
  std::array<std::byte, 32> client;
  qtls::HKDFExpandLabel(initial, {}, "client in", client);
  std::array<std::byte, 16> hp, key;
  std::array<std::byte, 12> iv;
  qtls::HKDFExpandLabel(client, {}, version->hp_label, hp);
  qtls::HKDFExpandLabel(client, {}, version->key_label, key);
  qtls::HKDFExpandLabel(client, {}, version->iv_label, iv);

  copy.assign(p.begin(), p.begin() + h + length);
  auto mask = qtls::AESEncryptBlock(hp, Bytes(copy).subspan(h + 4, 16));
  copy[0] ^= mask[0] & std::byte{0x0f};
  for (size_t i = 0; i < 4; ++i) copy[h + i] ^= mask[1 + i];
  size_t pn_length = (static_cast<uint8_t>(copy[0]) & 3) + 1;
  if (pn_length > length) return ErrInvalidData();
  std::array<std::byte, 8> nonce{};
  for (size_t i = 0; i < pn_length; ++i) nonce[8 - pn_length + i] = copy[h + i];
  // Bytes after the packet number belong to the payload: restore them.
  for (size_t i = pn_length; i < 4; ++i) copy[h + i] = p[h + i];

  auto aead = qtls::AEADAESGCMTLS13(key, iv);
  std::span<std::byte> sealed(copy.data() + h + pn_length, length - pn_length);
  if (!aead.Open(sealed, nonce, sealed, Bytes(copy).first(h + pn_length))) return ErrAuthentication();
  payload = Bytes(sealed).first(sealed.size() - qtls::XorNonceAEAD::kOverhead);
  return {};
}

// Saves this datagram's fragments, then the earlier ones, for the next datagram.
Error Save(Findings& found, const std::vector<Fragment>& current, std::shared_ptr<QUICSniffState> state) {
  auto next = std::make_shared<QUICSniffState>();
  next->fragments.reserve(current.size() + (state ? state->fragments.size() : 0));
  for (const Fragment& f : current) next->fragments.push_back({f.offset, {f.payload.begin(), f.payload.end()}});
  if (state)
    for (auto& f : state->fragments) next->fragments.push_back(std::move(f));
  if (next->fragments.size() > kMaxSavedFragments) return ErrTooMuchCrypto();
  found.state = std::move(next);
  return {};
}

}  // namespace

Error QUICClientHello(const Context&, Findings& found, Bytes packet) {
  thread_local std::vector<std::byte> copy;
  Bytes payload;
  if (Error err = Decrypt(packet, copy, payload)) return err;
  std::vector<Fragment> fragments;
  FrameLayout layout;
  if (Error err = ReadFrames(payload, fragments, layout)) return err;

  // This datagram's fragments first, then those of earlier datagrams.
  auto saved = std::static_pointer_cast<QUICSniffState>(std::move(found.state));
  found.state.reset();
  std::vector<Fragment> all = fragments;
  if (saved)
    for (const auto& f : saved->fragments) all.push_back({f.offset, f.payload});
  size_t total = 0;
  for (const Fragment& f : all) total += f.payload.size();
  if (total > kMaxCryptoBytes) return ErrTooMuchCrypto();

  // Walk the fragments from offset 0 as far as they join up.
  std::vector<std::byte> record(total + 5);
  size_t filled = 0;
  for (uint64_t position = 0;;) {
    auto next = std::find_if(all.begin(), all.end(), [&](const Fragment& f) { return f.offset == position; });
    if (next == all.end()) break;
    size_t take = std::min(next->payload.size(), total - filled);
    std::memcpy(record.data() + 5 + filled, next->payload.data(), take);
    filled += take;
    position = next->offset + next->payload.size();
  }
  // The record holds what joined up; repeated fragments (retransmitted
  // Initials) add nothing to it.
  record[0] = std::byte{22};
  record[1] = std::byte{3};
  record[2] = std::byte{3};
  record[3] = std::byte(filled >> 8);
  record[4] = std::byte(filled & 0xff);

  found.protocol = kProtocolQUIC;
  tls::ClientHello& hello = ThreadClientHello();
  if (auto err = hello.ParseSegment(Bytes(record).first(filled + 5))) {
    if (Error save = Save(found, fragments, std::move(saved))) return save;
    return NeedMoreData(Error::New(err->Text()));
  }
  found.domain = hello.server_name;
  if (found.client.empty()) found.client = ClientName(layout, hello);
  return {};
}

}  // namespace quorlane::sniff
