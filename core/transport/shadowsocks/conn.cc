/*
 * Wraps an upstream connection so that callers read and write plaintext while salted, sealed bytes
 * travel on it. A stream's first write sends its salt or IV and any request address along with the
 * first payload; reading takes the peer's salt first, then hands out payload as it opens. On the
 * server side ReadRequest has to come before Read, which would otherwise return the address as
 * payload. Datagrams are sealed and opened one at a time, and the method "none" sends streams
 * unsealed.
 */
#include "core/transport/shadowsocks/conn.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/common/socks/protocol.h"
#include "core/transport/shadowsocks/packet.h"
#include "core/transport/shadowsocks/salt_filter.h"

namespace quorlane::shadowsocks {
namespace {

// Plaintext sealed per upstream write: a stream copy's whole buffer.
constexpr size_t kWriteBatch = network::kStreamBufferSize;
// Sealed bytes read ahead: two full chunks.
constexpr size_t kReadAhead = 2 * (kMaxChunkPayload + kChunkOverhead);

void RandomSalt(std::span<std::byte> salt) {
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()));
}

// Moves the held bytes of `b` to its front.
void Compact(network::Buffer& b) {
  // The source pointer is taken before Reset moves the start, and memmove is used because the two
  // ranges can overlap.
  size_t len = b.Len();
  const std::byte* src = b.Data();
  b.Reset(0);
  std::memmove(b.Data(), src, len);
  b.Extend(len);
}

}  // namespace

StreamConn::StreamConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr request,
                       std::shared_ptr<SaltFilter> salts)
    : WrapperConn(std::move(conn)),
      method_(std::move(method)),
      request_(std::move(request)),
      salts_(std::move(salts)),
      reader_(method_) {}

// Bytes in `held` are opened before anything from the socket, and must fit into the read-ahead
// buffer.
ServerConn::ServerConn(network::ConnPtr conn, MethodPtr method, network::Buffer held,
                       std::shared_ptr<SaltFilter> salts)
    : StreamConn(std::move(conn), std::move(method), network::Socksaddr{}, std::move(salts)) {
  rbuf_ = network::Buffer::Get(kReadAhead);
  std::memcpy(rbuf_.FreeSpace().data(), held.Data(), held.Len());
  rbuf_.Extend(held.Len());
}

// Parses the address from the first opened payload alone, so all of it must lie in that chunk.
// What follows the address stays in `pending_` for the next Read.
network::Task<Result<network::Socksaddr>> ServerConn::ReadRequest() {
  if (Error err = co_await NextChunk()) co_return err;
  size_t consumed = 0;
  auto address = socks::ParseAddress(pending_, consumed);
  if (!address) co_return Wrap("read request", address.error());
  pending_ = pending_.subspan(consumed);
  co_return *address;
}

void StreamConn::SealBatch(std::span<const std::byte> data) {
  SealChunks(sealer_, data, wbuf_.FreeSpace().data());
  wbuf_.Extend(SealedSize(data.size()));
}

// The address goes out in one upstream write with the first data, and later writes pass straight
// through. Only a successful write marks the header as sent.
network::Task<Error> StreamConn::WriteNone(std::span<const std::byte> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->Write(data);
  size_t address = socks::AddressLength(request_);
  if (address == 0) co_return Error::New("fqdn too long");
  network::Buffer request = network::Buffer::Get(address + data.size());
  socks::PutAddress(request.FreeSpace().data(), request_);
  if (!data.empty()) std::memcpy(request.FreeSpace().data() + address, data.data(), data.size());
  request.Extend(address + data.size());
  Error err = co_await upstream_->Write(request.Bytes());
  if (!err) header_written_.store(true, std::memory_order_release);
  co_return err;
}

network::Task<Error> StreamConn::Write(std::span<const std::byte> data) {
  if (method_->IsNone()) co_return co_await WriteNone(data);
  bool first = NeedHandshakeForWrite();
  if (!first && data.empty()) co_return Error{};
  // Room for the salt, the sealed address and one full sealed batch, because the first upstream
  // write can carry all three.
  if (!wbuf_) wbuf_ = network::Buffer::Get(kMaxKeySize + SealedSize(socks::kMaxAddressLength) + SealedSize(kWriteBatch));
  wbuf_.Reset(0);
  if (first) {
    auto salt = wbuf_.FreeSpace().first(method_->SaltSize());
    RandomSalt(salt);
    if (salts_) salts_->Add(salt);
    sealer_.Init(*method_, salt, true);
    wbuf_.Extend(salt.size());
    if (request_.IsValid()) {
      size_t address = socks::AddressLength(request_);
      if (address == 0) co_return Error::New("fqdn too long");
      std::byte header[socks::kMaxAddressLength];
      socks::PutAddress(header, request_);
      SealBatch(std::span(header, address));
    }
  }
  // The body runs once even for empty data, so an empty first write still sends the salt and any
  // address; sealing no bytes adds nothing.
  do {
    size_t n = std::min(data.size(), kWriteBatch);
    SealBatch(data.first(n));
    data = data.subspan(n);
    Error err = co_await upstream_->Write(wbuf_.Bytes());
    if (err) co_return err;
    if (first) header_written_.store(true, std::memory_order_release);
    first = false;
    wbuf_.Reset(0);
  } while (!data.empty());
  co_return Error{};
}

network::Task<Error> StreamConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data) {
    if (Error err = co_await Write({static_cast<const std::byte*>(b.data()), b.size()})) co_return err;
  }
  co_return Error{};
}

