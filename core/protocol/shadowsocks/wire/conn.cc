/*
 * Runs the Shadowsocks stream and datagram protocols over an underlying connection. A stream's
 * first write puts the salt or IV and any header in front of the payload, and `header_written_` is
 * set only once that is sent. AEAD reads go through `rbuf_` and `reader_`; opened bytes that did
 * not fit the caller's buffer wait in `pending_`, which points into `rbuf_` and must be drained
 * before that buffer is moved or refilled. The transforms work on the same ciphers and buffers as
 * `Read` and `Write`, so each direction has one position in the stream, whichever way is used.
 */
#include "core/protocol/shadowsocks/wire/conn.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/common/socks/address.h"
#include "core/protocol/shadowsocks/wire/header2022.h"
#include "core/protocol/shadowsocks/wire/packet.h"
#include "core/protocol/shadowsocks/wire/salt_filter.h"

namespace quorlane::shadowsocks {
namespace {

// Plaintext sealed per upstream write: a stream copy's whole buffer.
constexpr size_t kWriteBatch = network::kStreamBufferSize;
// Sealed bytes read ahead: a large read, and the longest chunk the 2022
// edition sends.
constexpr size_t kReadAhead = network::kLargeBufferSize;
// A chunk has to fit the read-ahead whole, or reading would wait for bytes that have no room.
static_assert(kReadAhead >= kMaxChunkPayload2022 + kChunkOverhead);
// What a first write adds in front of its payload at most: salt, identity
// headers, sealed headers, destination and padding.
size_t FirstWriteRoom(const Method& method) {
  return kMaxSaltSize + method.IdentityKeys().size() * kIdentityHeaderSize + 2 * kTagSize + ResponseHeaderSize(method) +
         socks::kMaxAddressLength + 2 + kMaxPadding;
}

// The reader's header: the 2022 edition's fixed header of the other side.
size_t PeerHeaderSize(const Method& method, bool server) {
  if (!method.Is2022()) return 0;
  // A server reads requests and a client reads responses, so the choice is the opposite of what
  // this side writes. A size of 0 tells the reader that a length chunk follows the salt directly.
  return server ? kRequestHeaderSize : ResponseHeaderSize(method);
}

void RandomSalt(std::span<std::byte> salt) {
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()));
}

// Moves the held bytes of `b` to its front.
void Compact(network::Buffer& b) {
  // Length and source are taken before `Reset`, which empties the buffer. Old and new place can
  // overlap, hence `memmove`.
  size_t len = b.Len();
  const std::byte* src = b.Data();
  b.Reset(0);
  std::memmove(b.Data(), src, len);
  b.Extend(len);
}

// Sends `data` in batches of at most kWriteBatch bytes, each put behind
// what `wbuf` holds (the first write's header) by `writer` and sent in
// one write. The header counts as sent once the first batch is out. The
// buffer goes back to the pool afterwards, so an idle stream holds none.
network::Task<Error> WriteBatches(network::Conn& upstream, network::Buffer& wbuf, std::span<const std::byte> data,
                                  BatchWriter& writer, std::atomic<bool>& header_written) {
  bool first = !header_written.load(std::memory_order_acquire);
  // Runs at least once, so a first write without payload still sends the header waiting in `wbuf`.
  do {
    size_t n = std::min(data.size(), kWriteBatch);
    writer.PutBatch(data.first(n));
    data = data.subspan(n);
    Error err = co_await upstream.Write(wbuf.Bytes());
    // A failed first batch leaves `header_written` unset, so the next `Write` builds the header
    // again with a new salt.
    if (err) co_return err;
    if (first) header_written.store(true, std::memory_order_release);
    first = false;
    wbuf.Reset(0);
  } while (!data.empty());
  wbuf.Release();
  co_return Error{};
}

}  // namespace

