// The completion token of awaited operations whose error is part of the
// outcome (a peer that closed, a wait that was cancelled): the operation
// hands back its error code with its result instead of throwing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlane::network {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quorlane::network
