// Small stand-ins for outbounds and connections in adapter tests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/adapter/outbound_tag.h"
#include "core/common/network/conn.h"

namespace quorlane::adapter::testing {

class FakeOutbound : public OutboundGroup {
 public:
  // A group whose member in use is `now`.
  FakeOutbound(std::string tag, std::string now) : tag_(std::move(tag)), now_(std::move(now)) {}
  std::string Type() const override { return "fake"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::string Now() const override { return now_; }
  std::vector<std::string> All() const override { return {now_}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string network,
                                                      network::Socksaddr destination) override {
    dialed.push_back(network + " " + destination.String());
    co_return Error::New("fake dial");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("fake listen");
  }
  std::vector<std::string> dialed;

 private:
  std::string tag_, now_;
};

class PlainOutbound : public Outbound {
 public:
  explicit PlainOutbound(std::string tag, std::string type = "direct") : tag_(std::move(tag)), type_(std::move(type)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Error::New("unused");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("unused");
  }

 private:
  std::string tag_, type_;
};

// A stream that only counts its closes.
class ClosingConn : public network::Conn {
 public:
  network::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return ErrEOF(); }
  network::Task<Error> Write(std::span<const std::byte>) override { co_return Error(); }
  Error Close() override {
    ++closes;
    return {};
  }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return {}; }
  std::atomic<int> closes{0};
};

}  // namespace quorlane::adapter::testing
