// The controller's live streams: "/traffic", "/memory" and "/logs". Each
// sends one JSON object and a line feed per message, as WebSocket text
// frames when the request asks to upgrade, else as one long HTTP reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/experimental/clashapi/exchange.h"
#include "core/experimental/clashapi/traffic.h"
#include "core/log/factory.h"

namespace quorlane::clashapi {

// Every second, the bytes moved since the previous message.
boost::asio::awaitable<void> ServeTraffic(Exchange& exchange, TrafficSource& traffic);
// Every second, the memory in use ("inuse" 0 in the first message).
boost::asio::awaitable<void> ServeMemory(Exchange& exchange, TrafficSource& traffic);
// A snapshot at once, then one every `interval` on ticks that streams of
// the same interval share; `snapshot` gives the text of each message.
boost::asio::awaitable<void> ServeSnapshots(Exchange& exchange, std::chrono::milliseconds interval,
                                            std::function<std::shared_ptr<const std::string>()> snapshot);
// The log entries at the "level" query's level or more severe.
boost::asio::awaitable<void> ServeLogs(Exchange& exchange, log::ObservableFactory& logs);

}  // namespace quorlane::clashapi
