// Runs a relay that the connection manager awaits to its end on a task of
// its own and tells `on_close` how it ended: the shape of a caller that
// hands a connection on and goes on.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "core/adapter/connections.h"

namespace testutil {

inline void SpawnRelay(const quorlane::network::Executor& executor, quorlane::network::Task<quorlane::Error> relay,
                       quorlane::adapter::CloseHandlerFunc on_close = nullptr) {
  boost::asio::co_spawn(executor, std::move(relay),
                        [on_close = std::move(on_close)](std::exception_ptr, quorlane::Error err) {
                          if (on_close) on_close(std::move(err));
                        });
}

}  // namespace testutil
