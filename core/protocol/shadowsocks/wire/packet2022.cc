/*
 * Seals and opens the 2022 edition's datagrams and keeps the session state behind them. In the AES
 * form a block with session and packet ID is sealed on its own, and the body is sealed under a key
 * derived from the session ID; in the XChaCha20 form IDs and body are sealed together under the
 * method's key and a random nonce. A client session seals requests and opens replies. For a server
 * or relay the header is opened first, and the resulting IDs are passed to the session that
 * handles the rest.
 */
#include "core/protocol/shadowsocks/wire/packet2022.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/socks/address.h"
#include "core/protocol/shadowsocks/wire/header2022.h"
#include "core/protocol/shadowsocks/wire/packet.h"

namespace quorlane::shadowsocks {
namespace {

// The first body byte tells the direction; ParseBody refuses the wrong one, so a request cannot be
// taken for a reply.
constexpr uint8_t kClientType = 0;
constexpr uint8_t kServerType = 1;
// Type, timestamp and padding length; replies add the client's session.
constexpr size_t kBodyHeaderSize = 1 + 8 + 2;
constexpr size_t kSessionIdSize = 8;
// The nonce of an AES body: the separate header's last 12 bytes.
constexpr size_t kNonceOffset = 4;

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Puts the body's header and the address in front of the payload. Replies
// carry the client's session.
Error PutBody(network::Buffer& out, const Method& method, const network::Socksaddr& address, bool reply,
              uint64_t client_session) {
  size_t length = socks::AddressLength(address);
  if (length == 0) return Error::New("fqdn too long");
  // Fields are put in from last to first, because each ExtendHeader grows the buffer at its front.
  // On the wire the order is type, timestamp, client session (replies only), padding length,
  // address, payload.
  socks::PutAddress(out.ExtendHeader(length).data(), address);
  std::memset(out.ExtendHeader(2).data(), 0, 2);  // no padding
  if (reply) PutU64(out.ExtendHeader(kSessionIdSize).data(), client_session);
  PutU64(out.ExtendHeader(8).data(), method.UnixNow());
  out.ExtendHeader(1)[0] = static_cast<std::byte>(reply ? kServerType : kClientType);
  return {};
}

// Reads the opened body in `buffer` up to the payload, which stays.
Result<network::Socksaddr> ParseBody(network::Buffer& buffer, const Method& method, bool reply,
                                     uint64_t client_session) {
  // 11 bytes for a request, 19 for a reply.
  size_t header = kBodyHeaderSize + (reply ? kSessionIdSize : 0);
  if (buffer.Len() < header) return Error::New("short packet");
  const std::byte* at = buffer.Data();
  if (static_cast<uint8_t>(at[0]) != (reply ? kServerType : kClientType)) return Error::New("bad header type");
  if (Error err = CheckTimestamp(GetU64(at + 1), method.UnixNow())) return err;
  at += 9;
  if (reply) {
    if (GetU64(at) != client_session) return Error::New("bad client session id");
    at += kSessionIdSize;
  }
  size_t padding = static_cast<size_t>(at[0]) << 8 | static_cast<size_t>(at[1]);
  // The length check above keeps this subtraction from wrapping. In a 100-byte request body,
  // padding may be at most 89.
  if (padding > buffer.Len() - header) return Error::New("bad padding length: " + std::to_string(padding));
  buffer.Advance(header + padding);
  size_t consumed = 0;
  auto address = socks::ParseAddress(buffer.Bytes(), consumed);
  if (!address) return address.error();
  buffer.Advance(consumed);
  return *address;
}

// Keeps the IDs both as numbers and as wire bytes: the replay windows need the numbers, while the
// body nonce and the identity masks are cut from the bytes.
SeparateHeader NewHeader(uint64_t session, uint64_t packet) {
  SeparateHeader header{session, packet, {}};
  PutU64(header.plain.data(), session);
  PutU64(header.plain.data() + 8, packet);
  return header;
}

// Seals an AES body (what lies after `front` bytes of `out`) under the
// header's nonce, then seals the separate header itself.
void SealAes(network::Buffer& out, size_t front, const SeparateHeader& header, AeadCipher& sealer,
             BlockCipher& header_sealer) {
  std::byte* body = out.Data() + front;
  size_t length = out.Len() - front;
  // The nonce is the low half of the session ID and the whole packet ID, so it differs for each
  // packet number under one session key. It comes from the plain header, which is why the receiver
  // must open the header before the body.
  sealer.SetNonce(std::span(header.plain).subspan(kNonceOffset));
  sealer.Seal(body, length, body);
  out.Extend(kTagSize);
  header_sealer.Apply(header.plain.data(), out.Data());
}

// Seals the ChaCha20 form: the IDs and body behind a random nonce.
void SealXChaCha(network::Buffer& out, const Method& key, const SeparateHeader& header) {
  // The IDs go in before the length is taken, so they are encrypted and authenticated along with
  // the body.
  std::memcpy(out.ExtendHeader(kSeparateHeaderSize).data(), header.plain.data(), kSeparateHeaderSize);
  size_t length = out.Len();
  auto nonce = out.ExtendHeader(kXNonceSize);
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kXNonceSize);
  auto* m = reinterpret_cast<unsigned char*>(out.Data() + kXNonceSize);
  // The text is encrypted over itself and the tag lands right behind it, in the tail reserved by
  // RoomFor. The key is the method's own, with no session key derived.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(m, m + length, nullptr, m, length, nullptr, 0, nullptr,
                                                      reinterpret_cast<const unsigned char*>(nonce.data()),
                                                      reinterpret_cast<const unsigned char*>(key.Key().data()));
  out.Extend(kTagSize);
}

