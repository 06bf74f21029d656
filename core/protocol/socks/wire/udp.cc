/*
 * Adds and removes the SOCKS5 UDP header around packet connections, for both ends of an
 * association, and lets a packet connection be used as a stream. Reads take a datagram from the
 * upstream connection, pass it to StripHeader and loop when it is rejected. Writes pass through
 * PrependHeader, then go upstream to the relay or to the client. The server side learns the
 * client's address from its first accepted datagram, so a read must succeed before a write can.
 */
#include "core/protocol/socks/wire/udp.h"

#include <algorithm>
#include <cstring>

#include "core/protocol/socks/wire/protocol.h"

namespace quorlane::socks {
namespace {

class AssociatePacketConn final : public network::WrapperPacketConn {
 public:
  AssociatePacketConn(network::PacketConnPtr udp, network::ConnPtr control, network::Socksaddr relay)
      : WrapperPacketConn(std::move(udp)), control_(std::move(control)), relay_(std::move(relay)) {
    // Both directions change the datagram's bytes, so this layer declares neither as pass-through.
    layer_.reads_through = false;
    layer_.writes_through = false;
  }
  ~AssociatePacketConn() override { (void)Close(); }

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    // Kept outside the loop so that every retry starts with the caller's headroom, wherever the
    // rejected read left the buffer's start.
    size_t headroom = buffer.Start();
    for (;;) {
      buffer.Reset(headroom);
      auto from = co_await upstream_->ReadPacket(buffer);
      if (!from) co_return from.error();
      // A datagram with a bad header is dropped and the next one awaited; only an upstream error
      // ends the call.
      auto source = StripHeader(buffer);
      if (source) co_return *source;
    }
  }

  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override {
    // The header names the final destination while the datagram itself is sent to relay_, which
    // forwards it.
    if (Error e = PrependHeader(buffer, destination)) co_return e;
    co_return co_await upstream_->WritePacket(buffer, relay_);
  }

  Error Close() override { return Join({upstream_->Close(), control_->Close()}); }

 private:
  network::ConnPtr control_;
  network::Socksaddr relay_;
};

class PacketStreamConn final : public network::Conn {
 public:
  PacketStreamConn(network::PacketConnPtr conn, network::Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
    buffer.Reset(network::kPacketHeadroom);
    auto from = co_await conn_->ReadPacket(buffer);
    if (!from) co_return from.error();
    // A datagram longer than `out` loses its tail: 1500 bytes read into 1000 return 1000, and the
    // next call takes a new datagram.
    size_t n = std::min(out.size(), buffer.Len());
    std::memcpy(out.data(), buffer.Data(), n);
    co_return n;
  }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    if (data.empty()) co_return Error{};
    // The copy leaves room in front of the payload, so that a layer below can put its header there
    // without moving data.
    network::Buffer buffer = network::Buffer::Copy(data, network::kPacketHeadroom);
    co_return co_await conn_->WritePacket(buffer, destination_);
  }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return destination_; }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  network::PacketConnPtr conn_;
  network::Socksaddr destination_;
};

}  // namespace

Result<network::Socksaddr> StripHeader(network::Buffer& buffer) {
  auto data = buffer.Bytes();
  if (data.size() < 3) return Error::New("socks5: short UDP datagram");
  if (data[2] != std::byte{0}) return Error::New("socks5: fragmented UDP datagram");
  size_t consumed = 0;
  auto addr = ParseAddress(data.subspan(3), consumed);
  if (!addr) return addr.error();
  // Reached only once the address has parsed, so a failed strip leaves the buffer as it was. An
  // IPv4 address takes 7 bytes (type, 4 of address, 2 of port), so 10 bytes are skipped.
  buffer.Advance(3 + consumed);
  return addr;
}

Error PrependHeader(network::Buffer& buffer, const network::Socksaddr& addr) {
  size_t addr_len = AddressLength(addr);
  if (addr_len == 0) return Error::New("socks5: domain name too long");
  size_t header = 3 + addr_len;
  if (buffer.Start() < header) {
    size_t len = buffer.Len();
    if (header + len > buffer.Capacity()) return Error::New("socks5: datagram too large");
    // With a start of 4, 100 bytes of data and a 10-byte header, the data moves from offset 4 to
    // offset 10. The two ranges may overlap, hence memmove. Reset and Extend then make the buffer
    // describe the same 100 bytes at their new place.
    std::memmove(buffer.Data() - buffer.Start() + header, buffer.Data(), len);
    buffer.Reset(header);
    buffer.Extend(len);
  }
  auto out = buffer.ExtendHeader(header);
  out[0] = out[1] = out[2] = std::byte{0};
  PutAddress(out.data() + 3, addr);
  return {};
}

network::PacketConnPtr NewAssociatePacketConn(network::PacketConnPtr udp, network::ConnPtr control,
                                              network::Socksaddr relay) {
  return std::make_shared<AssociatePacketConn>(std::move(udp), std::move(control), std::move(relay));
}

ServerPacketConn::ServerPacketConn(network::PacketConnPtr udp, network::Socksaddr::Address client_ip,
                                   uint16_t client_port)
    : WrapperPacketConn(std::move(udp)), client_ip_(client_ip), client_port_(client_port) {
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Result<network::Socksaddr>> ServerPacketConn::ReadPacket(network::Buffer& buffer) {
  size_t headroom = buffer.Start();
  for (;;) {
    buffer.Reset(headroom);
    auto from = co_await upstream_->ReadPacket(buffer);
    if (!from) co_return from.error();
    // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d; unmapping lets it equal the
    // plain IPv4 form in client_ip_.
    network::Socksaddr source = from->Unmap();
    // Only the client that asked for the association may use its relay.
    if (!source.IsIP() || source.Addr() != client_ip_) continue;
    if (client_port_ != 0 && source.Port() != client_port_) continue;
    if (client_.IsValid() && source != client_) continue;
    auto destination = StripHeader(buffer);
    if (!destination) continue;
    // Set only after the header has parsed, so a malformed datagram does not fix the endpoint.
    // From here on, datagrams from another port of the same client are skipped.
    if (!client_.IsValid()) client_ = source;
    co_return *destination;
  }
}

network::Task<Error> ServerPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  if (!client_.IsValid()) co_return Error::New("socks5: no client datagram yet");
  if (Error e = PrependHeader(buffer, destination)) co_return e;
  co_return co_await upstream_->WritePacket(buffer, client_);
}

network::ConnPtr NewPacketStreamConn(network::PacketConnPtr conn, network::Socksaddr destination) {
  return std::make_shared<PacketStreamConn>(std::move(conn), std::move(destination));
}

}  // namespace quorlane::socks
