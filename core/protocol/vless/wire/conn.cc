/*
 * Puts a header in front of a stream's first write, takes the response header off the client's
 * first reads, and frames datagrams with a length. Each stream class tests a flag on entry: until
 * the header has passed, the call builds or strips it, and afterwards it goes straight to
 * `upstream_`. The same moment sets the matching `layer_` flag, so that copies may go past the
 * layer from then on. The datagram class works on top of a buffered stream and asks the layers
 * below whether a handshake still waits for the first write.
 */
#include "core/protocol/vless/wire/conn.h"

#include <cstring>

namespace quorlane::vless {
namespace {

// The buffers of a gathered write joined into one, for the one write
// that has a header to put in front.
network::Buffer VlessJoin(std::span<const boost::asio::const_buffer> data, size_t headroom) {
  // The sizes are summed first so that one allocation takes every buffer.
  size_t total = 0;
  for (const auto& b : data) total += b.size();
  network::Buffer joined = network::Buffer::Get(headroom + total);
  joined.Reset(headroom);
  for (const auto& b : data) {
    std::memcpy(joined.FreeSpace().data(), b.data(), b.size());
    joined.Extend(b.size());
  }
  return joined;
}

}  // namespace

ClientConn::ClientConn(network::ConnPtr conn, Request request)
    : WrapperConn(std::move(conn)), request_(std::move(request)) {
  // Copies go past the layer once the request is out and the response read.
  layer_.reads_through = false;
  layer_.writes_through = false;
  layer_.early = this;
}

// Header and data leave in one upstream write. The flags change only after that write succeeded,
// so after a failure NeedHandshakeForWrite() still answers true.
network::Task<Error> ClientConn::Write(std::span<const std::byte> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->Write(data);
  auto length = RequestLength(request_);
  if (!length) co_return length.error();
  network::Buffer out = network::Buffer::Get(*length + data.size());
  PutRequest(out.FreeSpace().data(), request_);
  if (!data.empty()) std::memcpy(out.FreeSpace().data() + *length, data.data(), data.size());
  out.Extend(*length + data.size());
  Error err = co_await upstream_->Write(out.Bytes());
  if (err) co_return Wrap("write request", err);
  header_written_.store(true, std::memory_order_release);
  layer_.writes_through.store(true, std::memory_order_release);
  co_return Error{};
}

network::Task<Error> ClientConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->WriteBuffers(data);
  // Joining keeps the header and all the buffers in a single write. Later calls pass the gathered
  // buffers on uncopied.
  network::Buffer joined = VlessJoin(data, 0);
  co_return co_await Write(joined.Bytes());
}

network::Task<Result<size_t>> ClientConn::Read(std::span<std::byte> out) {
  if (response_read_) co_return co_await upstream_->Read(out);
  for (;;) {
    auto n = co_await upstream_->Read(out);
    if (!n) co_return n.error();
    // The header is short; what of it came earlier waits in `response_`.
    size_t before = response_.size();
    response_.insert(response_.end(), out.begin(), out.begin() + static_cast<long>(*n));
    auto scan = ScanResponse(response_);
    if (!scan) co_return scan.error();
    if (!*scan) {
      // Bounds what is collected: a header still unfinished after more than 257 bytes is refused
      // instead of growing `response_` further.
      if (response_.size() > 2 + 255) co_return Error::New("bad response header");
      continue;
    }
    // Earlier bytes alone held no whole header, so it ends inside this read. With 1 byte held
    // before, a 2-byte header and 10 bytes just read, 1 byte of `out` is header and 9 are data,
    // which move to the front.
    size_t header_in_out = **scan - before;
    size_t rest = *n - header_in_out;
    response_read_ = true;
    response_.clear();
    response_.shrink_to_fit();
    layer_.reads_through.store(true, std::memory_order_release);
    // A read that ended exactly with the header has no data, so the caller gets the next read
    // instead of a count of zero.
    if (rest == 0) co_return co_await upstream_->Read(out);
    std::memmove(out.data(), out.data() + header_in_out, rest);
    co_return rest;
  }
}

network::Task<Error> ServerConn::Write(std::span<const std::byte> data) {
  if (response_written_) co_return co_await upstream_->Write(data);
  network::Buffer out = network::Buffer::Get(kResponseLength + data.size());
  PutResponse(out.FreeSpace().data());
  if (!data.empty()) std::memcpy(out.FreeSpace().data() + kResponseLength, data.data(), data.size());
  out.Extend(kResponseLength + data.size());
  // Set before the write is awaited, unlike in the client: a failed write does not lead to a
  // second response header.
  response_written_ = true;
  layer_.writes_through.store(true, std::memory_order_release);
  co_return co_await upstream_->Write(out.Bytes());
}

network::Task<Error> ServerConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (response_written_) co_return co_await upstream_->WriteBuffers(data);
  network::Buffer joined = VlessJoin(data, 0);
  co_return co_await Write(joined.Bytes());
}

network::Task<Result<network::Socksaddr>> PacketConn::ReadPacket(network::Buffer& buffer) {
  if (Error err = co_await conn_->Fill(kPacketLengthSize)) co_return err;
  // The length is decoded before Consume gives up the bytes it is read from. ReadFull then takes
  // exactly that many, so the next call starts at the next length.
  size_t length = PacketLength(conn_->Buffered().first<kPacketLengthSize>());
  conn_->Consume(kPacketLengthSize);
  if (buffer.FreeSpace().size() < length) co_return Error::New("short buffer");
  if (Error err = co_await conn_->ReadFull(buffer.FreeSpace().first(length))) co_return err;
  buffer.Extend(length);
  co_return destination_;
}

network::Task<Error> PacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr&) {
  // The length field has 16 bits: without this test a datagram of 65536 bytes would be announced
  // as 0.
  if (buffer.Len() > 0xFFFF) co_return Error::New("packet too large");
  auto length = static_cast<uint16_t>(buffer.Len());
  if (buffer.Start() >= kPacketLengthSize) {
    PutPacketLength(buffer.ExtendHeader(kPacketLengthSize).data(), length);
    co_return co_await conn_->Write(buffer.Bytes());
  }
  // The caller left no room in front: copy once into a buffer that has it.
  network::Buffer framed = network::Buffer::Copy(buffer.Bytes(), kPacketLengthSize);
  PutPacketLength(framed.ExtendHeader(kPacketLengthSize).data(), length);
  co_return co_await conn_->Write(framed.Bytes());
}

// Passes on the answer of an early layer found in the stream beneath; when there is none, no
// handshake is pending.
bool PacketConn::NeedHandshakeForWrite() const {
  auto* early = network::FindIn<&network::StreamLayer::early>(*conn_);
  return early && early->NeedHandshakeForWrite();
}

}  // namespace quorlane::vless