// Opens an AES body after `front` bytes in place; `buffer` then holds it.
bool OpenAes(network::Buffer& buffer, size_t front, const SeparateHeader& header, AeadCipher& opener) {
  if (buffer.Len() < front + kTagSize) return false;
  size_t sealed = buffer.Len() - front;
  opener.SetNonce(std::span(header.plain).subspan(kNonceOffset));
  // On failure the buffer is neither advanced nor truncated.
  if (!opener.Open(buffer.Data() + front, sealed, buffer.Data() + front)) return false;
  buffer.Advance(front);
  buffer.Truncate(sealed - kTagSize);
  return true;
}

}  // namespace

BlockCipher::BlockCipher() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) std::abort();
}

BlockCipher::~BlockCipher() { EVP_CIPHER_CTX_free(ctx_); }

void BlockCipher::Init(std::span<const std::byte> key, bool encrypt) {
  // A 16-byte key selects AES-128; any other length is read as a 32-byte AES-256 key.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  if (EVP_CipherInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                        encrypt ? 1 : 0) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) <= 0) {
    std::fprintf(stderr, "shadowsocks: block cipher init failed\n");
    std::abort();
  }
}

// Handles exactly one block, and `in` may equal `out`. ECB carries nothing from block to block, so
// one context serves headers in any order.
void BlockCipher::Apply(const std::byte* in, std::byte* out) {
  int len = 0;
  if (EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out), &len, reinterpret_cast<const unsigned char*>(in),
                       kSeparateHeaderSize) <= 0) {
    std::fprintf(stderr, "shadowsocks: block cipher failed\n");
    std::abort();
  }
}

// Only asks; nothing is recorded until Accept, so a datagram that later fails to open does not use
// up its ID.
bool ReplayWindow::Check(uint64_t id) const {
  if (!any_ || id > last_) return true;
  // The window is a ring of 64-bit words, one bit per ID, and its age is measured in whole words.
  // With last_ at 200 (word 3), ID 70 sits in word 1, bit 6, two words back; it is refused as too
  // old if kWords is 2 or less.
  if (last_ / 64 - id / 64 >= kWords) return false;
  return !(bits_[(id / 64) % kWords] >> (id % 64) & 1);
}

