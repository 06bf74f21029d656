// Counting wrappers: they see the size of every chunk that passes, also
// when a copy reads and writes the connection underneath directly.
#pragma once

#include <functional>

#include "core/common/network/conn.h"

namespace quorlane::network {

// Called with the size of each chunk; must be cheap and must not block.
using CountFunc = std::function<void(size_t)>;

class CountingConn : public WrapperConn, public LayerCounter {
 public:
  // `on_read` counts bytes read from the connection, `on_write` bytes written.
  CountingConn(ConnPtr upstream, CountFunc on_read, CountFunc on_write)
      : WrapperConn(std::move(upstream)), on_read_(std::move(on_read)), on_write_(std::move(on_write)) {
    layer_.counter = this;
  }

  Task<Result<size_t>> Read(std::span<std::byte> out) override;
  Task<Error> Write(std::span<const std::byte> data) override;
  Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  void CountRead(size_t n) override {
    if (on_read_) on_read_(n);
  }
  void CountWrite(size_t n) override {
    if (on_write_) on_write_(n);
  }

 private:
  CountFunc on_read_;
  CountFunc on_write_;
};

class CountingPacketConn : public WrapperPacketConn, public LayerCounter {
 public:
  CountingPacketConn(PacketConnPtr upstream, CountFunc on_read, CountFunc on_write)
      : WrapperPacketConn(std::move(upstream)), on_read_(std::move(on_read)), on_write_(std::move(on_write)) {
    layer_.counter = this;
  }

  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override;
  Task<Error> WritePacket(Buffer& buffer, const Socksaddr& destination) override;
  void CountRead(size_t n) override {
    if (on_read_) on_read_(n);
  }
  void CountWrite(size_t n) override {
    if (on_write_) on_write_(n);
  }

 private:
  CountFunc on_read_;
  CountFunc on_write_;
};

}  // namespace quorlane::network
