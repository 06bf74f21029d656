// What version 3 proves with the password: a session ID that signs the
// ClientHello it sits in, a running HMAC whose four-byte tags sign every
// data frame in each direction, and the key the server masks the handshake
// server's application data with, so that only a client that knows the
// password can read that handshake.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::shadowtls {

inline constexpr size_t kV3TagSize = 4;
inline constexpr size_t kV3SessionIdSize = 32;
inline constexpr size_t kServerRandomSize = 32;
using V3Tag = std::array<std::byte, kV3TagSize>;
using ServerRandom = std::array<std::byte, kServerRandomSize>;

// HMAC-SHA1 keyed with the password over a running input. Its state is a
// plain value: copying it is how a tag is taken (or tried) without ending
// the stream, and it allocates nothing.
class StreamHmac {
 public:
  explicit StreamHmac(std::string_view key);
  void Update(std::span<const std::byte> data);
  void Update(std::string_view data) { Update(std::as_bytes(std::span(data.data(), data.size()))); }
  // The first four bytes of the HMAC of everything so far.
  V3Tag Tag() const;

 private:
  SHA_CTX inner_;
  SHA_CTX outer_;
};

// The HMAC of one direction after the switch, or of the masked handshake
// (`suffix` empty): seeded with the server random and "C" or "S".
StreamHmac V3Hmac(std::string_view password, const ServerRandom& random, std::string_view suffix);

// SHA-256 of the password and the server random: the mask of the handshake
// server's application data, repeated over each record's payload.
std::array<std::byte, 32> V3MaskKey(std::string_view password, const ServerRandom& random);
// XORs `data` with the mask repeated from its first byte.
void ApplyMask(const std::array<std::byte, 32>& key, std::span<std::byte> data);

// Writes the session ID of a ClientHello handshake message: `session_id`
// lies inside `hello` and is all zero on entry. 28 random bytes, then the
// tag of the whole message as it reads with those and four zero bytes.
void SignSessionId(std::string_view password, std::span<std::byte> hello, std::span<std::byte> session_id);

// The index of the password that signed the ClientHello in `record` (a
// whole TLS record, header included), or none: not a ClientHello in one
// record, no 32-byte session ID, or no password matches.
std::optional<size_t> CheckSessionId(std::span<const std::byte> record, const std::vector<std::string>& passwords);

// What the first record of the handshake server says: its random, and
// whether it chose TLS 1.3. None when it is not a ServerHello.
struct ServerHelloFacts {
  ServerRandom random{};
  bool tls13 = false;
};
std::optional<ServerHelloFacts> ReadServerHello(std::span<const std::byte> record);

}  // namespace quorlane::shadowtls
