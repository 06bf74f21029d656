// The tests of handshake deadlines: a client that stalls in its handshake
// (it sends a head at once, then drips the rest a byte at a time, each gap
// shorter than the deadlines under test, so only a deadline over the whole
// header ends it) and waits for the server to close, and an echo across
// the deadline for connections past their handshake.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/common/network/conn.h"
#include "core/common/network/timeout.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::proxytest {

// The deadline the handshake tests set: longer than a drip's gap.
inline constexpr std::chrono::milliseconds kDeadline{400};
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

// Opens a connection with `connect` (a coroutine giving a
// Result<network::ConnPtr> on `io`), stalls on it as above, and expects
// the server to close it about `deadline` later.
template <typename Connect>
void ExpectClosedAtDeadline(nettest::IoThread& io, Connect connect, const std::string& head, const std::string& drip,
                            std::chrono::milliseconds deadline) {
  using Waited = std::optional<std::chrono::steady_clock::duration>;
  auto closed_after = RunResult(io, [&]() -> network::Task<Result<Waited>> {
    auto conn = co_await connect();
    if (!conn) co_return conn.error();
    co_return co_await UntilServerCloses(*conn, head, drip, std::chrono::seconds(3));
  });
  ASSERT_TRUE(closed_after.ok()) << closed_after.error().Text();
  ASSERT_TRUE(closed_after->has_value()) << "a stalled handshake was kept open";
  EXPECT_GE(**closed_after, deadline / 2);
  EXPECT_LT(**closed_after, deadline + std::chrono::milliseconds(1500));
}

// What an echo behind `conn` sends back of "before|" and, twice
// `deadline` later, of "after": a connection past its handshake must
// outlive the deadline.
inline network::Task<Result<std::string>> EchoAcrossDeadline(network::Conn& conn,
                                                             std::chrono::milliseconds deadline) {
  std::string out;
  for (std::string round : {"before|", "after"}) {
    auto echoed = co_await tlstest::Exchange(conn, round, round.size());
    if (!echoed) co_return echoed.error();
    out += *echoed;
    if (out.size() == round.size()) co_await network::Sleep(2 * deadline);
  }
  co_return out;
}

}  // namespace quorlane::proxytest
