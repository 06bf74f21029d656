// Fuzzes every stream and packet sniffer and the ClientHello parser.
//
// The first byte chooses where the stream is cut into two buffers (so the
// readers cross buffer boundaries) and, when its top bit is set, that the
// rest is sealed as a client's QUIC Initial payload, so the QUIC sniffer's
// frame reader and reassembly are reached and not only its header checks.
// The QUIC flow state carries from one half of the input to the other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/common/sniff/errors.h"
#include "core/common/sniff/internal/qtls/qtls.h"
#include "core/common/sniff/sniffer.h"
#include "core/common/tls/client_hello.h"

namespace {

using quorlane::sniff::Bytes;
namespace qtls = quorlane::sniff::qtls;

// A version 1 Initial around `payload`, under a fixed destination id.
std::vector<std::byte> SealInitial(Bytes payload) {
  static const uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const std::byte dcid[8] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                             std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
  auto initial = qtls::HKDFExtract(Bytes(reinterpret_cast<const std::byte*>(kSalt), sizeof kSalt), dcid);
  std::array<std::byte, 32> secret;
  qtls::HKDFExpandLabel(initial, {}, "client in", secret);
  std::array<std::byte, 16> key, hp;
  std::array<std::byte, 12> iv;
  qtls::HKDFExpandLabel(secret, {}, "quic key", key);
  qtls::HKDFExpandLabel(secret, {}, "quic iv", iv);
  qtls::HKDFExpandLabel(secret, {}, "quic hp", hp);
  // At least 16 payload bytes, so the header-protection sample exists.
  std::vector<std::byte> body(payload.begin(), payload.end());
  if (body.size() < 16) body.resize(16);
  size_t length = 4 + body.size() + 16;
  std::vector<std::byte> p = {std::byte{0xc3}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{8}};
  p.insert(p.end(), dcid, dcid + 8);
  p.insert(p.end(), {std::byte{0}, std::byte{0}, std::byte(0x40 | length >> 8), std::byte(length & 0xff)});
  size_t pn_at = p.size();
  p.insert(p.end(), 4, std::byte{0});
  std::vector<std::byte> sealed(body.size() + 16);
  const std::byte nonce[8] = {};
  qtls::AEADAESGCMTLS13(key, iv).Seal(sealed, nonce, body, p);
  p.insert(p.end(), sealed.begin(), sealed.end());
  auto mask = qtls::AESEncryptBlock(hp, Bytes(p).subspan(pn_at + 4, 16));
  p[0] ^= mask[0] & std::byte{0x0f};
  for (int i = 0; i < 4; ++i) p[pn_at + i] ^= mask[1 + i];
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const uint8_t control = data[0];
  Bytes input(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  quorlane::Context ctx;

  // Stream sniffers over one buffer and over the same bytes in two.
  size_t cut = input.empty() ? 0 : (control & 0x7f) % input.size();
  const Bytes halves[] = {input.first(cut), input.subspan(cut)};
  for (auto sniffer : quorlane::sniff::kDefaultStreamSniffers) {
    quorlane::sniff::Findings whole, split;
    quorlane::Error a = sniffer(ctx, whole, quorlane::sniff::StreamReader(input));
    quorlane::Error b = sniffer(ctx, split, quorlane::sniff::StreamReader(halves));
    // Where the buffers end must not change what a sniffer finds.
    if (a.Text() != b.Text() || whole.protocol != split.protocol || whole.domain != split.domain ||
        whole.client != split.client) {
      std::fprintf(stderr, "cut at %zu changes the outcome: \"%s\" %s/%s/%s vs \"%s\" %s/%s/%s\n", cut,
                   a.Text().c_str(), whole.protocol.c_str(), whole.domain.c_str(), whole.client.c_str(),
                   b.Text().c_str(), split.protocol.c_str(), split.domain.c_str(), split.client.c_str());
      __builtin_trap();
    }
  }

  // Packet sniffers; the QUIC flow sees the two halves as two datagrams.
  quorlane::sniff::Findings flow;
  for (Bytes datagram : halves) {
    std::vector<std::byte> sealed;
    if (control & 0x80) {
      sealed = SealInitial(datagram);
      datagram = sealed;
    }
    for (auto sniffer : quorlane::sniff::kDefaultPacketSniffers) {
      quorlane::sniff::Findings md;
      (void)sniffer(ctx, sniffer == quorlane::sniff::QUICClientHello ? flow : md, datagram);
    }
  }

  quorlane::tls::ClientHello hello;
  if (auto err = hello.ParseSegment(input)) (void)err->Text();
  return 0;
}