// `reader_` is built from the member `method_`, since the parameter has been moved from by then;
// `method_` must therefore be declared before `reader_`.
StreamConn::StreamConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr request,
                       std::shared_ptr<SaltFilter> salts, bool server)
    : WrapperConn(std::move(conn)),
      method_(std::move(method)),
      server_(server),
      request_(std::move(request)),
      salts_(std::move(salts)),
      reader_(method_, PeerHeaderSize(*method_, server)) {
  // Only "none" leaves the bytes as they are, and its writes only once
  // the header is out.
  layer_.reads_through = method_->IsNone();
  layer_.writes_through = false;
  layer_.kind = network::LayerKind::transforming;
  layer_.transform = this;
  layer_.early = this;
}

// Takes over bytes already read from the connection: `held` must contain at least the whole salt
// and fit into `kReadAhead`. The salt goes into `rbuf_` with the rest because the reader starts
// with it, and is copied aside because a 2022 response header repeats it.
ServerConn::ServerConn(network::ConnPtr conn, MethodPtr method, network::Buffer held, std::shared_ptr<SaltFilter> salts)
    : StreamConn(std::move(conn), std::move(method), network::Socksaddr{}, std::move(salts), true) {
  rbuf_ = network::Buffer::Get(kReadAhead);
  std::memcpy(rbuf_.FreeSpace().data(), held.Data(), held.Len());
  rbuf_.Extend(held.Len());
  std::memcpy(request_salt_.data(), held.Data(), method_->SaltSize());
}

// Has to run before the first `Read`, which would hand the destination to the caller as payload.
// It works on the first payload chunk as a whole, and what follows the destination in that chunk
// stays in `pending_` for `Read`.
network::Task<Result<network::Socksaddr>> ServerConn::ReadRequest() {
  if (Error err = co_await NextChunk()) co_return err;
  if (method_->Is2022()) {
    auto request = ParseVariableHeader(pending_);
    if (!request) co_return Wrap("read request", request.error());
    // The payload is the tail of the chunk, so keeping that many last bytes drops the address and
    // the padding.
    pending_ = pending_.last(request->payload.size());
    co_return std::move(request->destination);
  }
  size_t consumed = 0;
  // Only the first chunk is parsed, so the address has to lie whole within it.
  auto address = socks::ParseAddress(pending_, consumed);
  if (!address) co_return Wrap("read request", address.error());
  pending_ = pending_.subspan(consumed);
  co_return *address;
}

void StreamConn::PutBatch(std::span<const std::byte> data) {
  SealChunks(sealer_, data, wbuf_.FreeSpace().data());
  wbuf_.Extend(SealedSize(data.size()));
}

network::Task<Error> StreamConn::WriteNone(std::span<const std::byte> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->Write(data);
  size_t address = socks::AddressLength(request_);
  if (address == 0) co_return Error::New("fqdn too long");
  // Address and first payload are joined so that they leave in one write.
  network::Buffer request = network::Buffer::Get(address + data.size());
  socks::PutAddress(request.FreeSpace().data(), request_);
  if (!data.empty()) std::memcpy(request.FreeSpace().data() + address, data.data(), data.size());
  request.Extend(address + data.size());
  Error err = co_await upstream_->Write(request.Bytes());
  if (!err) {
    // Both flags wait for a successful write: `writes_through` lets data go around this layer, and
    // before the address is out that would put payload where the server expects the address.
    header_written_.store(true, std::memory_order_release);
    layer_.writes_through.store(true, std::memory_order_release);
  }
  co_return err;
}

network::Task<Error> StreamConn::Write(std::span<const std::byte> data) {
  if (method_->IsNone()) co_return co_await WriteNone(data);
  bool first = NeedHandshakeForWrite();
  // An empty write matters only as the first one, where it sends the header alone.
  if (!first && data.empty()) co_return Error{};
  if (!wbuf_) wbuf_ = network::Buffer::Get(FirstWriteRoom(*method_) + SealedSize(kWriteBatch));
  // A write that failed leaves its sealed bytes in the buffer; they must not go out in front of
  // the new ones.
  wbuf_.Reset(0);
  if (first) {
    if (Error err = PutFirst(data)) co_return err;
  }
  co_return co_await WriteBatches(*upstream_, wbuf_, data, *this, header_written_);
}

