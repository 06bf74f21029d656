#include "core/dns/router.h"

namespace quorlane::dns {

Router::Router(const Context& ctx, log::ContextLoggerPtr logger) : ctx_(ctx), logger_(std::move(logger)) {}

Error Router::Initialize(const option::DNSOptions&) { return {}; }

Error Router::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  return {};
}

Error Router::Close() { return {}; }

network::Task<Result<adapter::DNSMessage>> Router::Exchange(Context, adapter::DNSMessage, adapter::DNSQueryOptions) {
  co_return Error::New("DNS is not available in this build");
}

void Router::ClearCache() {}

std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory, const option::DNSOptions&) {
  return std::make_shared<Router>(ctx, log_factory.NewLogger("dns"));
}

}  // namespace quorlane::dns
