// The records of a TLS 1.3 connection taken over from the library, as a
// peer sends them: the input scripts records sealed under the connection's
// keys (application data with padding, alerts, handshake messages, key
// updates the sender follows) and raw bytes that seal nothing, then cuts
// the stream into reads and opens it as the connection's reads or as a
// copy's transform does. Whatever arrives, opening ends (bytes, an error
// or the end) and never stalls on input it was given; the sealing side
// goes on after key updates the peer asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/common/tls/key_schedule.h"
#include "core/transport/tls/owned_records.h"

using namespace quorlane;
namespace te = quorlane::tlsengine;

namespace {

struct Script {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, left);
    std::span<const uint8_t> out(p, n);
    p += n;
    left -= n;
    return out;
  }
};

void SealInto(te::RecordCipher& cipher, te::ContentType type, std::span<const uint8_t> body, size_t padding,
              std::vector<uint8_t>& stream) {
  const size_t at = stream.size();
  stream.resize(at + te::kRecordHeaderSize + body.size() + 1 + padding + te::kAeadTagSize);
  std::copy(body.begin(), body.end(), stream.begin() + static_cast<ptrdiff_t>(at + te::kRecordHeaderSize));
  const size_t n = cipher.Seal(type, {stream.data() + at, stream.size() - at}, body.size(), padding);
  stream.resize(at + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script in{data, size};
  const te::Suite* suite = te::FindSuite(static_cast<uint16_t>(te::kTlsAes128GcmSha256 + in.Byte() % 3));
  const bool as_copy = in.Byte() & 1;
  const size_t cut = 1 + size_t{in.Byte()} * 97;
  const size_t out_size = 1 + size_t{in.Byte()} * 300;

  te::Secret secret;
  secret.size = te::HashSize(suite->hash);
  for (size_t i = 0; i < secret.size; ++i) secret.bytes[i] = static_cast<uint8_t>(i);
  te::Secret peer_secret = secret;
  te::RecordCipher peer;
  peer.SetKey(te::RecordCipher::Version::kTls13, suite->aead, te::DeriveTrafficKey(suite->hash, suite->aead, secret));

  std::vector<uint8_t> stream;
  while (in.left > 0 && stream.size() < (1 << 20)) {
    const uint8_t op = in.Byte();
    switch (op % 6) {
      case 0: {  // application data
        const size_t len = (size_t{in.Byte()} << 8 | in.Byte()) % (te::kMaxPlaintext + 1);
        std::vector<uint8_t> body(len, 0x5a);
        SealInto(peer, te::ContentType::kApplicationData, body, in.Byte() % 4, stream);
        break;
      }
      case 1: {
        const uint8_t alert[2] = {in.Byte(), in.Byte()};
        SealInto(peer, te::ContentType::kAlert, alert, 0, stream);
        break;
      }
      case 2:
        SealInto(peer, te::ContentType::kHandshake, in.Take(in.Byte()), 0, stream);
        break;
      case 3: {  // a key update; the sender's key moves on after it
        const uint8_t update[5] = {24, 0, 0, 1, static_cast<uint8_t>(in.Byte() & 1)};
        SealInto(peer, te::ContentType::kHandshake, update, 0, stream);
        peer_secret = te::NextTrafficSecret(suite->hash, peer_secret);
        peer.SetKey(te::RecordCipher::Version::kTls13, suite->aead,
                    te::DeriveTrafficKey(suite->hash, suite->aead, peer_secret));
        break;
      }
      default: {  // raw bytes
        auto raw = in.Take(in.Byte());
        stream.insert(stream.end(), raw.begin(), raw.end());
        break;
      }
    }
  }

  tls::OwnedRecords records(*suite, {secret, 0}, {secret, 0}, network::Buffer(), {});
  std::vector<std::byte> out(out_size);
  auto bytes = std::as_writable_bytes(std::span(stream));
  bool done = false;
  while (!done && !bytes.empty()) {
    auto piece = bytes.first(std::min(cut, bytes.size()));
    bytes = bytes.subspan(piece.size());
    if (as_copy) {
      while (!piece.empty()) {
        size_t used = 0;
        auto got = records.Opener().ProduceFrom(piece, out, 0, used);
        piece = piece.subspan(used);
        if (!got || records.Ended()) {
          done = true;
          break;
        }
        if (got->bytes == 0 && used == 0) std::abort();  // stalled on input it was given
      }
    } else {
      while (!piece.empty()) {
        auto space = records.InputSpace();
        if (space.empty()) std::abort();
        const size_t n = std::min(space.size(), piece.size());
        std::copy(piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n), space.begin());
        records.Commit(n);
        piece = piece.subspan(n);
        for (;;) {
          auto got = records.Open(out);
          if (!got) {
            done = true;
            break;
          }
          if (*got == 0) break;
          if (*got > out.size()) std::abort();
        }
        if (done) break;
      }
    }
  }
  // The sending side, after whatever key updates were asked for.
  std::vector<std::byte> sealed;
  const std::byte plain[3] = {};
  records.Seal(plain, sealed);
  records.SealCloseNotify(sealed);
  return 0;
}
