/*
 * Moves raw bytes between two connections in both directions at once: each RelayRest closes both
 * connections when its own direction ends, so the opposite copy ends too and BothDirections can
 * return.
 */
#include "core/protocol/shadowtls/wire/relay.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorlane::shadowtls {

network::Task<void> BothDirections(network::Task<void> a, network::Task<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) && std::move(b));
}

network::Task<void> RelayRest(network::Conn& from, network::Conn& to) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await from.Read(buf);
    if (!n) break;
    if (co_await to.Write(std::span(buf).first(*n))) break;
  }
  (void)to.Close();
  (void)from.Close();
}

}  // namespace quorlane::shadowtls
