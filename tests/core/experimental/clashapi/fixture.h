// A controller made the way the core makes it, with a log factory whose
// entries can be observed and a traffic source the test controls.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/common/service/registry.h"
#include "core/experimental/clashapi/server.h"
#include "core/log/factory.h"

namespace quorlane::clashapi::testing {

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// Each read of the totals moves them on by 100 up and 200 down.
class SteppingTraffic : public TrafficSource {
 public:
  std::pair<int64_t, int64_t> Total() override {
    int64_t n = ++reads_;
    return {100 * n, 200 * n};
  }
  uint64_t SnapshotMemory() override { return 12345; }
  network::ConnPtr Track(network::ConnPtr conn, std::shared_ptr<adapter::InboundContext>, adapter::RulePtr,
                         std::shared_ptr<adapter::Outbound>) override {
    return conn;
  }
  network::PacketConnPtr TrackPacket(network::PacketConnPtr conn, std::shared_ptr<adapter::InboundContext>,
                                     adapter::RulePtr, std::shared_ptr<adapter::Outbound>) override {
    return conn;
  }

 private:
  std::atomic<int64_t> reads_{0};
};

struct Core {
  Context ctx;
  log::FactoryPtr logs;
  std::shared_ptr<Server> server;
};

inline Core NewCore(option::ClashAPIOptions options,
                    Context ctx = service::ContextWithRegistry(Context::Background())) {
  Core core;
  core.ctx = ctx;
  core.logs = log::NewDefaultFactory(ctx, log::Formatter{}, std::make_shared<NullWriter>(), "", nullptr, true);
  (void)core.logs->Start();
  core.logs->SetLevel(log::kLevelTrace);
  auto server = Server::New(ctx, core.logs, std::move(options), {std::make_shared<SteppingTraffic>()});
  if (server) core.server = *server;
  return core;
}

}  // namespace quorlane::clashapi::testing
