/*
 * Turns a byte stream into datagrams and back. ReadPacket gathers one whole frame in the stream's
 * buffer before copying its payload out, and WritePacket puts a header before each payload. The
 * connect flag decides for both directions whether frames hold an address, so both ends must agree
 * on it.
 */
#include "core/transport/uot/conn.h"

#include <array>
#include <cstring>

#include "core/common/quote.h"

namespace quorlane::uot {

Conn::Conn(network::ConnPtr stream, bool connect, network::Socksaddr destination, std::optional<Request> send_request)
    : stream_(network::BufferedConn::From(std::move(stream), network::kLargeBufferSize)),
      connect_(connect),
      destination_(std::move(destination)),
      send_request_(std::move(send_request)) {}

network::Task<Result<network::Socksaddr>> Conn::ReadPacket(network::Buffer& buffer) {
  FrameHeader header;
  size_t header_length = 0;
  for (;;) {
    auto parsed = ParseFrameHeader(stream_->Buffered(), !connect_, header);
    if (!parsed) co_return parsed.error();
    if (*parsed != 0) {
      header_length = *parsed;
      break;
    }
    // The header's full length is not known yet, so this asks for just one byte more than is
    // buffered and parses again from the start.
    if (Error e = co_await stream_->Fill(stream_->Buffered().size() + 1)) co_return e;
  }
  const size_t total = header_length + header.length;
  if (stream_->Buffered().size() < total)
    if (Error e = co_await stream_->Fill(total)) co_return e;
  auto space = buffer.FreeSpace();
  if (space.size() < header.length)
    co_return Error::New("UoT datagram of " + std::to_string(header.length) + " bytes exceeds the read buffer");
  std::memcpy(space.data(), stream_->Buffered().data() + header_length, header.length);
  buffer.Extend(header.length);
  // Header and payload are consumed together, after the copy, so the next read begins exactly at
  // the following frame.
  stream_->Consume(total);
  co_return connect_ ? destination_ : header.address;
}

network::Task<Error> Conn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  if (buffer.Len() > kMaxPayload) co_return Error::New("UoT datagram too large: " + std::to_string(buffer.Len()));
  const network::Socksaddr* address = connect_ ? nullptr : &destination;
  const size_t header_length = FrameHeaderLength(address);
  if (header_length == 0) co_return Error::New("UoT: address cannot be framed: " + Escape(destination.String()));
  std::array<std::byte, kMaxRequestLength> request;
  size_t request_length = 0;
  if (send_request_) {
    request_length = PutRequest(request, *send_request_);
    // Cleared before the write is awaited, so the request goes out with one write only.
    send_request_.reset();
  }
  if (request_length == 0 && buffer.Start() >= header_length) {
    // The length is taken before ExtendHeader makes the header part of the buffer: a 300-byte
    // payload behind a 9-byte IPv4 header must still be announced as 300, not 309.
    const size_t length = buffer.Len();
    PutFrameHeader(buffer.ExtendHeader(header_length).data(), address, length);
    co_return co_await stream_->Write(buffer.Bytes());
  }
  std::array<std::byte, kMaxFrameHeader> head;
  PutFrameHeader(head.data(), address, buffer.Len());
  // Used when a request is due or the buffer lacks headroom. Without a request the first part is
  // empty. The arrays live in the coroutine frame, so they outlast the suspended write.
  std::array<boost::asio::const_buffer, 3> parts{boost::asio::buffer(request.data(), request_length),
                                                 boost::asio::buffer(head.data(), header_length),
                                                 boost::asio::buffer(buffer.Data(), buffer.Len())};
  co_return co_await stream_->WriteBuffers(parts);
}

}  // namespace quorlane::uot