void ReplayWindow::Accept(uint64_t id) {
  if (!any_ || id > last_) {
    // Going from 60 to 70 clears word 1 and then sets its bit 6; going from 60 to 62 stays in word
    // 0 and clears nothing. The kWords limit ends the loop after one full turn of the ring,
    // however far the ID jumps.
    uint64_t from = any_ ? last_ / 64 + 1 : id / 64;
    // Words the window slides past are cleared for their new IDs.
    for (uint64_t word = from; word <= id / 64 && word - from < kWords; ++word) bits_[word % kWords] = 0;
    any_ = true;
    last_ = id;
  }
  bits_[(id / 64) % kWords] |= uint64_t{1} << (id % 64);
}

bool UsesXChaChaPackets(const Method& method) { return method.Cipher() == EVP_chacha20_poly1305(); }

SeparateHeader ParseSeparateHeader(const std::byte* plain) {
  SeparateHeader header{GetU64(plain), GetU64(plain + 8), {}};
  std::memcpy(header.plain.data(), plain, kSeparateHeaderSize);
  return header;
}

// An upper bound that serves both directions: it counts the client session, which only replies
// carry, and the longest address. Both Seal methods ask RoomFor for this much, so the headers can
// be prepended without further checks.
size_t Packet2022Headroom(const Method& method) {
  size_t front = UsesXChaChaPackets(method) ? kXNonceSize + kSeparateHeaderSize
                                            : kSeparateHeaderSize + method.IdentityKeys().size() * kIdentityHeaderSize;
  return front + kBodyHeaderSize + kSessionIdSize + socks::kMaxAddressLength;
}

ClientSession2022::ClientSession2022(MethodPtr method) : method_(std::move(method)), session_(RandomU64()) {
  // The XChaCha20 form uses the method's key directly, so none of the contexts below are needed.
  if (UsesXChaChaPackets(*method_)) return;
  const auto& identities = method_->IdentityKeys();
  size_t key_size = method_->KeySize();
  // Requests have their header sealed for the first hop, which holds the first identity key.
  // Without identity keys that is the user's own key, which also opens the headers of replies.
  header_sealer_.Init(identities.empty() ? method_->Key() : std::span<const std::byte>(identities[0]).first(key_size),
                      true);
  for (const auto& identity : identities) {
    auto& sealer = identity_sealers_.emplace_back(std::make_unique<BlockCipher>());
    sealer->Init(std::span<const std::byte>(identity).first(key_size), true);
  }
  std::byte session[kSessionIdSize];
  PutU64(session, session_);
  // The session ID takes the place of the salt, so one derived key serves all requests of this
  // session.
  sealer_.Init(*method_, session, true);
  header_opener_.Init(method_->Key(), false);
}

Result<network::Buffer*> ClientSession2022::Seal(network::Buffer& buffer, const network::Socksaddr& destination,
                                                 network::Buffer& room) {
  size_t identities = identity_sealers_.size() * kIdentityHeaderSize;
  bool xchacha = UsesXChaChaPackets(*method_);
  auto room_for = RoomFor(buffer, Packet2022Headroom(*method_), kTagSize, room);
  if (!room_for) return room_for.error();
  network::Buffer* out = *room_for;
  if (Error err = PutBody(*out, *method_, destination, false, 0)) return err;
  // The number is taken only after PutBody succeeds, so an address that cannot be written uses
  // none up.
  SeparateHeader header = NewHeader(session_, next_packet_++);
  if (xchacha) {
    SealXChaCha(*out, *method_, header);
    return out;
  }
  // Leaves the separate header first, then the identity headers, then the body. Both gaps are
  // filled in below.
  out->ExtendHeader(identities);
  out->ExtendHeader(kSeparateHeaderSize);
  // Each identity header names the next key, masked by the plain
  // separate header.
  const auto& keys = method_->IdentityKeys();
  // With identity keys A and B and user key U, header 0 is the hash of B sealed under A, and
  // header 1 the hash of U sealed under B. Each hop thus learns only which key comes next.
  for (size_t i = 0; i < keys.size(); ++i) {
    auto next = i + 1 < keys.size() ? std::span<const std::byte>(keys[i + 1]) : method_->Key();
    auto hash = KeyHash(next.first(method_->KeySize()));
    for (size_t b = 0; b < kIdentityHeaderSize; ++b) hash[b] ^= header.plain[b];
    identity_sealers_[i]->Apply(hash.data(), out->Data() + kSeparateHeaderSize + i * kIdentityHeaderSize);
  }
  SealAes(*out, kSeparateHeaderSize + identities, header, sealer_, header_sealer_);
  return out;
}

