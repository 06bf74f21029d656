// The 2022 edition's datagrams without I/O.
//
// AES methods: a separate header of session ID and packet ID in one AES
// block under the first key of the chain, the identity headers of the
// chain (client to server only), then the body sealed under the subkey of
// the session ID with the separate header's last 12 bytes as nonce.
// ChaCha20: a random 24-byte nonce, then session ID, packet ID and body
// sealed with XChaCha20-Poly1305 under the key itself.
// The body: type, timestamp, the client's session ID (replies only),
// padding length, padding, address and payload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/common/network/buffer.h"
#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/protocol/shadowsocks/wire/method.h"

namespace quorlane::shadowsocks {

inline constexpr size_t kSeparateHeaderSize = 16;
inline constexpr size_t kXNonceSize = 24;

// One AES block under a fixed key: what the separate and identity headers
// are sealed with.
class BlockCipher {
 public:
  BlockCipher();
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  // `key` is 16 or 32 bytes.
  void Init(std::span<const std::byte> key, bool encrypt);
  // One 16-byte block; `out` may equal `in`.
  void Apply(const std::byte* in, std::byte* out);

 private:
  evp_cipher_ctx_st* ctx_;
};

// The packet IDs of one session seen so far, over a sliding window: an ID
// seen before, or one too far behind the newest, is refused.
class ReplayWindow {
 public:
  static constexpr uint64_t kWords = 32;  // 2048 IDs

  bool Check(uint64_t id) const;
  // Records `id`, once its packet opened.
  void Accept(uint64_t id);

 private:
  bool any_ = false;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

struct SeparateHeader {
  uint64_t session = 0;
  uint64_t packet = 0;
  std::array<std::byte, kSeparateHeaderSize> plain{};
};
SeparateHeader ParseSeparateHeader(const std::byte* plain);

// Whether the method's datagrams take the ChaCha20 form.
bool UsesXChaChaPackets(const Method& method);

// What a writer leaves in front of its payload for the headers to go in place.
size_t Packet2022Headroom(const Method& method);

// The client side of one flow: its own session and the server's.
class ClientSession2022 {
 public:
  explicit ClientSession2022(MethodPtr method);

  Result<network::Buffer*> Seal(network::Buffer& buffer, const network::Socksaddr& destination, network::Buffer& room);
  // Opens one reply in place: on success `buffer` holds the payload.
  Result<network::Socksaddr> Open(network::Buffer& buffer);

 private:
  MethodPtr method_;
  uint64_t session_;
  uint64_t next_packet_ = 0;
  BlockCipher header_sealer_;
  std::vector<std::unique_ptr<BlockCipher>> identity_sealers_;  // one per identity key
  AeadCipher sealer_;
  BlockCipher header_opener_;
  // The server's current session and the subkey of its replies.
  bool server_known_ = false;
  uint64_t server_session_ = 0;
  AeadCipher opener_;
  ReplayWindow window_;
};

// Takes a client datagram apart for a server: the separate header, which a
// server of several users or a relay follows with an identity header.
class PacketHeaderOpener {
 public:
  // `key`: the key the first header is sealed under (the user's, the
  // server's or the relay's).
  explicit PacketHeaderOpener(MethodPtr key);
  // AES methods only: the separate header opened from the datagram's start.
  SeparateHeader OpenHeader(const network::Buffer& buffer);
  // The key hash the identity header after the separate header names.
  std::array<std::byte, 16> OpenIdentity(const network::Buffer& buffer, const SeparateHeader& header);
  const Method& Key() const { return *key_; }

 private:
  MethodPtr key_;
  BlockCipher opener_;
};

// What a server keeps of one client session: the subkey and window of the
// client's datagrams, and its own session for the replies.
class ServerSession2022 {
 public:
  ServerSession2022(MethodPtr user, uint64_t client_session);

  // AES methods: opens the body after the separate header (and `skip`
  // identity bytes) in place. ChaCha20: opens the whole datagram; its
  // session ID must be this one's. On success `buffer` holds the payload.
  Result<network::Socksaddr> Open(network::Buffer& buffer, const SeparateHeader& header, size_t skip);
  Result<network::Buffer*> Seal(network::Buffer& buffer, const network::Socksaddr& source, network::Buffer& room);
  const MethodPtr& User() const { return user_; }
  uint64_t ClientSession() const { return client_session_; }

 private:
  MethodPtr user_;
  uint64_t client_session_;
  AeadCipher opener_;
  ReplayWindow window_;
  uint64_t session_;
  uint64_t next_packet_ = 0;
  BlockCipher header_sealer_;
  AeadCipher sealer_;
};

// The ChaCha20 form: opens a whole client datagram under `key` and reads
// its session and packet IDs. `buffer` then holds what follows them.
Result<SeparateHeader> OpenXChaChaPacket(const Method& key, network::Buffer& buffer);

// A relay's hold on one client session: its window, and the next key the
// separate header is sealed under on its way on.
struct RelaySession2022 {
  explicit RelaySession2022(const Method& next);
  // Checks the packet ID and rewrites the datagram for the next hop in
  // place: the separate header sealed again, this hop's identity header
  // dropped. False for a replayed packet.
  bool Forward(network::Buffer& buffer, const SeparateHeader& header);

  ReplayWindow window;
  BlockCipher next_sealer;
};

}  // namespace quorlane::shadowsocks