network::Task<Error> StreamConn::WaitReadable() {
  // Held bytes may complete a chunk the socket will never signal again.
  if (!pending_.empty() || (rbuf_ && !rbuf_.IsEmpty())) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

// Steps the reader over the held bytes until a payload opens; the salt and length steps leave
// `pending_` empty and loop. Call it only once `pending_` is used up, since that span points into
// `rbuf_`, which this may overwrite.
network::Task<Error> StreamConn::NextChunk() {
  if (!rbuf_) rbuf_ = network::Buffer::Get(kReadAhead);
  for (;;) {
    auto step = reader_.Next(rbuf_.Bytes());
    if (!step) co_return step.error();
    if (step->consumed > 0) {
      rbuf_.Advance(step->consumed);
      pending_ = step->payload;
      if (pending_.empty()) continue;
      co_return Error{};
    }
    // `need` is a total that exceeds the bytes held, so the difference cannot wrap. With 100
    // needed and 60 held, 40 more must fit behind them, or the held bytes move to the front.
    if (rbuf_.FreeSpace().size() < step->need - rbuf_.Len()) Compact(rbuf_);
    auto got = co_await upstream_->Read(rbuf_.FreeSpace());
    if (!got) co_return got.error();
    rbuf_.Extend(*got);
  }
}

network::Task<Result<size_t>> StreamConn::Read(std::span<std::byte> out) {
  if (method_->IsNone()) co_return co_await upstream_->Read(out);
  if (pending_.empty()) {
    if (Error err = co_await NextChunk()) co_return err;
  }
  // A 1000-byte payload read into a 600-byte `out` gives 600 bytes now and 400 on the next call,
  // without touching the socket.
  size_t n = std::min(out.size(), pending_.size());
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

CipherClientConn::CipherClientConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr destination)
    : WrapperConn(std::move(conn)), method_(std::move(method)), destination_(std::move(destination)) {}

// Address and payload pass through one running cipher with no chunks or tags, so the order of
// Apply calls has to match the order of the bytes sent.
network::Task<Error> CipherClientConn::Write(std::span<const std::byte> data) {
  bool first = NeedHandshakeForWrite();
  if (!first && data.empty()) co_return Error{};
  if (!wbuf_) wbuf_ = network::Buffer::Get(kMaxSaltSize + socks::kMaxAddressLength + kWriteBatch);
  wbuf_.Reset(0);
  if (first) {
    size_t address = socks::AddressLength(destination_);
    if (address == 0) co_return Error::New("fqdn too long");
    auto iv = wbuf_.FreeSpace().first(method_->SaltSize());
    RandomSalt(iv);
    encipher_.Init(*method_, iv, true);
    wbuf_.Extend(iv.size());
    std::byte* header = wbuf_.FreeSpace().data();
    socks::PutAddress(header, destination_);
    encipher_.Apply(header, address, header);
    wbuf_.Extend(address);
  }
  do {
    size_t n = std::min(data.size(), kWriteBatch);
    encipher_.Apply(data.data(), n, wbuf_.FreeSpace().data());
    wbuf_.Extend(n);
    data = data.subspan(n);
    Error err = co_await upstream_->Write(wbuf_.Bytes());
    if (err) co_return err;
    if (first) header_written_.store(true, std::memory_order_release);
    first = false;
    wbuf_.Reset(0);
  } while (!data.empty());
  co_return Error{};
}

network::Task<Error> CipherClientConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data) {
    if (Error err = co_await Write({static_cast<const std::byte*>(b.data()), b.size()})) co_return err;
  }
  co_return Error{};
}

network::Task<Result<size_t>> CipherClientConn::Read(std::span<std::byte> out) {
  for (;;) {
    auto got = co_await upstream_->Read(out);
    if (!got) co_return got.error();
    size_t n = *got, skip = 0;
    size_t iv_size = method_->SaltSize();
    if (iv_read_ < iv_size) {
      // The IV can arrive in pieces. With a 16-byte IV and reads of 10 and 50 bytes, the first
      // fills 10 and loops; the second takes the last 6, sets up the cipher, and the other 44
      // bytes move to the front and are returned.
      skip = std::min(n, iv_size - iv_read_);
      std::memcpy(iv_.data() + iv_read_, out.data(), skip);
      iv_read_ += skip;
      if (iv_read_ == iv_size) decipher_.Init(*method_, std::span(iv_).first(iv_size), false);
      if (skip == n) continue;
      std::memmove(out.data(), out.data() + skip, n - skip);
    }
    decipher_.Apply(out.data(), n - skip, out.data());
    co_return n - skip;
  }
}

ClientPacketConn::ClientPacketConn(network::ConnPtr udp, MethodPtr method)
    : udp_(std::move(udp)), method_(std::move(method)) {}

network::Task<Error> ClientPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  network::Buffer room;
  auto sealed = SealPacket(*method_, sealer_, destination, buffer, room);
  if (!sealed) co_return sealed.error();
  co_return co_await udp_->Write((*sealed)->Bytes());
}

network::Task<Result<network::Socksaddr>> ClientPacketConn::ReadPacket(network::Buffer& buffer) {
  // Marks what the caller already holds, to restore it after a dropped datagram. With 10 bytes
  // held at offset 32, the datagram lands at 42; if it does not open, the buffer goes back to
  // offset 32 and length 10.
  size_t start = buffer.Start();
  size_t end = buffer.Start() + buffer.Len();
  for (;;) {
    auto got = co_await udp_->Read(buffer.FreeSpace());
    if (!got) co_return got.error();
    buffer.Extend(*got);
    // Only the datagram is opened: what the caller held before stays.
    size_t held = buffer.Len() - *got;
    buffer.Advance(held);
    auto from = OpenPacket(*method_, opener_, buffer);
    if (from) co_return *from;
    buffer.Reset(start);
    buffer.Extend(end - start);
  }
}

}  // namespace quorlane::shadowsocks
