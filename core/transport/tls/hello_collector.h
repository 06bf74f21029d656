// Gathers a client's first handshake message (its ClientHello) from the
// records it sends, keeping every byte read so that a server that only
// looked can hand the stream on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane::tls {

class HelloCollector {
 public:
  enum Status : uint8_t { kMore, kDone, kNotHello };

  // Bytes of ClientHello records read before giving up on the message.
  static constexpr size_t kMaxHelloBytes = 64 * 1024;

  Status Add(std::span<const std::byte> data);
  // The handshake message, header included, once Add returned kDone.
  const std::vector<uint8_t>& message() const { return message_; }
  // Everything read so far, records as they came.
  std::vector<uint8_t> TakeRaw() { return std::move(raw_); }

 private:
  std::vector<uint8_t> raw_;
  size_t parsed_ = 0;
  std::vector<uint8_t> message_;
};

}  // namespace quorlane::tls
