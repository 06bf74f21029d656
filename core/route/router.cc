#include "core/route/router.h"

#include "core/adapter/connections.h"
#include "core/common/service/registry.h"

namespace quorlane::route {
namespace {
const Error& ErrNoRouting() {
  static const Error err = Error::New("routing is not available in this build");
  return err;
}
}  // namespace

Router::Router(const Context& ctx, log::ContextLoggerPtr logger) : ctx_(ctx), logger_(std::move(logger)) {}

Error Router::Initialize(const std::vector<option::Rule>&, const std::vector<option::RuleSet>&) { return {}; }

Error Router::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  return {};
}

Error Router::Close() { return {}; }

void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  std::lock_guard lock(mu_);
  trackers_.push_back(std::move(tracker));
}

std::vector<std::shared_ptr<adapter::ConnectionTracker>> Router::Trackers() const {
  std::lock_guard lock(mu_);
  return trackers_;
}

std::vector<adapter::RulePtr> Router::Rules() const { return {}; }

void Router::ResetNetwork() {
  if (auto connections = service::FromContext<adapter::ConnectionManager>(ctx_)) connections->CloseAll();
}

network::Task<Error> Router::RouteConnection(Context, network::ConnPtr conn, adapter::InboundContext) {
  if (conn) (void)conn->Close();
  co_return ErrNoRouting();
}

void Router::RouteConnectionEx(Context, network::ConnPtr conn, adapter::InboundContext,
                               adapter::CloseHandlerFunc on_close) {
  if (conn) (void)conn->Close();
  if (on_close) on_close(ErrNoRouting());
}

network::Task<Error> Router::RoutePacketConnection(Context, network::PacketConnPtr conn, adapter::InboundContext) {
  if (conn) (void)conn->Close();
  co_return ErrNoRouting();
}

void Router::RoutePacketConnectionEx(Context, network::PacketConnPtr conn, adapter::InboundContext,
                                     adapter::CloseHandlerFunc on_close) {
  if (conn) (void)conn->Close();
  if (on_close) on_close(ErrNoRouting());
}

std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::RouteOptions&, const option::DNSOptions&) {
  return std::make_shared<Router>(ctx, log_factory.NewLogger("router"));
}

}  // namespace quorlane::route
