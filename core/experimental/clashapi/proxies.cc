// The proxy and group resources: listing, delay tests and the choice of a
// selector's member.
#include <nlohmann/json.hpp>

#include "core/adapter/outbound_manager.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/proxy_info.h"
#include "core/experimental/clashapi/request_values.h"
#include "core/experimental/clashapi/server.h"
#include "core/transport/urltest/batch.h"
#include "core/transport/urltest/urltest.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

namespace {

// The test address of a delay query: a plain-HTTP one gives way to the
// default.
std::string TestURL(Exchange& exchange) {
  // An empty result stands for the default address and is passed on to URLTest as it is.
  std::string url = exchange.Query("url").value_or("");
  if (url.starts_with("http://")) url.clear();
  return url;
}

// Sets the status and body only, with no Content-Type field.
Response RawJSON(std::string json) {
  Response response{http::status::ok, 11};
  response.body() = std::move(json);
  return response;
}

Response NotFoundError() { return ErrorResponse(http::status::not_found, "Resource not found"); }
Response BodyInvalid() { return ErrorResponse(http::status::bad_request, "Body invalid"); }

}  // namespace

// Callers treat a null result as an unknown name and answer 404.
std::shared_ptr<adapter::Outbound> Server::NamedProxy(Exchange& exchange) const {
  return FindProxy(ctx_, DecodeSegment(exchange.Params()["name"]));
}

void Server::AddProxyRoutes() {
  routes_.Add({{"GET"}, "/proxies", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 co_await exchange.Reply(RawJSON(AllProxies(ctx_, *history_).dump()));
               }});
  routes_.Add({{"GET", "PUT"}, "/proxies/{name}", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 auto proxy = NamedProxy(exchange);
                 if (!proxy) {
                   co_await exchange.Reply(NotFoundError());
                   co_return;
                 }
                 // The route admits only GET and PUT, so what passes this branch is a PUT that
                 // selects a member.
                 if (exchange.request().method() == http::verb::get) {
                   co_await exchange.Reply(RawJSON(ProxyInfo(*proxy, *history_).dump()));
                   co_return;
                 }
                 co_await exchange.Reply(SelectMember(*proxy, exchange.request().body()));
               }});
  routes_.Add({{"GET"}, "/proxies/{name}/delay", true, [this](Exchange& exchange) {
                 return ProxyDelay(exchange);
               }});
  routes_.Add({{"GET"}, "/group", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 // Made an array explicitly, because a default JSON value would be written as
                 // null. Without groups or without a manager the reply holds an empty list.
                 auto groups = nlohmann::ordered_json::array();
                 if (auto outbounds = service::FromContext<adapter::OutboundManager>(ctx_))
                   for (const auto& outbound : outbounds->Outbounds())
                     if (dynamic_cast<const adapter::OutboundGroup*>(outbound.get()))
                       groups.push_back(ProxyInfo(*outbound, *history_));
                 nlohmann::ordered_json body{{"proxies", std::move(groups)}};
                 co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
               }});
  routes_.Add({{"GET"}, "/group/{name}", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 auto proxy = NamedProxy(exchange);
                 if (!proxy || !dynamic_cast<const adapter::OutboundGroup*>(proxy.get())) {
                   co_await exchange.Reply(NotFoundError());
                   co_return;
                 }
                 co_await exchange.Reply(JSONResponse(http::status::ok, ProxyInfo(*proxy, *history_).dump()));
               }});
  routes_.Add({{"GET"}, "/group/{name}/delay", true, [this](Exchange& exchange) {
                 return GroupDelay(exchange);
               }});
}

// Checks the body before the proxy's type, so a malformed body sent to a proxy that is no selector
// is answered with "Body invalid".
Response Server::SelectMember(adapter::Outbound& proxy, const std::string& body) {
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object and so gets the 400 below.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || (request.contains("name") && !request["name"].is_string() && !request["name"].is_null()))
    return BodyInvalid();
  auto selector = dynamic_cast<adapter::SelectorGroup*>(&proxy);
  if (!selector) return ErrorResponse(http::status::bad_request, "Must be a Selector");
  // A missing name and a null one both become the empty string, and SelectOutbound decides about
  // it.
  std::string name = request.contains("name") && request["name"].is_string() ? request["name"].get<std::string>() : "";
  if (!selector->SelectOutbound(name))
    return ErrorResponse(http::status::bad_request, "Selector update error: not found");
  return Response{http::status::no_content, 11};
}