Result<network::Socksaddr> ClientSession2022::Open(network::Buffer& buffer) {
  SeparateHeader header;
  if (UsesXChaChaPackets(*method_)) {
    auto opened = OpenXChaChaPacket(*method_, buffer);
    if (!opened) return opened.error();
    header = *opened;
    // The IDs are inside the sealed part here, so the replay check has to wait until the packet is
    // open.
    if (server_known_ && header.session == server_session_ && !window_.Check(header.packet))
      return Error::New("replayed packet");
  } else {
    if (buffer.Len() < kSeparateHeaderSize + kTagSize) return Error::New("short packet");
    header_opener_.Apply(buffer.Data(), buffer.Data());
    header = ParseSeparateHeader(buffer.Data());
    bool known = server_known_ && header.session == server_session_;
    // The header is readable without the body, so a repeat is turned away before the costlier
    // opening.
    if (known && !window_.Check(header.packet)) return Error::New("replayed packet");
    if (!known) {
      std::byte session[kSessionIdSize];
      PutU64(session, header.session);
      opener_.Init(*method_, session, false);
    }
    if (!OpenAes(buffer, kSeparateHeaderSize, header, opener_)) {
      // The subkey of the session we know is kept for its next reply.
      if (!known && server_known_) {
        std::byte session[kSessionIdSize];
        PutU64(session, server_session_);
        opener_.Init(*method_, session, false);
      }
      return Error::New("bad packet");
    }
  }
  auto address = ParseBody(buffer, *method_, true, session_);
  if (!address) return address.error();
  // Reached only when the body has opened and parsed. A new server session starts with an empty
  // window, since its packet IDs are counted separately from the old one's.
  if (!server_known_ || header.session != server_session_) {
    server_known_ = true;
    server_session_ = header.session;
    window_ = ReplayWindow{};
  }
  window_.Accept(header.packet);
  return address;
}

PacketHeaderOpener::PacketHeaderOpener(MethodPtr key) : key_(std::move(key)) { opener_.Init(key_->Key(), false); }

// Opens into a local copy, so the buffer keeps the sealed header. The caller must have made sure
// that the buffer holds a full header.
SeparateHeader PacketHeaderOpener::OpenHeader(const network::Buffer& buffer) {
  std::byte plain[kSeparateHeaderSize];
  opener_.Apply(buffer.Data(), plain);
  return ParseSeparateHeader(plain);
}

// Undoes the client's masking: opening the block and XORing the plain header gives back the hash
// of the next key. `header` must come from the same datagram, or the result matches no key.
std::array<std::byte, 16> PacketHeaderOpener::OpenIdentity(const network::Buffer& buffer,
                                                           const SeparateHeader& header) {
  std::array<std::byte, 16> hash;
  opener_.Apply(buffer.Data() + kSeparateHeaderSize, hash.data());
  for (size_t b = 0; b < hash.size(); ++b) hash[b] ^= header.plain[b];
  return hash;
}

