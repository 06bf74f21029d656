// The three crypto pieces of QUIC's Initial packets the QUIC sniffer needs:
// HKDF with TLS 1.3 labels, AES-GCM with the TLS 1.3 XOR nonce, and the
// variable-length integer. Over OpenSSL's libcrypto; the contexts are kept
// per thread and re-keyed, so a sniff creates no library object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorlane::sniff::qtls {

using Bytes = std::span<const std::byte>;

// Reads one QUIC variable-length integer from the front of `in` and
// advances it; false (and `in` unchanged) when the data ends first.
bool ReadUvarint(Bytes& in, uint64_t& out);

// HKDF-Extract with SHA-256.
std::array<std::byte, 32> HKDFExtract(Bytes salt, Bytes secret);
// HKDF-Expand with SHA-256 and the TLS 1.3 label block ("tls13 " + label).
void HKDFExpandLabel(Bytes secret, Bytes context, std::string_view label, std::span<std::byte> out);

// AES-GCM whose 12-byte nonce is the IV with an 8-byte counter XORed into
// its last 8 bytes.
class XorNonceAEAD {
 public:
  static constexpr size_t kNonceSize = 8;
  static constexpr size_t kOverhead = 16;

  // `out` gets plaintext.size() + kOverhead bytes; it may be the plaintext.
  void Seal(std::span<std::byte> out, Bytes nonce, Bytes plaintext, Bytes aad) const;
  // `out` gets ciphertext.size() - kOverhead bytes; it may be the
  // ciphertext. False when the data is not authentic.
  bool Open(std::span<std::byte> out, Bytes nonce, Bytes ciphertext, Bytes aad) const;

 private:
  friend XorNonceAEAD AEADAESGCMTLS13(Bytes key, Bytes iv);
  std::array<std::byte, 32> key_{};
  size_t key_size_ = 0;
  std::array<std::byte, 12> nonce_mask_{};
};

// AES-GCM for a 16- or 32-byte key and a 12-byte IV.
XorNonceAEAD AEADAESGCMTLS13(Bytes key, Bytes iv);

// One AES-128 block: the header-protection mask.
std::array<std::byte, 16> AESEncryptBlock(Bytes key, Bytes block);

}  // namespace quorlane::sniff::qtls
