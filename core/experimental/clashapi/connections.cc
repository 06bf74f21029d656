// The connection resources: one snapshot, a stream of them, and closing
// connections.
#include "core/adapter/router.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/request_values.h"
#include "core/experimental/clashapi/server.h"
#include "core/experimental/clashapi/streams.h"
#include "core/experimental/clashapi/trafficontrol/json.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

trafficontrol::Snapshot Server::TakeSnapshot() const {
  // Without a manager only the totals and the memory figure are filled in. The connection list
  // keeps its default, so the closing routes find nothing to cut.
  if (manager_) return manager_->Snapshot();
  trafficontrol::Snapshot snapshot;
  std::tie(snapshot.upload, snapshot.download) = traffic_->Total();
  snapshot.memory = traffic_->SnapshotMemory();
  return snapshot;
}

void Server::AddConnectionRoutes() {
  routes_.Add({{"GET", "DELETE"}, "/connections", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 if (exchange.request().method() == http::verb::delete_) {
                   // The loop's range refers to a member of the temporary snapshot, which keeps
                   // the whole snapshot alive until the loop ends. Results of Cut are dropped, so
                   // one failure does not keep the rest open.
                   for (const auto& tracker : TakeSnapshot().connections) (void)tracker->Cut();
                   if (auto router = service::FromContext<adapter::Router>(ctx_)) router->ResetNetwork();
                   co_await exchange.Reply(Response{http::status::no_content, 11});
                   co_return;
                 }
                 // Any other value, or no such header, gets a single snapshot as plain JSON; the
                 // interval is read for streams only.
                 if (exchange.request()[http::field::upgrade] != "websocket") {
                   co_await exchange.Reply(
                       JSONResponse(http::status::ok, trafficontrol::SnapshotText(TakeSnapshot())));
                   co_return;
                 }
                 std::string text = exchange.Query("interval").value_or("");
                 // No interval means 1000 ms, whereas text that does not parse as an integer is
                 // refused.
                 auto interval = text.empty() ? std::optional<int64_t>(1000) : ParseInteger<int64_t>(text);
                 // A period must be positive: zero and below are refused too.
                 if (!interval || *interval <= 0) {
                   co_await exchange.Reply(ErrorResponse(http::status::bad_request, "Body invalid"));
                   co_return;
                 }
                 // Streams that tick within half their period of each other
                 // share one snapshot text: dashboards open several tabs.
                 auto max_age = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(*interval) / 2,
                                                                              std::chrono::milliseconds(200));
                 // For an interval of 1000 the age limit is min(500, 200) = 200 ms, for 100 it is
                 // 50 ms. Halving is done in whole milliseconds, so an interval of 1 gives 0.
                 std::function<std::shared_ptr<const std::string>()> snapshot = [this, max_age] {
                   return snapshots_.Get(max_age, [this] { return TakeSnapshot(); });
                 };
                 co_await ServeSnapshots(exchange, std::chrono::milliseconds(*interval), snapshot);
               }});
  routes_.Add({{"DELETE"}, "/connections/{id}", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 // An id that belongs to no current connection cuts nothing and is still answered
                 // with 204, so repeating a delete does no harm.
                 auto id = ParseUUID(exchange.Params()["id"]);
                 for (const auto& tracker : TakeSnapshot().connections)
                   if (tracker->Metadata().id == id) {
                     (void)tracker->Cut();
                     break;
                   }
                 co_await exchange.Reply(Response{http::status::no_content, 11});
               }});
}

}  // namespace quorlane::clashapi