// Tests one proxy within the query's timeout, replies, and only then records the outcome in the
// history that the listings read.
asio::awaitable<void> Server::ProxyDelay(Exchange& exchange) {
  auto proxy = NamedProxy(exchange);
  if (!proxy) {
    co_await exchange.Reply(NotFoundError());
    co_return;
  }
  std::string url = TestURL(exchange);
  // The value is in milliseconds and held in an int16_t, so it cannot exceed 32767, about 33
  // seconds. GroupDelay uses a wider type.
  auto timeout = ParseInteger<int16_t>(exchange.Query("timeout").value_or(""));
  if (!timeout) {
    co_await exchange.Reply(BodyInvalid());
    co_return;
  }
  // The test outlives a client that hangs up, but not the core.
  auto [test_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(*timeout));
  network::DialerPtr dialer = proxy;
  auto result = co_await urltest::URLTest(test_ctx, url, dialer);
  // Read before cancel(), which ends the context itself and would make each test look timed out.
  // The flag also outranks a result that came in just as the time ran out.
  bool timed_out = test_ctx.Done();
  cancel();
  if (timed_out) {
    co_await exchange.Reply(ErrorResponse(http::status::gateway_timeout, "Timeout"));
  } else if (!result.ok() || *result == 0) {
    co_await exchange.Reply(ErrorResponse(http::status::service_unavailable, "An error occurred in the delay test"));
  } else {
    nlohmann::ordered_json body{{"delay", *result}};
    co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
  }
  // The history is kept under the tag that OutboundTag gives, which can differ from the name in
  // the path. GroupDelay uses the same key, so both update one entry.
  std::string real = adapter::OutboundTag(*proxy);
  if (result.ok())
    history_->StoreURLTestHistory(real, {std::chrono::system_clock::now(), *result});
  else
    history_->DeleteURLTestHistory(real);
}

// Tests the members of a group and replies with an object of tag to delay. A URL-test group runs
// its own test; for other groups the members are probed here.
asio::awaitable<void> Server::GroupDelay(Exchange& exchange) {
  auto proxy = NamedProxy(exchange);
  // Casting a null pointer gives null, so an unknown name and a proxy that is no group end in the
  // same 404.
  auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(proxy);
  if (!group) {
    co_await exchange.Reply(NotFoundError());
    co_return;
  }
  std::string url = TestURL(exchange);
  auto timeout = ParseInteger<int32_t>(exchange.Query("timeout").value_or(""));
  if (!timeout) {
    co_await exchange.Reply(BodyInvalid());
    co_return;
  }
  if (auto tester = std::dynamic_pointer_cast<adapter::URLTestGroup>(group)) {
    // The group tests in its own way, so the query's address and timeout play no part here beyond
    // the check above.
    auto delays = co_await tester->URLTest(false);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    for (const auto& [tag, delay] : delays) body[tag] = delay;
    co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
    co_return;
  }

  // Each distinct real member is dialled once, whatever shares it.
  struct Probe {
    // The tag as the group lists it, used as the key in the reply.
    std::string member;
    // The tag used to find duplicates and to store the history.
    std::string real;
    std::shared_ptr<adapter::Outbound> outbound;
  };
  std::vector<Probe> probes;
  auto outbounds = service::FromContext<adapter::OutboundManager>(ctx_);
  for (const auto& member_tag : group->All()) {
    // Without a manager each member is null and skipped, so the lookup of `real` below never goes
    // through a null pointer.
    auto member = outbounds ? outbounds->Outbound(member_tag) : nullptr;
    if (!member) continue;
    std::string real = adapter::OutboundTag(*member);
    bool seen = false;
    for (const auto& probe : probes) seen = seen || probe.real == real;
    // The first member listed wins: if "a" and "b" both lead to "x", only "a" is probed and only
    // "a" appears in the reply.
    if (seen) continue;
    auto target = outbounds->Outbound(real);
    if (!target) continue;
    probes.push_back({member_tag, real, target});
  }

  // One deadline covers all the probes. Time that a probe spends waiting for its turn counts
  // against it.
  auto [test_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(*timeout));
  // Every test runs on this connection's strand, so the result needs no lock.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // These pointers refer to locals of this coroutine. They hold because `probes` no longer changes
  // and RunLimited is awaited before the function goes on.
  Probe* first = probes.data();
  nlohmann::ordered_json* results = &body;
  const Context* run_ctx = &test_ctx;
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the closure
  // must last until the tasks it started have finished.
  std::function<network::Task<void>(size_t)> test = [this, first, results, run_ctx,
                                                     url](size_t i) -> network::Task<void> {
    Probe& probe = first[i];
    network::DialerPtr dialer = probe.outbound;
    auto result = co_await urltest::URLTest(*run_ctx, url, dialer);
    if (!result.ok()) {
      logger_->Debug("outbound ", probe.member, " unavailable: ", result.error().Text());
      // A failed member loses its old result and is left out of the reply; it does not turn the
      // whole answer into an error.
      history_->DeleteURLTestHistory(probe.real);
      co_return;
    }
    logger_->Debug("outbound ", probe.member, " available: ", *result, "ms");
    history_->StoreURLTestHistory(probe.real, {std::chrono::system_clock::now(), *result});
    (*results)[probe.member] = *result;
  };
  // At most kParallelTests probes run at once. The context may be cancelled only after this, as
  // the probes still use it.
  co_await urltest::RunLimited(probes.size(), urltest::kParallelTests, test);
  cancel();
  co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
}

}  // namespace quorlane::clashapi
