#include "core/transport/shadowsocks/conn.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/common/socks/protocol.h"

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
  size_t len = b.Len();
  const std::byte* src = b.Data();
  b.Reset(0);
  std::memmove(b.Data(), src, len);
  b.Extend(len);
}

}  // namespace

ClientConn::ClientConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr destination)
    : WrapperConn(std::move(conn)), method_(std::move(method)), destination_(std::move(destination)), reader_(method_) {}

void ClientConn::SealBatch(std::span<const std::byte> data) {
  SealChunks(sealer_, data, wbuf_.FreeSpace().data());
  wbuf_.Extend(SealedSize(data.size()));
}

network::Task<Error> ClientConn::WriteNone(std::span<const std::byte> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->Write(data);
  size_t address = socks::AddressLength(destination_);
  if (address == 0) co_return Error::New("fqdn too long");
  network::Buffer request = network::Buffer::Get(address + data.size());
  socks::PutAddress(request.FreeSpace().data(), destination_);
  if (!data.empty()) std::memcpy(request.FreeSpace().data() + address, data.data(), data.size());
  request.Extend(address + data.size());
  Error err = co_await upstream_->Write(request.Bytes());
  if (!err) header_written_.store(true, std::memory_order_release);
  co_return err;
}

network::Task<Error> ClientConn::Write(std::span<const std::byte> data) {
  if (method_->IsNone()) co_return co_await WriteNone(data);
  bool first = NeedHandshakeForWrite();
  if (!first && data.empty()) co_return Error{};
  if (!wbuf_) wbuf_ = network::Buffer::Get(kMaxKeySize + SealedSize(socks::kMaxAddressLength) + SealedSize(kWriteBatch));
  wbuf_.Reset(0);
  if (first) {
    size_t address = socks::AddressLength(destination_);
    if (address == 0) co_return Error::New("fqdn too long");
    auto salt = wbuf_.FreeSpace().first(method_->SaltSize());
    RandomSalt(salt);
    sealer_.Init(*method_, salt, true);
    wbuf_.Extend(salt.size());
    std::byte header[socks::kMaxAddressLength];
    socks::PutAddress(header, destination_);
    SealBatch(std::span(header, address));
  }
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

network::Task<Error> ClientConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data) {
    if (Error err = co_await Write({static_cast<const std::byte*>(b.data()), b.size()})) co_return err;
  }
  co_return Error{};
}

network::Task<Error> ClientConn::WaitReadable() {
  // Held bytes may complete a chunk the socket will never signal again.
  if (!pending_.empty() || (rbuf_ && !rbuf_.IsEmpty())) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Result<size_t>> ClientConn::Read(std::span<std::byte> out) {
  if (method_->IsNone()) co_return co_await upstream_->Read(out);
  if (!rbuf_) rbuf_ = network::Buffer::Get(kReadAhead);
  for (;;) {
    if (!pending_.empty()) {
      size_t n = std::min(out.size(), pending_.size());
      std::memcpy(out.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      co_return n;
    }
    auto step = reader_.Next(rbuf_.Bytes());
    if (!step) co_return step.error();
    if (step->consumed > 0) {
      rbuf_.Advance(step->consumed);
      pending_ = step->payload;
      continue;
    }
    if (rbuf_.FreeSpace().size() < step->need - rbuf_.Len()) Compact(rbuf_);
    auto got = co_await upstream_->Read(rbuf_.FreeSpace());
    if (!got) co_return got.error();
    rbuf_.Extend(*got);
  }
}

ClientPacketConn::ClientPacketConn(network::ConnPtr udp, MethodPtr method)
    : udp_(std::move(udp)), method_(std::move(method)) {}

size_t ClientPacketConn::FrontHeadroom() const { return method_->SaltSize() + socks::kMaxAddressLength; }

network::Task<Error> ClientPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  size_t address = socks::AddressLength(destination);
  if (address == 0) co_return Error::New("fqdn too long");
  size_t salt = method_->SaltSize();
  size_t tail = method_->IsNone() ? 0 : kTagSize;
  network::Buffer* out = &buffer;
  if (buffer.Start() < salt + address || buffer.FreeSpace().size() < tail) {
    if (!scratch_) scratch_ = network::Buffer::Get(network::kLargeBufferSize + kMaxKeySize + kTagSize);
    if (buffer.Len() + salt + address + tail > scratch_.Capacity()) co_return Error::New("packet too large");
    scratch_.Reset(salt + address);
    std::memcpy(scratch_.FreeSpace().data(), buffer.Data(), buffer.Len());
    scratch_.Extend(buffer.Len());
    out = &scratch_;
  }
  socks::PutAddress(out->ExtendHeader(address).data(), destination);
  if (!method_->IsNone()) {
    size_t plain = out->Len();
    auto salt_bytes = out->ExtendHeader(salt);
    RandomSalt(salt_bytes);
    sealer_.Init(*method_, salt_bytes, true);
    sealer_.Seal(out->Data() + salt, plain, out->Data() + salt);
    out->Extend(kTagSize);
  }
  co_return co_await udp_->Write(out->Bytes());
}

Result<network::Socksaddr> OpenPacket(const Method& method, AeadCipher& opener, network::Buffer& buffer) {
  if (!method.IsNone()) {
    size_t salt = method.SaltSize();
    if (buffer.Len() < salt + kTagSize) return Error::New("short packet");
    size_t sealed = buffer.Len() - salt;
    opener.Init(method, buffer.Bytes().first(salt), false);
    if (!opener.Open(buffer.Data() + salt, sealed, buffer.Data() + salt)) return Error::New("bad packet");
    buffer.Advance(salt);
    buffer.Truncate(sealed - kTagSize);
  }
  size_t consumed = 0;
  auto address = socks::ParseAddress(buffer.Bytes(), consumed);
  if (!address) return address.error();
  buffer.Advance(consumed);
  return *address;
}

network::Task<Result<network::Socksaddr>> ClientPacketConn::ReadPacket(network::Buffer& buffer) {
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
