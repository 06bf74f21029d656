// Test doubles for the wrapper: connections joined to the core's real
// tracker, plain outbounds, a selector, and outbounds whose start fails
// or takes a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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
#include "core/experimental/clashapi/trafficontrol/manager.h"
#include "tests/support/wait_until.h"

namespace quorlane::daemon::testing {

// A tracked connection made by a test and joined to the core's real
// tracker; closing it leaves the tracker as a relayed connection does. It
// holds the tracker weakly: a test that leaves it open must not keep the
// tracker, which holds it, alive past the core.
class TestConnection final : public trafficontrol::Tracker {
 public:
  TestConnection(trafficontrol::ManagerPtr manager, uint8_t n) : manager_(std::move(manager)) {
    metadata_.id[0] = 0xab;
    metadata_.id[15] = n;
    metadata_.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000 + n));
    metadata_.metadata->EditIdentity().network = constant::Network::kTCP;
    metadata_.outbound = "out";
    metadata_.upload = std::make_shared<std::atomic<int64_t>>(0);
    metadata_.download = std::make_shared<std::atomic<int64_t>>(0);
  }
  Error Close() override {
    if (auto manager = manager_.lock()) manager->Leave(*this);
    return {};
  }
  trafficontrol::TrackerMetadata& Metadata() override { return metadata_; }
  void AddTraffic(int64_t up, int64_t down) {
    *metadata_.upload += up;
    *metadata_.download += down;
    if (auto manager = manager_.lock()) {
      manager->PushUploaded(up);
      manager->PushDownloaded(down);
    }
  }

 private:
  std::weak_ptr<trafficontrol::Manager> manager_;
  trafficontrol::TrackerMetadata metadata_;
};

// The identifier TestConnection gives connection `n`.
inline UUID TestConnectionID(uint8_t n) {
  UUID id{};
  id[0] = 0xab;
  id[15] = n;
  return id;
}

// Opens connection `n` on `manager`; with `post` false its event is lost.
inline std::shared_ptr<TestConnection> JoinTestConnection(const trafficontrol::ManagerPtr& manager, uint8_t n,
                                                          const std::shared_ptr<ConnectionEventQueue>& hook,
                                                          bool post = true) {
  auto connection = std::make_shared<TestConnection>(manager, n);
  if (!post) manager->SetEventHook(nullptr);
  manager->Join(connection);
  if (!post) manager->SetEventHook(hook);
  return connection;
}

// The real tracker of the core the wrapper holds.
inline trafficontrol::ManagerPtr HeldTracker(StartedService& service) {
  auto instance = service.Instance();
  return instance && instance->ClashServer() ? instance->ClashServer()->TrafficManager() : nullptr;
}

// Runs a test in a fresh working directory of its own, where the core's
// cache file ("cache.db" by default) is created, and removes it after.
class TempWorkDir {
 public:
  TempWorkDir() {
    char pattern[] = "/tmp/daemon-test-XXXXXX";
    if (char* made = ::mkdtemp(pattern)) path_ = made;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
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

class PlainOutbound : public adapter::Outbound {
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

class TestSelector final : public daemon::Selector {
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

// The test outbound types "test" and "selector".
inline std::shared_ptr<adapter::OutboundRegistry> TestOutboundRegistry() {
  auto registry = std::make_shared<adapter::OutboundRegistry>();
  registry->Register<OutboundTestOptions>(
      "test",
      [](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
         OutboundTestOptions o) -> Result<std::shared_ptr<adapter::Outbound>> {
        return std::shared_ptr<adapter::Outbound>(std::make_shared<PlainOutbound>("test", tag, o));
      });
  registry->Register<OutboundTestOptions>(
      "selector",
      [](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
         OutboundTestOptions o) -> Result<std::shared_ptr<adapter::Outbound>> {
        if (o.outbounds.empty()) return Error::New("missing tags");
        return std::shared_ptr<adapter::Outbound>(std::make_shared<TestSelector>(tag, o));
      });
  return registry;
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
    return testutil::WaitUntil([&] { return Messages().size() >= n; }, timeout);
  }

 private:
  size_t limit_;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<T> messages_;
  std::atomic<bool> ended_{false};
};

}  // namespace quorlane::daemon::testing
