// A client that stalls in its handshake, for the tests of handshake
// deadlines: it sends a head at once, then drips the rest a byte at a time
// (each gap shorter than the deadlines under test, so only a deadline over
// the whole header ends it), and waits for the server to close.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/common/network/conn.h"
#include "core/common/network/timeout.h"

namespace quorlane::proxytest {

inline constexpr std::chrono::milliseconds kDripGap{150};

// How long after the call the server closed `conn` (an end of stream, a
// reset or any other failed read), or nothing when it was still open
// after `patience`. Runs on the connection's executor.
inline network::Task<std::optional<std::chrono::steady_clock::duration>> UntilServerCloses(
    network::ConnPtr conn, std::string head, std::string drip, std::chrono::steady_clock::duration patience) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto send = [](network::ConnPtr conn, std::string head, std::string drip) -> network::Task<void> {
    bool open = head.empty() || !co_await conn->Write(std::as_bytes(std::span(head)));
    for (size_t i = 0; open && i < drip.size(); ++i) {
      co_await network::Sleep(kDripGap);
      open = !co_await conn->Write(std::as_bytes(std::span(drip).subspan(i, 1)));
    }
    co_await network::Sleep(std::chrono::hours(1));  // the read ends it
  };
  auto closed = [](network::ConnPtr conn) -> network::Task<bool> {
    std::byte buf[512];
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return !n.error().Is(ErrTimeout());
    }
  };
  const auto start = std::chrono::steady_clock::now();
  (void)conn->SetReadDeadline(start + patience);
  auto result = co_await (closed(conn) || send(conn, std::move(head), std::move(drip)));
  (void)conn->Close();
  if (result.index() != 0 || !std::get<0>(result)) co_return std::nullopt;
  co_return std::chrono::steady_clock::now() - start;
}

}  // namespace quorlane::proxytest