Result<SeparateHeader> OpenXChaChaPacket(const Method& key, network::Buffer& buffer) {
  if (buffer.Len() < kXNonceSize + kSeparateHeaderSize + kTagSize) return Error::New("short packet");
  // Counts IDs and body but not the tag. A 100-byte datagram with a 24-byte nonce and 16-byte tag
  // has 60 here, of which 44 remain as the body once the IDs are cut off.
  size_t sealed = buffer.Len() - kXNonceSize - kTagSize;
  auto* m = reinterpret_cast<unsigned char*>(buffer.Data() + kXNonceSize);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          m, nullptr, m, sealed, m + sealed, nullptr, 0, reinterpret_cast<const unsigned char*>(buffer.Data()),
          reinterpret_cast<const unsigned char*>(key.Key().data())) != 0)
    return Error::New("bad packet");
  SeparateHeader header = ParseSeparateHeader(buffer.Data() + kXNonceSize);
  buffer.Advance(kXNonceSize + kSeparateHeaderSize);
  buffer.Truncate(sealed - kSeparateHeaderSize);
  return header;
}

ServerSession2022::ServerSession2022(MethodPtr user, uint64_t client_session)
    : user_(std::move(user)), client_session_(client_session), session_(RandomU64()) {
  if (UsesXChaChaPackets(*user_)) return;
  std::byte session[kSessionIdSize];
  PutU64(session, client_session_);
  // Each direction has its own key: requests open under the client's session ID, replies are
  // sealed under the random one made here.
  opener_.Init(*user_, session, false);
  PutU64(session, session_);
  sealer_.Init(*user_, session, true);
  header_sealer_.Init(user_->Key(), true);
}

Result<network::Socksaddr> ServerSession2022::Open(network::Buffer& buffer, const SeparateHeader& header, size_t skip) {
  if (header.session != client_session_) return Error::New("bad session id");
  if (!window_.Check(header.packet)) return Error::New("replayed packet");
  // In the XChaCha20 form OpenXChaChaPacket has already opened the body and cut the buffer down to
  // it. In the AES form `skip` is the length of the identity headers between separate header and
  // body.
  if (!UsesXChaChaPackets(*user_) && !OpenAes(buffer, kSeparateHeaderSize + skip, header, opener_))
    return Error::New("bad packet");
  auto address = ParseBody(buffer, *user_, false, 0);
  if (!address) return address.error();
  // Recorded last, so a datagram that fails to open or parse leaves its ID free for the real one.
  window_.Accept(header.packet);
  return address;
}

Result<network::Buffer*> ServerSession2022::Seal(network::Buffer& buffer, const network::Socksaddr& source,
                                                 network::Buffer& room) {
  auto room_for = RoomFor(buffer, Packet2022Headroom(*user_), kTagSize, room);
  if (!room_for) return room_for.error();
  network::Buffer* out = *room_for;
  // The reply names the client's session, which the client compares with its own before taking the
  // payload.
  if (Error err = PutBody(*out, *user_, source, true, client_session_)) return err;
  SeparateHeader header = NewHeader(session_, next_packet_++);
  if (UsesXChaChaPackets(*user_)) {
    SealXChaCha(*out, *user_, header);
    return out;
  }
  out->ExtendHeader(kSeparateHeaderSize);
  SealAes(*out, kSeparateHeaderSize, header, sealer_, header_sealer_);
  return out;
}

RelaySession2022::RelaySession2022(const Method& next) { next_sealer.Init(next.Key(), true); }

bool RelaySession2022::Forward(network::Buffer& buffer, const SeparateHeader& header) {
  if (buffer.Len() < kSeparateHeaderSize + kIdentityHeaderSize || !window.Check(header.packet)) return false;
  // Puts the header, sealed anew for the next hop, over the identity header just used, and the old
  // first block is then dropped. The datagram gets 16 bytes shorter. The body and later identity
  // headers stay valid as they are, because they depend on the plain header, which does not
  // change.
  next_sealer.Apply(header.plain.data(), buffer.Data() + kIdentityHeaderSize);
  buffer.Advance(kIdentityHeaderSize);
  window.Accept(header.packet);
  return true;
}

}  // namespace quorlane::shadowsocks
