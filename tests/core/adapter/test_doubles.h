// Small stand-ins for outbounds and connections in adapter tests.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/adapter/inbound.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/network/conn.h"

namespace quorlane::adapter::testing {

// A group with exactly one member, so Now() and All() agree. Dials always fail, but each is noted
// first, which lets a test see what was asked for without a network.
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
    // Joins the network and the destination with a space, and does so before the failure is
    // returned, so refused dials are listed too.
    dialed.push_back(network + " " + destination.String());
    co_return Error::New("fake dial");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("fake listen");
  }
  // Read directly by tests. It has no lock, so dials and reads must not overlap across threads.
  std::vector<std::string> dialed;

 private:
  std::string tag_, now_;
};

// An outbound that is not a group, so OutboundTag reports its own tag where a group would report
// its member's.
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
  // Reads report the end of the stream at once, while writes accept any data and drop it.
  network::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return ErrEOF(); }
  network::Task<Error> Write(std::span<const std::byte>) override { co_return Error(); }
  Error Close() override {
    // Repeated closes are counted, not ignored, so a test can tell one close from two.
    ++closes;
    return {};
  }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  // An empty executor: no work can be posted through it.
  network::Executor GetExecutor() const override { return {}; }
  // Atomic because the close may happen on another thread than the check.
  std::atomic<int> closes{0};
};

// Outbounds by tag, one of them the default.
class FakeOutboundManager : public OutboundManager {
 public:
  void Add(OutboundPtr outbound) {
    // The cast alone moves nothing; the pointer is emptied in the assignment, after Tag() has been
    // read. A second outbound with the same tag replaces the first.
    outbounds_[outbound->Tag()] = std::move(outbound);
  }
  // Stores just the tag, so it may be called before the outbound is added.
  void SetDefault(const std::string& tag) { default_ = tag; }
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const Context&, RouterPtr, LoggerPtr, const std::string&, const std::string&,
               std::shared_ptr<option::AnyOptions>) override {
    return Error::New("unused");
  }
  // Looks the tag up on each call, so replacing the outbound under that tag changes the default as
  // well. The result is null if no outbound has the tag.
  OutboundPtr Default() const override { return Outbound(default_); }
  OutboundPtr Outbound(const std::string& tag) const override {
    auto it = outbounds_.find(tag);
    return it == outbounds_.end() ? nullptr : it->second;
  }
  // Stays empty whatever Add stored; this fake serves lookups by tag.
  std::vector<OutboundPtr> Outbounds() const override { return {}; }
  Error Remove(const std::string&) override { return {}; }

 private:
  std::map<std::string, OutboundPtr> outbounds_;
  std::string default_;
};

// Inbounds by tag.
class FakeInboundManager : public InboundManager {
 public:
  // Adding an inbound under a tag already in use replaces the earlier one.
  void Add(InboundPtr inbound) {
    inbounds_[inbound->Tag()] = std::move(inbound);
  }
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const Context&, RouterPtr, LoggerPtr, const std::string&, const std::string&,
               std::shared_ptr<option::AnyOptions>) override {
    return Error::New("unused");
  }
  // An unknown tag gives null and not an error, so callers have to check.
  InboundPtr Get(const std::string& tag) const override {
    auto it = inbounds_.find(tag);
    return it == inbounds_.end() ? nullptr : it->second;
  }
  std::vector<InboundPtr> Inbounds() const override { return {}; }
  Error Remove(const std::string&) override { return {}; }

 private:
  std::map<std::string, InboundPtr> inbounds_;
};

}  // namespace quorlane::adapter::testing
