/*
 * Puts Trojan requests and datagram frames on a stream and reads them back. The free functions do
 * the framing: they compute the header size, lay the header out with the codec's Put functions,
 * and write it in front of the payload. ClientConn and ClientPacketConn add one piece of state,
 * header_written_, which selects between the request with the first payload and plain forwarding
 * or framing. On the reading side nothing is consumed until a field is complete, so a field may
 * arrive in several pieces.
 */
#include "core/protocol/trojan/wire/protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "core/common/network/tcp_conn.h"

namespace quorlane::trojan {
namespace {

const Error& ErrShortBuffer() {
  static const Error err = Error::New("short buffer");
  return err;
}

}  // namespace

// Scans again from the front after each Fill, because scan->size counts from the start of the
// field and is not the number of bytes still to come. A name of 11 bytes makes a field of 1 + 1 +
// 11 + 2 = 15 bytes.
network::Task<Result<network::Socksaddr>> ReadAddress(network::BufferedConn& conn) {
  for (;;) {
    auto scan = ScanAddress(conn.Buffered());
    if (!scan) co_return scan.error();
    if (scan->complete) {
      // Decoded before Consume, since the span points into the read-ahead buffer.
      auto addr = DecodeAddress(conn.Buffered().first(scan->size));
      conn.Consume(scan->size);
      co_return addr;
    }
    if (Error err = co_await conn.Fill(scan->size)) co_return Wrap(scan->missing, err);
  }
}

network::Task<Error> ClientHandshake(network::Conn& conn, const KeyBytes& key, const network::Socksaddr& destination,
                                     std::span<const std::byte> payload) {
  auto address_length = AddressLength(destination);
  if (!address_length) co_return address_length.error();
  // With a 15-byte address this is 56 + 5 + 15 = 76, the offset at which the payload starts.
  size_t header = RequestHeaderLength(*address_length);
  network::Buffer request = network::Buffer::Get(header + payload.size());
  auto out = request.FreeSpace();
  PutRequestHeader(out.data(), key, kCommandTCP, destination, *address_length);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + header, payload.data(), payload.size());
  request.Extend(header + payload.size());
  co_return Wrap("write request", co_await conn.Write(request.Bytes()));
}

network::Task<Error> ClientHandshakePacket(network::Conn& conn, const KeyBytes& key,
                                           const network::Socksaddr& destination, network::Buffer& payload) {
  auto address_length = AddressLength(destination);
  if (!address_length) co_return address_length.error();
  // The frame's length field has 16 bits, so 65535 bytes is the most that survives the cast below.
  // Checked before anything is written.
  if (payload.Len() > 0xFFFF) co_return Error::New("packet too large");
  size_t request = RequestHeaderLength(*address_length);
  // The address is counted twice, once in the request and once in the first frame: for 15 bytes,
  // 76 + 15 + 4 = 95.
  size_t header = request + *address_length + 4;
  auto length = static_cast<uint16_t>(payload.Len());
  // Room of exactly `header` bytes is enough. ExtendHeader grows the caller's buffer at the front,
  // so afterwards it holds the request as well as the datagram.
  if (payload.Start() >= header) {
    auto space = payload.ExtendHeader(header);
    PutRequestHeader(space.data(), key, kCommandUDP, destination, *address_length);
    PutFrameHeader(space.data() + request, destination, *address_length, length);
    co_return Wrap("write payload", co_await conn.Write(payload.Bytes()));
  }
  network::Buffer head = network::Buffer::Get(header);
  PutRequestHeader(head.FreeSpace().data(), key, kCommandUDP, destination, *address_length);
  PutFrameHeader(head.FreeSpace().data() + request, destination, *address_length, length);
  head.Extend(header);
  if (Error err = co_await conn.Write(head.Bytes())) co_return Wrap("write request", err);
  co_return Wrap("write payload", co_await conn.Write(payload.Bytes()));
}

network::Task<Result<network::Socksaddr>> ReadPacket(network::BufferedConn& conn, network::Buffer& buffer) {
  auto address = co_await ReadAddress(conn);
  if (!address) co_return Wrap("read destination", address.error());
  if (Error err = co_await conn.Fill(2)) co_return Wrap("read chunk length", err);
  auto head = conn.Buffered();
  // Big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  size_t length = static_cast<uint8_t>(head[0]) << 8 | static_cast<uint8_t>(head[1]);
  conn.Consume(2);
  if (Error err = co_await conn.Fill(2)) co_return Wrap("skip crlf", err);
  conn.Consume(2);
  // By now the frame's header is consumed but its payload is not, so the stream is no longer at a
  // frame boundary and the caller must not read another frame from it.
  if (buffer.FreeSpace().size() < length) co_return ErrShortBuffer();
  if (Error err = co_await conn.ReadFull(buffer.FreeSpace().first(length))) co_return err;
  buffer.Extend(length);
  co_return *address;
}

network::Task<Error> WritePacket(network::Conn& conn, network::Buffer& buffer, const network::Socksaddr& address) {
  auto address_length = AddressLength(address);
  if (!address_length) co_return address_length.error();
  if (buffer.Len() > 0xFFFF) co_return Error::New("packet too large");
  size_t header = *address_length + 4;
  auto length = static_cast<uint16_t>(buffer.Len());
  if (buffer.Start() >= header) {
    PutFrameHeader(buffer.ExtendHeader(header).data(), address, *address_length, length);
    co_return Wrap("write packet", co_await conn.Write(buffer.Bytes()));
  }
  // The caller left too little room in front: copy once into a buffer that has it.
  network::Buffer framed = network::Buffer::Copy(buffer.Bytes(), header);
  PutFrameHeader(framed.ExtendHeader(header).data(), address, *address_length, length);
  co_return Wrap("write packet", co_await conn.Write(framed.Bytes()));
}

// An empty `data` still sends the request. The flags change only after the write has succeeded;
// until then, copies must keep going through this layer or the request would be left out.
network::Task<Error> ClientConn::Write(std::span<const std::byte> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->Write(data);
  Error err = co_await ClientHandshake(*upstream_, key_, destination_, data);
  if (!err) {
    header_written_.store(true, std::memory_order_release);
    layer_.reads_through.store(true, std::memory_order_release);
    layer_.writes_through.store(true, std::memory_order_release);
  }
  co_return err;
}

network::Task<Error> ClientConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (!NeedHandshakeForWrite()) co_return co_await upstream_->WriteBuffers(data);
  // The pieces are joined so that the request and the whole first payload go through Write
  // together. Later calls skip this copy.
  size_t total = 0;
  for (const auto& b : data) total += b.size();
  network::Buffer joined = network::Buffer::Get(total);
  for (const auto& b : data) {
    std::memcpy(joined.FreeSpace().data(), b.data(), b.size());
    joined.Extend(b.size());
  }
  co_return co_await Write(joined.Bytes());
}

// Once the flag is set, FrontHeadroom falls from 583 to 263 bytes, as only the frame header is
// left to prepend. A buffer with less room is still accepted; the header then takes the slower
// path of an extra write or copy.
network::Task<Error> ClientPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  if (!NeedHandshakeForWrite()) co_return co_await trojan::WritePacket(*conn_, buffer, destination);
  // A failed first datagram is not followed by a second request.
  header_written_.store(true, std::memory_order_release);
  co_return co_await ClientHandshakePacket(*conn_, key_, destination, buffer);
}

}  // namespace quorlane::trojan
