// Test doubles for the wrapper: a controller with an in-memory connection
// tracker (installed as the core's controller hook), plain outbounds, a
// selector, and outbounds whose start fails or takes a while.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/adapter/lifecycle.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/daemon/controller.h"
#include "core/daemon/groups.h"
#include "core/daemon/started_service.h"
#include "core/include/registry.h"
#include "core/kellu/context.h"
#include "core/kellu/hooks.h"

namespace quorlane::daemon::testing {

class FakeTracker final : public daemon::ConnectionTracker {
 public:
  std::pair<int64_t, int64_t> Total() const override {
    std::lock_guard lock(mu_);
    return {up_, down_};
  }
  int ConnectionsLen() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(open_.size());
  }
  std::vector<TrackedConnectionPtr> Connections() const override {
    std::lock_guard lock(mu_);
    std::vector<TrackedConnectionPtr> out;
    for (const auto& [id, c] : open_) out.push_back(c);
    return out;
  }
  std::vector<TrackedConnectionPtr> ClosedConnections() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool CloseConnection(const UUID& id) override { return Leave(id, true); }
  void SetEventHook(std::shared_ptr<ConnectionEventQueue> queue) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(queue);
  }

  // Opens a connection; `post` false loses its event.
  std::shared_ptr<TrackedConnection> Join(uint8_t n, bool post = true) {
    auto c = std::make_shared<TrackedConnection>();
    c->id[15] = n;
    c->id[0] = 0xab;
    c->created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000 + n));
    c->metadata.network = "tcp";
    c->outbound = "out";
    std::shared_ptr<ConnectionEventQueue> hook;
    {
      std::lock_guard lock(mu_);
      open_[c->id] = c;
      hook = hook_;
    }
    if (post && hook) hook->Offer(ConnectionEvent{kConnectionEventNew, c->id, c, 0, 0, {}});
    return c;
  }
  bool Leave(const UUID& id, bool post = true) {
    std::shared_ptr<ConnectionEventQueue> hook;
    std::shared_ptr<TrackedConnection> copy;
    {
      std::lock_guard lock(mu_);
      auto it = open_.find(id);
      if (it == open_.end()) return false;
      copy = std::make_shared<TrackedConnection>(*it->second);
      copy->closed_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(9000));
      open_.erase(it);
      closed_.push_back(copy);
      hook = hook_;
    }
    if (post && hook) hook->Offer(ConnectionEvent{kConnectionEventClosed, id, copy, 0, 0, copy->closed_at});
    return true;
  }
  void AddTraffic(const std::shared_ptr<TrackedConnection>& c, int64_t up, int64_t down) {
    *c->upload += up;
    *c->download += down;
    std::lock_guard lock(mu_);
    up_ += up;
    down_ += down;
  }

 private:
  mutable std::mutex mu_;
  std::map<UUID, std::shared_ptr<TrackedConnection>> open_;
  std::vector<TrackedConnectionPtr> closed_;
  std::shared_ptr<ConnectionEventQueue> hook_;
  int64_t up_ = 0, down_ = 0;
};

class FakeController final : public adapter::ClashServer, public daemon::Controller {
 public:
  std::string Name() const override { return "clash server"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string Mode() const override { return CurrentMode(); }
  network::ConnPtr RoutedConnection(const Context&, network::ConnPtr conn, const adapter::InboundContext&,
                                    adapter::RulePtr, std::shared_ptr<adapter::Outbound>) override {
    return conn;
  }
  network::PacketConnPtr RoutedPacketConnection(const Context&, network::PacketConnPtr conn,
                                                const adapter::InboundContext&, adapter::RulePtr,
                                                std::shared_ptr<adapter::Outbound>) override {
    return conn;
  }
  std::vector<std::string> ModeList() const override { return {"Rule", "Global"}; }
  std::string CurrentMode() const override {
    std::lock_guard lock(mu_);
    return mode_;
  }
  void SetMode(const std::string& mode) override {
    std::shared_ptr<NotificationQueue> hook;
    {
      std::lock_guard lock(mu_);
      std::string picked;
      for (const auto& m : ModeList())
        if (m == mode) picked = m;
      if (picked.empty())
        for (const auto& m : ModeList())
          if (strcasecmp(m.c_str(), mode.c_str()) == 0) picked = m;
      if (picked.empty() || picked == mode_) return;
      mode_ = picked;
      hook = hook_;
    }
    if (hook) hook->Offer(Notification{});
  }
  void SetModeUpdateHook(std::shared_ptr<NotificationQueue> queue) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(queue);
  }
  std::shared_ptr<daemon::ConnectionTracker> Tracker() const override { return tracker; }

  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();

 private:
  mutable std::mutex mu_;
  std::string mode_ = "Rule";
  std::shared_ptr<NotificationQueue> hook_;
};

// The record of the test outbound types.
struct OutboundTestOptions {
  std::vector<std::string> outbounds;  // a selector's members
  int64_t start_ms = 0;                // how long the start stage takes
  std::string fail;                    // when set, the start fails with it
  int64_t close_ms = 0;                // how long the close takes
  template <class V>
  void Fields(V& v) {
    v.Field("close_ms", close_ms);
    v.Field("outbounds", outbounds);
    v.Field("start_ms", start_ms);
    v.Field("fail", fail);
  }
};