// Fills `wbuf_` with what comes before the ordinary chunks, in wire order, which is also the order
// the peer opens it in. In the 2022 edition the first payload chunk takes some of `data`; that
// part is cut from the caller's span, so `WriteBatches` seals only the rest.
Error StreamConn::PutFirst(std::span<const std::byte>& data) {
  auto salt = wbuf_.FreeSpace().first(method_->SaltSize());
  RandomSalt(salt);
  if (salts_) salts_->Add(salt);
  // The session key is derived from the salt, so this has to precede the first seal.
  sealer_.Init(*method_, salt, true);
  wbuf_.Extend(salt.size());
  // A length of 0 stands for a stream without a destination, as on the server, and also for a name
  // too long to encode; the next line tells the two apart.
  size_t address = request_.IsValid() ? socks::AddressLength(request_) : 0;
  if (request_.IsValid() && address == 0) return Error::New("fqdn too long");
  if (!method_->Is2022()) {
    if (address == 0) return {};
    std::byte header[socks::kMaxAddressLength];
    socks::PutAddress(header, request_);
    // Outside the 2022 edition the address gets a chunk of its own, and the payload chunks follow
    // it in the same upstream write.
    PutBatch(std::span(header, address));
    return {};
  }
  // Seals the `n` plain bytes written at the end of `wbuf_` in place.
  auto seal_tail = [this](size_t n) {
    std::byte* at = wbuf_.FreeSpace().data();
    sealer_.Seal(at, n, at);
    wbuf_.Extend(n + kTagSize);
  };
  uint64_t now = method_->UnixNow();
  if (server_) {
    // The header announces the length of the chunk behind it, so that chunk is sealed even when
    // `part` is 0; it is then just a tag.
    size_t part = std::min(data.size(), kMaxChunkPayload);
    PutResponseHeader(wbuf_.FreeSpace().data(), now, std::span(request_salt_).first(salt.size()), part);
    seal_tail(ResponseHeaderSize(*method_));
    // An empty span's data may be null, which memcpy must not be given.
    if (part) std::memcpy(wbuf_.FreeSpace().data(), data.data(), part);
    seal_tail(part);
    data = data.subspan(part);
    return {};
  }
  // Kept for `CheckHeader`, which matches the server's response to this request by it.
  std::memcpy(request_salt_.data(), salt.data(), salt.size());
  const auto& identities = method_->IdentityKeys();
  for (size_t i = 0; i < identities.size(); ++i) {
    // Each identity key covers the key after it, and the last one covers the method's own key:
    // with identities A and B and key K, A's header is made for B and B's for K.
    auto next = i + 1 < identities.size() ? std::span<const std::byte>(identities[i + 1]) : method_->Key();
    SealIdentity(*method_, identities[i], salt, next, wbuf_.FreeSpace().data());
    wbuf_.Extend(kIdentityHeaderSize);
  }
  // A request without payload is padded so that its size tells nothing.
  size_t padding = 0;
  if (data.empty()) {
    uint16_t r = 0;
    RandomSalt(std::as_writable_bytes(std::span(&r, 1)));
    // Gives 1 to `kMaxPadding` bytes: a random value of 0 still makes one.
    padding = 1 + r % kMaxPadding;
  }
  // Keeps address, padding length and payload within one chunk; padding needs no room here, as it
  // is 0 whenever there is data. A 7-byte IPv4 address leaves 16383 - 7 - 2 = 16374 bytes, and the
  // rest of `data` goes into ordinary chunks.
  size_t part = std::min(data.size(), kMaxChunkPayload - address - 2);
  size_t variable = address + 2 + padding + part;
  // The fixed header carries the size of the variable one, so padding and `part` have to be
  // settled before it is sealed.
  PutRequestHeader(wbuf_.FreeSpace().data(), now, variable);
  seal_tail(kRequestHeaderSize);
  std::byte* out = wbuf_.FreeSpace().data();
  socks::PutAddress(out, request_);
  out[address] = static_cast<std::byte>(padding >> 8);
  out[address + 1] = static_cast<std::byte>(padding & 0xFF);
  std::memset(out + address + 2, 0, padding);
  if (part) std::memcpy(out + address + 2 + padding, data.data(), part);
  seal_tail(variable);
  data = data.subspan(part);
  return {};
}

