// The connection resources: one snapshot, a stream of them, and closing
// connections.
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/adapter/router.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/server.h"
#include "core/experimental/clashapi/streams.h"
#include "core/experimental/clashapi/trafficontrol/json.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

trafficontrol::UUID ParseUUID(std::string_view text) {
  trafficontrol::UUID id{};
  if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
    std::string compact;
    for (char ch : text)
      if (ch != '-') compact.push_back(ch);
    if (compact.size() != 32) return {};
    return ParseUUID(compact);
  }
  if (text.size() != 32) return {};
  for (size_t i = 0; i < 16; ++i) {
    int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

trafficontrol::Snapshot Server::TakeSnapshot() const {
  if (manager_) return manager_->Snapshot();
  trafficontrol::Snapshot snapshot;
  std::tie(snapshot.upload, snapshot.download) = traffic_->Total();
  snapshot.memory = traffic_->SnapshotMemory();
  return snapshot;
}

void Server::AddConnectionRoutes() {
  routes_.Add({{"GET", "DELETE"}, "/connections", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 if (exchange.request().method() == http::verb::delete_) {
                   for (const auto& tracker : TakeSnapshot().connections) (void)tracker->Close();
                   if (auto router = service::FromContext<adapter::Router>(ctx_)) router->ResetNetwork();
                   co_await exchange.Reply(Response{http::status::no_content, 11});
                   co_return;
                 }
                 if (exchange.request()[http::field::upgrade] != "websocket") {
                   co_await exchange.Reply(
                       JSONResponse(http::status::ok, trafficontrol::SnapshotJSON(TakeSnapshot()).dump()));
                   co_return;
                 }
                 std::string text = exchange.Query("interval").value_or("");
                 int64_t interval = 1000;
                 if (!text.empty()) {
                   auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
                   // A period must be positive: zero and below are refused too.
                   if (ec != std::errc() || end != text.data() + text.size() || interval <= 0) {
                     co_await exchange.Reply(ErrorResponse(http::status::bad_request, "Body invalid"));
                     co_return;
                   }
                 }
                 std::function<void(std::string&)> snapshot = [this](std::string& buffer) {
                   buffer = trafficontrol::SnapshotJSON(TakeSnapshot()).dump();
                   buffer.push_back('\n');
                 };
                 co_await ServeSnapshots(exchange, std::chrono::milliseconds(interval), snapshot);
               }});
  routes_.Add({{"DELETE"}, "/connections/{id}", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 auto id = ParseUUID(exchange.Params()["id"]);
                 for (const auto& tracker : TakeSnapshot().connections)
                   if (tracker->Metadata().id == id) {
                     (void)tracker->Close();
                     break;
                   }
                 co_await exchange.Reply(Response{http::status::no_content, 11});
               }});
}

}  // namespace quorlane::clashapi
