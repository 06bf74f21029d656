/*
 * Reassembles the first handshake message from TLS records, which may split it anywhere, and keeps
 * the raw bytes beside it.
 */
#include "core/transport/tls/hello_collector.h"

#include "core/common/tls/record.h"

namespace quorlane::tls {

HelloCollector::Status HelloCollector::Add(std::span<const std::byte> data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  raw_.insert(raw_.end(), p, p + data.size());
  while (raw_.size() - parsed_ >= 5) {
    const uint8_t* h = raw_.data() + parsed_;
    const size_t len = (size_t{h[3]} << 8) | h[4];
    if (h[0] != 22 || h[1] != 3 || len == 0 || len > tlsengine::kMaxPlaintext) return kNotHello;
    // An incomplete record stays unparsed until a later Add brings the rest.
    if (raw_.size() - parsed_ < 5 + len) break;
    message_.insert(message_.end(), h + 5, h + 5 + len);
    parsed_ += 5 + len;
    if (message_.size() >= 4) {
      if (message_[0] != 1) return kNotHello;
      // Length bytes 00 02 00 mean a 512-byte body, so 516 with the header.
      const size_t want = 4 + ((size_t{message_[1]} << 16) | (size_t{message_[2]} << 8) | message_[3]);
      if (want > kMaxHelloBytes) return kNotHello;
      if (message_.size() >= want) {
        // Drops what follows the message in its record; raw_ still has it.
        message_.resize(want);
        return kDone;
      }
    }
  }
  return raw_.size() > kMaxHelloBytes + 5 ? kNotHello : kMore;
}

}  // namespace quorlane::tls