network::Task<Error> StreamConn::WaitReadable() {
  // Held bytes may complete a chunk the socket will never signal again.
  if (!pending_.empty() || (rbuf_ && !rbuf_.IsEmpty())) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

std::span<std::byte> StreamConn::ReadSpace() {
  if (!rbuf_) rbuf_ = network::Buffer::Get(kReadAhead);
  // Moving the held bytes would leave `pending_` pointing at the wrong place, so callers come here
  // only when it is empty. Without the move, a chunk begun late in the buffer could lack room for
  // its end.
  if (rbuf_.Start() > 0) Compact(rbuf_);
  return rbuf_.FreeSpace();
}

network::Task<Error> StreamConn::NextChunk() {
  if (!rbuf_) rbuf_ = network::Buffer::Get(kReadAhead);
  for (;;) {
    auto step = reader_.Next(rbuf_.Bytes());
    if (!step) co_return step.error();
    if (step->consumed > 0) {
      if (!step->header.empty()) {
        if (Error err = CheckHeader(step->header)) co_return err;
      }
      rbuf_.Advance(step->consumed);
      pending_ = step->payload;
      // Salt, header and length steps open no payload, and an empty chunk has none either, so go
      // on to the next step.
      if (pending_.empty()) continue;
      co_return Error{};
    }
    auto got = co_await upstream_->Read(ReadSpace());
    if (!got) co_return got.error();
    rbuf_.Extend(*got);
  }
}

Error StreamConn::CheckHeader(std::span<const std::byte> header) {
  auto salt = std::span(request_salt_).first(method_->SaltSize());
  return server_ ? CheckRequestHeader(header, method_->UnixNow())
                 : CheckResponseHeader(header, method_->UnixNow(), salt);
}

void StreamConn::Hold(std::span<const std::byte> bytes) {
  auto space = ReadSpace();
  std::memcpy(space.data(), bytes.data(), bytes.size());
  rbuf_.Extend(bytes.size());
}

// Opens bytes that lie in the caller's buffer `in`, straight into `out` where they fit, instead of
// passing them all through `rbuf_`. `used` counts what was taken from `in`, including bytes only
// stored in `rbuf_`; the caller has to offer the rest again. `fresh` says that nothing was in the
// output buffer before this call.
Result<size_t> StreamConn::OpenFrom(std::span<std::byte> in, std::span<std::byte> out, bool fresh, size_t& used) {
  used = 0;
  size_t put = 0;
  // An error after some bytes waits for the next call, as in OpenHeld.
  auto fail = [&](Error err) -> Result<size_t> {
    if (put == 0) return err;
    read_failed_ = std::move(err);
    return put;
  };
  for (;;) {
    auto held = OpenHeld(out.subspan(put));
    if (!held) return fail(held.error());
    put += *held;
    if (put == out.size() || !pending_.empty() || read_failed_ || in.empty()) return put;
    const size_t need = reader_.Need();
    const bool fits = reader_.NextPayload() <= out.size() - put;
    // The read-ahead takes what a chunk begun there lacks, a chunk cut off
    // by the end of the input, and one too large for a whole output buffer.
    const size_t begun = rbuf_ && !rbuf_.IsEmpty() ? rbuf_.Len() : 0;
    if (begun > 0 || in.size() < need || (!fits && put == 0 && fresh)) {
      // `OpenHeld` has already opened every whole piece in `rbuf_`, so `begun` is below `need` and
      // the subtraction cannot wrap. With 300 of 1000 bytes held, at most 700 are taken, which
      // leaves the bytes after this piece in `in`.
      const size_t n = std::min(in.size(), need - begun);
      Hold(in.first(n));
      in = in.subspan(n);
      used += n;
      continue;
    }
    // The output already holds something and the next chunk is larger than the room left. It stays
    // in `in`, so that a later call with an empty buffer can open it without a copy.
    if (!fits) return put;
    auto step = reader_.Next(in, out.subspan(put));
    if (!step) return fail(step.error());
    if (!step->header.empty()) {
      if (Error err = CheckHeader(step->header)) return fail(std::move(err));
    }
    in = in.subspan(step->consumed);
    used += step->consumed;
    put += step->payload.size();
  }
}

// Fills `out` without I/O, first from `pending_`, then from the whole pieces in `rbuf_`; 0 means
// more input is needed. An error met after some bytes were put is kept in `read_failed_` and
// returned once those bytes and any pending ones are delivered.
Result<size_t> StreamConn::OpenHeld(std::span<std::byte> out) {
  size_t put = 0;
  auto take_pending = [&] {
    size_t n = std::min(out.size() - put, pending_.size());
    if (n > 0) std::memcpy(out.data() + put, pending_.data(), n);
    pending_ = pending_.subspan(n);
    put += n;
  };
  take_pending();
  if (read_failed_) {
    if (put > 0) return put;
    return read_failed_;
  }
  if (!rbuf_) return put;
  while (put < out.size() && pending_.empty()) {
    auto into = out.subspan(put);
    auto step = reader_.Next(rbuf_.Bytes(), into);
    Error err;
    if (!step) {
      err = step.error();
    } else if (step->consumed > 0 && !step->header.empty()) {
      err = CheckHeader(step->header);
    }
    if (err) {
      if (put == 0) return err;
      read_failed_ = std::move(err);
      break;
    }
    if (step->consumed == 0) break;
    rbuf_.Advance(step->consumed);
    // The same address means the payload was opened directly in `out`. Otherwise it was larger
    // than the room left and lies in `rbuf_`: the part that fits is copied and the rest stays
    // pending. Steps without payload also take the second branch and copy nothing.
    if (step->payload.data() == into.data()) {
      put += step->payload.size();
    } else {
      pending_ = step->payload;
      take_pending();
    }
  }
  return put;
}

network::Task<Result<size_t>> StreamConn::Read(std::span<std::byte> out) {
  if (method_->IsNone()) co_return co_await upstream_->Read(out);
  // With no room `OpenHeld` would return 0 each time, and the loop would go on reading from
  // upstream.
  if (out.empty()) co_return size_t{0};
  for (;;) {
    auto put = OpenHeld(out);
    if (!put) co_return put.error();
    if (*put > 0) {
      // An idle stream holds no read-ahead either.
      if (pending_.empty() && rbuf_ && rbuf_.IsEmpty()) rbuf_.Release();
      co_return *put;
    }
    auto got = co_await upstream_->Read(ReadSpace());
    if (!got) co_return got.error();
    rbuf_.Extend(*got);
  }
}

// Lets the caller read the socket itself and open the bytes through `opener_`. Null means it has
// to use `Read`: either there is nothing to open, or what lies below is not a plain socket.
network::StreamTransform* StreamConn::ReadTransform(network::TcpConn*& socket) {
  if (method_->IsNone()) return nullptr;
  socket = network::PlainSocketBelow(*upstream_);
  return socket ? &opener_ : nullptr;
}

network::StreamTransform* StreamConn::WriteTransform(network::TcpConn*& socket) {
  // The transform seals ordinary chunks only, so the first write, with its salt and header, has to
  // go through `Write`.
  if (method_->IsNone() || NeedHandshakeForWrite()) return nullptr;
  socket = network::PlainSocketBelow(*upstream_);
  return socket ? &sealer_transform_ : nullptr;
}

Result<network::StreamTransform::Output> StreamConn::Opener::Produce(std::span<std::byte> out) {
  auto put = conn_.OpenHeld(out);
  if (!put) return put.error();
  return Output{*put, *put};
}

Result<network::StreamTransform::Output> StreamConn::Opener::ProduceFrom(std::span<std::byte> in,
                                                                          std::span<std::byte> out, size_t at,
                                                                          size_t& used) {
  // The first `at` bytes of `out` are filled already; the count returned covers only what this
  // call adds.
  auto put = conn_.OpenFrom(in, out.subspan(at), at == 0, used);
  if (!put) return put.error();
  return Output{*put, *put};
}

void StreamConn::Opener::ReleaseIdle() {
  if (conn_.pending_.empty() && conn_.rbuf_ && conn_.rbuf_.IsEmpty()) conn_.rbuf_.Release();
}

// Lays out slots with room for the sealed length in front of each payload and for the tag behind
// it, so that `ProduceInPlace` can seal the input where it was read. An `out` shorter than one
// slot gives no parts.
size_t StreamConn::Sealer::InputParts(std::span<std::byte> out, std::span<iovec> parts) {
  constexpr size_t kStride = kSealChunkPayload + kChunkOverhead;
  size_t count = std::min(parts.size(), out.size() / kStride);
  for (size_t i = 0; i < count; ++i) parts[i] = {out.data() + i * kStride + kLengthChunkSize, kSealChunkPayload};
  return count;
}

// Expects the `n` bytes in the slots of `InputParts`, each full except perhaps the last. For 20000
// bytes the slots hold 16256 and 3744, and the sealed output has no gaps: 20000 bytes plus two
// times `kChunkOverhead`.
network::StreamTransform::Output StreamConn::Sealer::ProduceInPlace(std::span<std::byte> out, size_t n) {
  std::byte* at = out.data();
  for (size_t left = n; left > 0;) {
    size_t part = std::min(left, kSealChunkPayload);
    SealChunkInPlace(conn_.sealer_, at, part);
    at += part + kChunkOverhead;
    left -= part;
  }
  return {static_cast<size_t>(at - out.data()), n};
}

CipherClientConn::CipherClientConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr destination)
    : WrapperConn(std::move(conn)), method_(std::move(method)), destination_(std::move(destination)) {
  layer_.reads_through = false;
  layer_.writes_through = false;
  layer_.early = this;
}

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
    // Address and payload form one enciphered stream under the same IV, so the address has to pass
    // through the cipher before the first batch does.
    encipher_.Apply(header, address, header);
    wbuf_.Extend(address);
  }
  co_return co_await WriteBatches(*upstream_, wbuf_, data, *this, header_written_);
}