class PlainOutbound : public adapter::Outbound, public adapter::Lifecycle {
 public:
  PlainOutbound(std::string type, std::string tag, OutboundTestOptions options)
      : type_(std::move(type)), tag_(std::move(tag)), options_(std::move(options)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Error Start(adapter::StartStage stage) override {
    if (stage != adapter::StartStage::kStart) return {};
    if (options_.start_ms) std::this_thread::sleep_for(std::chrono::milliseconds(options_.start_ms));
    return options_.fail.empty() ? Error{} : Error::New(options_.fail);
  }
  Error Close() override {
    if (options_.close_ms) std::this_thread::sleep_for(std::chrono::milliseconds(options_.close_ms));
    return {};
  }
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Error::New("test outbound does not dial");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("test outbound does not dial");
  }

 protected:
  std::string type_, tag_;
  OutboundTestOptions options_;
};

class TestSelector final : public daemon::Selector, public adapter::Lifecycle {
 public:
  TestSelector(std::string tag, OutboundTestOptions options)
      : tag_(std::move(tag)), options_(std::move(options)), now_(options_.outbounds.at(0)) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string Type() const override { return "selector"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Error::New("test selector does not dial");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("test selector does not dial");
  }
  std::string Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::vector<std::string> All() const override { return options_.outbounds; }
  bool SelectOutbound(const std::string& tag) override {
    std::lock_guard lock(mu_);
    for (const auto& m : options_.outbounds)
      if (m == tag) {
        now_ = tag;
        return true;
      }
    return false;
  }

 private:
  std::string tag_;
  OutboundTestOptions options_;
  mutable std::mutex mu_;
  std::string now_;
};

// The test outbound types "test" and "selector", and the controller hook.
inline std::shared_ptr<adapter::OutboundRegistry> TestOutboundRegistry() {
  auto registry = std::make_shared<adapter::OutboundRegistry>();
  registry->Register<OutboundTestOptions>(
      "test", [](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
                 OutboundTestOptions o) -> Result<std::shared_ptr<adapter::Outbound>> {
        return std::shared_ptr<adapter::Outbound>(std::make_shared<PlainOutbound>("test", tag, o));
      });
  registry->Register<OutboundTestOptions>(
      "selector", [](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
                     OutboundTestOptions o) -> Result<std::shared_ptr<adapter::Outbound>> {
        if (o.outbounds.empty()) return Error::New("missing tags");
        return std::shared_ptr<adapter::Outbound>(std::make_shared<TestSelector>(tag, o));
      });
  return registry;
}

// The controllers the hook has made, newest last.
inline std::vector<std::shared_ptr<FakeController>>& Controllers() {
  static std::vector<std::shared_ptr<FakeController>> made;
  return made;
}
inline std::mutex& ControllersMu() {
  static std::mutex mu;
  return mu;
}
inline std::shared_ptr<FakeController> LastController() {
  std::lock_guard lock(ControllersMu());
  return Controllers().empty() ? nullptr : Controllers().back();
}

inline void InstallControllerHook() {
  kellu::SetClashServerConstructor(
      [](const Context&, log::FactoryPtr, option::ClashAPIOptions) -> Result<std::shared_ptr<adapter::ClashServer>> {
        auto controller = std::make_shared<FakeController>();
        std::lock_guard lock(ControllersMu());
        Controllers().push_back(controller);
        return std::shared_ptr<adapter::ClashServer>(controller);
      });
}

// A base context whose outbound registry holds the test types.
inline Context TestBaseContext() {
  return kellu::Context(Context::Background(), include::InboundRegistry(), TestOutboundRegistry(),
                        include::EndpointRegistry(), include::DNSTransportRegistry(), include::ServiceRegistry());
}

class RecordingHandler final : public PlatformHandler {
 public:
  Error ServiceReload() override { return Error::New("reload refused"); }
  Error ServiceStop() override { return {}; }
  Error SetSystemProxyEnabled(bool enabled) override {
    return enabled ? Error::New("system proxy is not supported on windows; the client runs TUN only") : Error{};
  }
  Result<::daemon::SystemProxyStatus> SystemProxyStatus() override { return ::daemon::SystemProxyStatus{}; }
  void WriteDebugMessage(const std::string& message) override {
    std::lock_guard lock(mu);
    debug_lines.push_back(message);
  }
  std::mutex mu;
  std::vector<std::string> debug_lines;
};

// Collects what a stream sends; ends when told to or after `limit` messages.
template <typename T>
class CollectingStream final : public ServerStream<T> {
 public:
  explicit CollectingStream(size_t limit = SIZE_MAX) : limit_(limit) {}
  // Ends by itself after 15 s, so a failed check never leaves a reader
  // running for ever.
  Error Err() const override {
    return ended_.load() || std::chrono::steady_clock::now() > born_ + std::chrono::seconds(15) ? ErrCanceled()
                                                                                                : Error{};
  }
  Error Send(const T& message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
    if (messages_.size() >= limit_) ended_ = true;
    return {};
  }
  void End() { ended_ = true; }
  std::vector<T> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits up to `timeout` for at least `n` messages.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Messages().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  size_t limit_;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<T> messages_;
  std::atomic<bool> ended_{false};
};

}  // namespace quorlane::daemon::testing