void CipherClientConn::PutBatch(std::span<const std::byte> batch) {
  encipher_.Apply(batch.data(), batch.size(), wbuf_.FreeSpace().data());
  wbuf_.Extend(batch.size());
}

// Collects the IV across as many reads as it takes, then deciphers in place. With a 16-byte IV and
// reads of 10 and 100 bytes, the first read yields nothing and loops; the second gives up 6 bytes
// to the IV, and the other 94 move to the front of `out` and are returned.
network::Task<Result<size_t>> CipherClientConn::Read(std::span<std::byte> out) {
  for (;;) {
    auto got = co_await upstream_->Read(out);
    if (!got) co_return got.error();
    size_t n = *got, skip = 0;
    size_t iv_size = method_->SaltSize();
    if (iv_read_ < iv_size) {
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
    : udp_(std::move(udp)), method_(std::move(method)) {
  if (method_->Is2022()) session_ = std::make_unique<ClientSession2022>(method_);
}

network::Task<Error> ClientPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  // Lives until the write below has finished, since the sealed packet may lie in it instead of in
  // `buffer`.
  network::Buffer room;
  auto sealed =
      session_ ? session_->Seal(buffer, destination, room) : SealPacket(*method_, sealer_, destination, buffer, room);
  if (!sealed) co_return sealed.error();
  co_return co_await udp_->Write((*sealed)->Bytes());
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
    auto from = session_ ? session_->Open(buffer) : OpenPacket(*method_, opener_, buffer);
    if (from) co_return *from;
    // A datagram that does not open is dropped without an error, and the loop waits for the next
    // one. Opening may have moved the buffer's bounds, so they are put back to what the caller
    // passed in.
    buffer.Reset(start);
    buffer.Extend(end - start);
  }
}

}  // namespace quorlane::shadowsocks
